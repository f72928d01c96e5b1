// The fixed-point inverse transform and overlap-add against a
// double-precision model of the same formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "decoder/signal/inverse_transform.h"

namespace kest {
namespace {

using cd = std::complex<double>;

// Double-precision model: x (1024 lines) -> the 1024 outputs of the
// transform, in the scale of the fixed-point result (16 Re/Im of the
// FFT of (x[2n] + i x[1023 - 2n]) e^{-i theta_n} / 2, twiddled back).
std::vector<double> ModelTransform(const std::vector<double>& x) {
  const double pi = std::numbers::pi;
  std::vector<cd> z(512), f(512);
  for (int n = 0; n < 512; ++n) {
    const double th = (n + 0.125) * pi / 1024.0;
    z[n] = cd(x[2 * n], x[1023 - 2 * n]) * std::polar(0.5, -th);
  }
  for (int k = 0; k < 512; ++k) {
    cd acc = 0;
    for (int n = 0; n < 512; ++n) acc += z[n] * std::polar(1.0, -2.0 * pi * ((n * k) % 512) / 512.0);
    f[k] = acc;
  }
  std::vector<double> y(1024);
  for (int n = 0; n < 512; ++n) {
    const double th = (n + 0.125) * pi / 1024.0;
    const cd t = f[n] * std::polar(1.0, -th);
    y[2 * n] = 16.0 * t.real();
    y[1023 - 2 * n] = -16.0 * t.imag();
  }
  return y;
}

TEST(Renorm, ShiftsToThePeak) {
  const struct { int32_t peak; int shift; } cases[] = {
      {0, 16}, {16384, 16}, {0x30000000, 0}, {0x2FFFFFFF, 1}, {-0x30000001, 0}, {1 << 20, 10}};
  for (const auto& c : cases) {
    std::vector<int32_t> buf(1024, 0);
    buf[5] = c.peak;
    buf[6] = 3;
    int32_t e = 7;
    renorm(buf.data(), &e, 1024);
    EXPECT_EQ(e, 7 - c.shift) << c.peak;
    EXPECT_EQ(buf[6], 3 << c.shift) << c.peak;
  }
}

TEST(InverseTransform, ZeroSpectrumGivesZero) {
  auto s = std::make_unique<SynthesisState>();
  std::vector<int32_t> x(1024, 0);
  InverseTransform(*s, x.data());
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(x[i], 0);
  OverlapAdd(*s, 0, x.data());
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(s->outRing[0][i], 0);
}

TEST(InverseTransform, MatchesDoubleModel) {
  auto s = std::make_unique<SynthesisState>();
  std::mt19937 rng(1);
  const int scales[] = {30000, 300000, 4000000};
  for (int scale : scales) {
    std::uniform_int_distribution<int> d(-scale, scale);
    std::vector<int32_t> x(1024);
    std::vector<double> xd(1024);
    for (int i = 0; i < 1024; ++i) xd[i] = x[i] = (i < 704) ? d(rng) : 0;
    const std::vector<double> want = ModelTransform(xd);
    double peak = 0;
    for (double v : want) peak = std::max(peak, std::abs(v));
    InverseTransform(*s, x.data());
    double err = 0;
    for (int i = 0; i < 1024; ++i) err = std::max(err, std::abs(x[i] - want[i]));
    // The pre-twiddle and the first butterflies work at the lines' own scale
    // (renormalisation follows each stage), which fixes an absolute error
    // floor of a few PCM steps; beyond it the error is relative.
    EXPECT_LT(err, 2e-5 * peak + 16384) << scale;
  }
}

// The transform with the peak search folded into the butterflies against
// the plain form with a renorm pass per stage: bit for bit, over spectra of
// every scale (tiny, ordinary, near the int32 limits, single lines, and
// values that saturate the denormalisation).
TEST(InverseTransform, FusedPeakSearchMatchesReferenceBitForBit) {
  std::mt19937 rng(16);
  auto fast = std::make_unique<SynthesisState>();
  auto ref = std::make_unique<SynthesisState>();
  const int64_t spans[] = {1, 3, 200, 1 << 12, 1 << 20, 1 << 27, int64_t{1} << 31};
  for (int round = 0; round < 300; ++round) {
    const int64_t span = spans[round % 7];
    std::uniform_int_distribution<int64_t> d(-span, span - 1);
    std::vector<int32_t> x(1024);
    for (auto& v : x) v = static_cast<int32_t>(d(rng));
    if (round % 5 == 1) {  // a few lines only
      for (int i = 0; i < 1024; ++i)
        if (rng() % 64) x[i] = 0;
    }
    if (round % 11 == 3) x[rng() % 1024] = (round & 1) ? INT32_MIN : INT32_MAX;
    std::vector<int32_t> a = x, b = x;
    InverseTransform(*fast, a.data());
    InverseTransformReference(*ref, b.data());
    ASSERT_EQ(a, b) << "round " << round;
  }
}

TEST(OverlapAdd, WindowsAndFoldsTwoFrames) {
  auto s = std::make_unique<SynthesisState>();
  std::vector<int32_t> a(1024), b(1024);
  for (int i = 0; i < 1024; ++i) {
    a[i] = (i * 7919 % 2001 - 1000) * 4096;
    b[i] = (i * 104729 % 2001 - 1000) * 4096;
  }
  OverlapAdd(*s, 1, a.data());
  OverlapAdd(*s, 1, b.data());
  const double pi = std::numbers::pi;
  auto w = [pi](int k) { return std::sin(pi * (k + 0.5) / 2048.0); };
  for (int n = 0; n < 512; ++n) {
    const double lo = (b[512 + n] * w(n) - a[511 - n] * w(1023 - n)) / 4096.0;
    const double hi = (-b[1023 - n] * w(512 + n) - a[n] * w(511 - n)) / 4096.0;
    ASSERT_NEAR(s->outRing[1][n], lo, 1.0) << n;
    ASSERT_NEAR(s->outRing[1][512 + n], hi, 1.0) << n;
  }
}

}  // namespace
}  // namespace kest
