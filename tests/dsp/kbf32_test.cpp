/*
 * Exercises the KBF32 filter bank through its public calls, 32 samples per slot. Construction
 * fills shared twiddle tables that later banks reuse. Silence gives exact zero sub-bands. Each
 * analysis slot is checked against a double-precision direct sum over a history kept by hand.
 * Analysis followed by synthesis returns white noise after a fixed delay, with a measured gain and
 * residual.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "dsp/dsp_tables.h"
#include "dsp/kbf32.h"
#include "dsp_test_signal.h"

namespace kest {
namespace {

TEST(Kbf32, TwiddleTablesAreFilledAfterConstruction) {
  auto bank = std::make_unique<KBF32>();
  const complex_t* tw = KbfTwiddle();
  const complex_t* half = KbfHalfTwiddle();
  EXPECT_EQ(tw[0].re, 1.0f);
  EXPECT_EQ(tw[0].im, 0.0f);
  EXPECT_EQ(half[0].re, static_cast<float>(-std::cos(M_PI / 128)));
  EXPECT_EQ(half[0].im, static_cast<float>(-std::sin(M_PI / 128)));
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(tw[i].re, static_cast<float>(std::cos(M_PI * i / 64))) << i;
    EXPECT_EQ(tw[i].im, static_cast<float>(std::sin(M_PI * i / 64))) << i;
    // The imaginary part of the half-step table is checked at every index and its real part only
    // at index 0 above; half-step entries sit at angle (i + 0.5)/64 where the full table sits at
    // i/64.
    EXPECT_EQ(half[i].im, static_cast<float>(-std::sin(M_PI * (i + 0.5) / 64))) << i;
  }
  // Constructing more banks never disturbs the shared tables.
  auto another = std::make_unique<KBF32>();
  // Calling the init again after the tables exist still reports 0, and the table address must not
  // move.
  EXPECT_EQ(KBF_spk_init(), 0);
  EXPECT_EQ(KbfTwiddle()[0].re, 1.0f);
  EXPECT_EQ(KbfTwiddle(), tw);
}

TEST(Kbf32, SilenceGivesZeroSubbands) {
  auto bank = std::make_unique<KBF32>();
  const float zeros[32] = {};
  complex_t out[32];
  for (int s = 0; s < 15; ++s) {
    bank->KBF32_analysis(out, zeros);
    for (const complex_t& v : out) {
      ASSERT_EQ(v.re, 0.0f);
      ASSERT_EQ(v.im, 0.0f);
    }
  }
}

// The FFT route of the analysis against its closed form
// out[k] = -2 sum_j u[j] exp(j pi (2k + 1)(2j + 1)/128), u the folded
// windowed history.
TEST(Kbf32, AnalysisMatchesClosedForm) {
  auto bank = std::make_unique<KBF32>();
  const std::vector<float> input = test::WhiteNoise(32 * 12, 7u);
  std::vector<double> history(320, 0.0);  // newest first
  const float* c = KbfWindow();
  complex_t out[32];
  for (int s = 0; s < 12; ++s) {
    bank->KBF32_analysis(out, &input[32 * s]);
    // Ages the history by one slot: entries move 32 places toward the old end, so the oldest slot
    // drops past index 319.
    for (int m = 319; m >= 32; --m) history[m] = history[m - 32];
    // The new slot is stored reversed, so history[0] is the slot's last sample, input[32 s + 31].
    for (int k = 0; k < 32; ++k) history[k] = input[32 * s + 31 - k];
    double u[64] = {};
    // Folds ten slots into 64 sums using every second window tap, e.g. u[3] = h[3] c[6] + h[67]
    // c[134] + h[131] c[262] + h[195] c[390] + h[259] c[518].
    for (int m = 0; m < 320; ++m) u[m % 64] += history[m] * c[2 * m];
    for (int k = 0; k < 32; ++k) {
      std::complex<double> ref = 0;
      for (int j = 0; j < 64; ++j) ref += u[j] * std::polar(1.0, M_PI * (2 * k + 1) * (2 * j + 1) / 128.0);
      ref *= -2.0;
      const double tolerance = 1e-6 * (1.0 + std::abs(ref));
      ASSERT_NEAR(out[k].re, ref.real(), tolerance) << s << " " << k;
      ASSERT_NEAR(out[k].im, ref.imag(), tolerance) << s << " " << k;
    }
  }
}

// Analysis then synthesis: the input delayed by 288 samples, gain about
// 0.9993, residual (the aliasing of keeping the real part) near 2e-4.
TEST(Kbf32, AnalysisThenSynthesisDelays288) {
  auto bank = std::make_unique<KBF32>();
  constexpr int kSlots = 400;
  const std::vector<float> input = test::WhiteNoise(32 * kSlots, 23u);
  std::vector<float> output(input.size());
  complex_t sub[32];
  for (int s = 0; s < kSlots; ++s) {
    bank->KBF32_analysis(sub, &input[32 * s]);
    bank->KBF32_synthesis(sub, &output[32 * s]);
  }
  double ref = 0, cross = 0;
  // Sums start at t = 928, leaving out the start-up from an empty history; t - 288 lines each
  // output sample up with its input.
  for (size_t t = 288 + 640; t < input.size(); ++t) {
    ref += double(input[t - 288]) * input[t - 288];
    cross += double(output[t]) * input[t - 288];
  }
  // Least-squares gain of the output against the delayed input; err below measures what is left
  // after scaling by it.
  const double gain = cross / ref;
  EXPECT_NEAR(gain, 0.9993, 3e-4);
  double err = 0;
  for (size_t t = 288 + 640; t < input.size(); ++t) {
    const double d = output[t] - gain * input[t - 288];
    err += d * d;
  }
  EXPECT_LT(err / ref, 4e-4);
  EXPECT_GT(err / ref, 5e-5) << "the real-part synthesis leaves its aliasing";
}

}  // namespace
}  // namespace kest
