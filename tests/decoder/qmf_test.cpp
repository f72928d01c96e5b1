// The fixed-point QMF bank: prototype taps, the two cosine transforms, and
// analysis followed by synthesis.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "decoder/signal/qmf_fixed.h"

namespace kest {
namespace {

TEST(QmfPrototype, SpotValuesAndSymmetry) {
  const int32_t* p = QmfPrototypeQ31();
  const std::pair<int, double> spots[] = {{0, 0.0},          {1, -0.000561769237}, {2, -0.000487522804},
                                          {3, -0.000504071417}, {64, 0.013271822},   {128, 0.361159},
                                          {160, 0.853738546}};
  for (auto [n, v] : spots) EXPECT_NEAR(p[n] / 2147483648.0, v, 2e-7) << n;
  for (int n = 1; n < 160; ++n) {
    if (n == 64 || n == 128) continue;
    EXPECT_NEAR(p[320 - n], p[n], 1) << n;
  }
  EXPECT_NEAR(p[256], -p[64], 1);
  EXPECT_NEAR(p[192], -p[128], 1);
  int peak = 0;
  for (int n = 0; n < 320; ++n)
    if (std::abs(p[n]) > std::abs(p[peak])) peak = n;
  EXPECT_EQ(peak, 160);
}

TEST(QmfCosine, TransformsMatchTheirDefinitions) {
  auto bank = std::make_unique<DspFixedDctQMF>();
  int32_t x[32], y[32];
  // IDCTIV of (1, 0, ...) is all ones; of (0, 1, 0, ...) it is 2 cos(pi (2m + 1) / 64).
  for (int k = 0; k < 32; ++k) bank->in[k] = k == 0 ? 1 << 20 : 0;
  bank->IDCTIV(y);
  for (int m = 0; m < 32; ++m) EXPECT_EQ(y[m], 1 << 20);
  for (int k = 0; k < 32; ++k) bank->in[k] = k == 1 ? 1 << 20 : 0;
  bank->IDCTIV(y);
  for (int m = 0; m < 32; ++m)
    EXPECT_NEAR(y[m], 2.0 * (1 << 20) * std::cos(std::numbers::pi * (2 * m + 1) / 64.0), 1.0);

  uint32_t r = 1;
  for (int trial = 0; trial < 20; ++trial) {
    double peak = 0;
    for (int m = 0; m < 32; ++m) {
      r = r * 1664525u + 1013904223u;
      x[m] = static_cast<int32_t>(r >> 8) - (1 << 23);
      peak = std::max(peak, std::abs(static_cast<double>(x[m])));
    }
    bank->DCTIV(x);
    for (int k = 0; k < 32; ++k) {
      double e = 0;
      for (int m = 0; m < 32; ++m) e += x[m] * std::cos(std::numbers::pi * k * (2 * m + 1) / 64.0);
      ASSERT_NEAR(bank->in[k], e, 32 * peak / 65536.0) << k;
    }
    bank->IDCTIV(y);  // back: 32 x
    for (int m = 0; m < 32; ++m) ASSERT_NEAR(y[m], 32.0 * x[m], 32 * 32 * peak / 65536.0) << m;
  }
}

// A stream run through analysis and synthesis, 32 samples at a time, comes
// back delayed by 289 samples within about 0.2% of its amplitude.
TEST(QmfBank, ReproducesInputWithDelay289) {
  auto bank = std::make_unique<DspFixedDctQMF>();
  const int slots = 200;
  const double amp = 12000.0;
  std::vector<int32_t> in(32 * slots), out(32 * slots);
  for (size_t n = 0; n < in.size(); ++n)
    in[n] = static_cast<int32_t>(std::lround(amp * 0.5 * std::sin(0.031 * n) + amp * 0.3 * std::sin(0.9 * n + 1) +
                                             amp * 0.2 * std::sin(2.7 * n)));
  int32_t sub[32];
  for (int s = 0; s < slots; ++s) {
    bank->Analysis(sub, &in[32 * s]);
    bank->Synthesis(sub, &out[32 * s]);
  }
  // Before the delay only the window's leakage of the newest row shows.
  for (int n = 0; n < 289; ++n) ASSERT_LT(std::abs(out[n]), 0.005 * amp) << n;
  double err = 0, energy = 0, maxErr = 0;
  for (size_t n = 400; n < out.size(); ++n) {
    const double d = static_cast<double>(out[n]) - in[n - 289];
    err += d * d;
    energy += static_cast<double>(in[n - 289]) * in[n - 289];
    maxErr = std::max(maxErr, std::abs(d));
  }
  EXPECT_LT(err / energy, 1e-5);  // near-perfect reconstruction, as the float bank
  EXPECT_LT(maxErr, 0.01 * amp);
  // The delay is exactly 289: other alignments are far off.
  for (int d : {288, 290}) {
    err = 0;
    for (size_t n = 400; n < out.size(); ++n) err = std::max(err, std::abs(static_cast<double>(out[n]) - in[n - d]));
    EXPECT_GT(err, 0.01 * amp) << d;
  }
}

TEST(QmfBank, SilenceGivesZeros) {
  auto bank = std::make_unique<DspFixedDctQMF>();
  int32_t zero[32] = {}, sub[32], out[32];
  for (int s = 0; s < 12; ++s) {
    bank->Analysis(sub, zero);
    for (int k = 0; k < 32; ++k) ASSERT_EQ(sub[k], 0);
    bank->Synthesis(sub, out);
    for (int k = 0; k < 32; ++k) ASSERT_EQ(out[k], 0);
  }
}

}  // namespace
}  // namespace kest
