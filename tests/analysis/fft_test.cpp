// The analysis FFT unit against a direct DFT, its worked edge cases, the
// window, lengths it must refuse, and table building from several threads.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "analysis/double_fft.h"
#include "analysis/reference.h"

namespace {

using analysis_test::DirectDft;
using analysis_test::Noise;

// Checks every power-of-two length from 1 to 4096. The output is interleaved real and imaginary
// parts, preset to -7 so any entry left unwritten shows.
TEST(AnalysisFft, MatchesDirectDftForEveryLength) {
  for (int n = 1; n <= 4096; n *= 2) {
    SCOPED_TRACE(n);
    const std::vector<float> in = Noise(n, 1234u + n);
    std::vector<double> out(2 * n, -7.0);
    kest::FFT_f2dd(in.data(), out.data(), n);
    const std::vector<long double> ref = DirectDft(in, n);
    long double energy = 0.0L;
    for (float v : in) energy += static_cast<long double>(v) * v;
    // Rounding error of a radix-2 FFT grows with log2 n and the signal's norm.
    const double tol = 4e-16 * (std::log2(n) + 1) * std::sqrt(static_cast<double>(energy) * n) + 1e-300;
    double worst = 0.0;
    for (int j = 0; j < 2 * n; ++j) worst = std::max(worst, std::fabs(out[j] - static_cast<double>(ref[j])));
    EXPECT_LE(worst, tol);
  }
}

// Exact equality is required: a single unit sample must give 1 + 0i at every line, with no
// scaling.
TEST(AnalysisFft, ImpulseGivesOnesEverywhere) {
  for (int n : {64, 1024, 2048}) {
    std::vector<float> in(n, 0.0f);
    in[0] = 1.0f;
    std::vector<double> out(2 * n);
    kest::FFT_f2dd(in.data(), out.data(), n);
    for (int j = 0; j < n; ++j) {
      ASSERT_EQ(out[2 * j], 1.0) << n << " " << j;
      ASSERT_EQ(out[2 * j + 1], 0.0) << n << " " << j;
    }
  }
}

TEST(AnalysisFft, ConstantGoesToLineZeroUnscaled) {
  const float c = 0.375f;
  std::vector<float> in(2048, c);
  std::vector<double> out(2 * 2048);
  kest::FFT_f2dd(in.data(), out.data(), 2048);
  EXPECT_NEAR(out[0], 2048.0 * c, 1e-9);
  EXPECT_NEAR(out[1], 0.0, 1e-9);
  for (int j = 1; j < 2048; ++j) {
    ASSERT_NEAR(out[2 * j], 0.0, 1e-9) << j;
    ASSERT_NEAR(out[2 * j + 1], 0.0, 1e-9) << j;
  }
}

// The float input must not double as scratch space.
TEST(AnalysisFft, InputIsNotModified) {
  const std::vector<float> in = Noise(64, 99u);
  std::vector<float> copy = in;
  std::vector<double> out(128);
  kest::FFT_f2dd(copy.data(), out.data(), 64);
  EXPECT_EQ(copy, in);
}

// Weights are 0.5 (1 − cos(2πi / n)). So w[0] = 0, w[512] = 0.5 (1 − cos π) = 1, and w[i] = w[n −
// i].
TEST(AnalysisWindow, RaisedCosineZeroAtStartOneInMiddleSymmetric) {
  const int n = 1024;
  const float* w = kest::AnalysisWindow(n);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_EQ(w[512], 1.0f);
  const long double pi = std::numbers::pi_v<long double>;
  for (int i = 1; i < n; ++i) {
    ASSERT_EQ(w[i], w[n - i]) << i;
    const double exact = static_cast<double>(0.5L * (1.0L - std::cos(2.0L * pi * i / n)));
    ASSERT_NEAR(w[i], exact, 6e-8) << i;
  }
  // Windowing multiplies each value by its weight.
  std::vector<float> buf = Noise(n, 5u);
  const std::vector<float> before = buf;
  // ApplyHamming works in place with the same weights as AnalysisWindow, and the float products
  // must match exactly.
  kest::ApplyHamming(buf.data(), n);
  for (int i = 0; i < n; ++i) ASSERT_EQ(buf[i], before[i] * w[i]) << i;
}

// Refused lengths must be detected before any access. Some requested lengths (-8, twice the
// maximum) are far past the 16-value buffers, and the sentinels -3 and 1 show that nothing was
// written.
TEST(AnalysisFft, UnsupportedLengthsLeaveBuffersUntouched) {
  struct Case {
    int n;
    bool fft;  // else the window
  };
  const Case cases[] = {{0, true}, {-8, true}, {3, true}, {96, true}, {2 * kest::kAnalysisFftMaxLength, true},
                        {2, false}, {12, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<float> in(16, 1.0f);
    std::vector<double> out(32, -3.0);
    if (c.fft) {
      kest::FFT_f2dd(in.data(), out.data(), c.n);
      for (double v : out) ASSERT_EQ(v, -3.0);
    } else {
      kest::ApplyHamming(in.data(), c.n);
      for (float v : in) ASSERT_EQ(v, 1.0f);
    }
  }
}

TEST(AnalysisFft, TablesBuiltConcurrentlyGiveTheSameSpectra) {
  // The largest length is used by no other test, so its tables are first
  // built here, by whichever thread gets there first.
  const int n = kest::kAnalysisFftMaxLength;
  const std::vector<float> in = Noise(n, 77u);
  std::vector<std::vector<double>> outs(4, std::vector<double>(2 * n));
  std::vector<std::thread> threads;
  // Four threads run the same transform at once. Bitwise equality with a later serial run shows
  // that every thread saw the same tables.
  for (auto& out : outs) threads.emplace_back([&in, &out, n] { kest::FFT_f2dd(in.data(), out.data(), n); });
  for (auto& t : threads) t.join();
  std::vector<double> serial(2 * n);
  kest::FFT_f2dd(in.data(), serial.data(), n);
  for (const auto& out : outs) EXPECT_EQ(out, serial);
}

}  // namespace
