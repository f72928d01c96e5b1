// The analysis's SIMD routines against their plain references, bit for bit,
// on random inputs: every output value and every byte they leave in the
// buffers they work on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "analysis/fft_x86.h"
#include "analysis/lag_corr.h"
#include "analysis/analysis_forms.h"
#include "support/forms.h"
#include "support/mixed_values.h"

namespace {

using kest::test::SameBits;
using kest::test::TestRng;

// The lag sums written out as the rule states them, every sum per lag.
void LagSumsByRule(const float* band, int width, int lags, std::vector<double>& sums) {
  sums.assign(2 * lags + 1, 0.0);
  for (int lag = 0; lag < lags; ++lag) {
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (int i = 0; i < width - lags; ++i) {
      const double x = band[i + lag], y = band[i];
      sxy += x * y;
      sxx += x * x;
      syy += y * y;
    }
    sums[lag] = sxy;
    sums[lags + lag] = sxx;
    sums[2 * lags] = syy;
  }
}

using LagSumsFn = void (*)(const float*, int, int, double*, double*, double*);

std::vector<double> SumsOf(LagSumsFn fn, const float* band, int width, int lags) {
  std::vector<double> sums(2 * lags + 1, -1.0);
  fn(band, width, lags, sums.data(), sums.data() + lags, sums.data() + 2 * lags);
  return sums;
}

TEST(LagAutocorrFastPath, EveryVersionGivesTheSameSums) {
  struct Case {
    int width, lags;
  };
  // The classifiers' bands, lag counts that do not fill a group of eight,
  // one lag, and a band wider than the SIMD routine's buffer.
  const Case cases[] = {{107, 64}, {172, 64}, {167, 64}, {323, 64}, {70, 63},
                        {10, 9},   {41, 13},  {2, 1},    {3000, 40}};
  TestRng rng(99);
  for (const Case& c : cases) {
    for (int trial = 0; trial < 3; ++trial) {
      SCOPED_TRACE(testing::Message() << "width " << c.width << " lags " << c.lags << " trial " << trial);
      std::vector<float> band(c.width);
      for (float& v : band) v = std::fabs(static_cast<float>(kest::test::MixedScaleValue<double>(rng)));
      if (trial == 1) std::fill(band.begin(), band.end(), 0.0f);  // silence
      if (trial == 2) band[c.width / 2] = 1e30f;                  // one loud line
      std::vector<double> rule;
      LagSumsByRule(band.data(), c.width, c.lags, rule);
      for (const auto& level : kest::test::FormsOfEveryLevel(kest::FillAnalysisForms))
        EXPECT_TRUE(SameBits(SumsOf(level.forms.lagSums, band.data(), c.width, c.lags), rule))
            << plat::IsaName(level.isa);
    }
  }
}

TEST(CalcFftdFastPath, EveryVersionGivesTheSameBits) {
  TestRng rng(7);
  for (int n = 1; n <= kest::kAnalysisFftMaxLength; n *= 2) {
    SCOPED_TRACE(n);
    std::vector<double> in(2 * n);
    for (double& v : in) v = kest::test::MixedScaleValue<double>(rng);
    std::vector<double> plain = in, used = in;
    kest::CalcFFTD_c(plain.data(), n);
    kest::CalcFFTD(used.data(), n);
    if (n > 1) {
      EXPECT_FALSE(SameBits(plain, in));  // the butterflies ran
    }
    EXPECT_TRUE(SameBits(used, plain));
    for (const auto& level : kest::test::FormsOfEveryLevel(kest::FillAnalysisForms)) {
      std::vector<double> fast = in;
      level.forms.calcFftd(fast.data(), n);
      EXPECT_TRUE(SameBits(fast, plain)) << plat::IsaName(level.isa);
    }
  }
  // Lengths that are not a power of two leave the data alone in every version.
  std::vector<double> odd(2 * 48, 1.5), copy = odd;
  kest::CalcFFTD(odd.data(), 48);
  EXPECT_TRUE(SameBits(odd, copy));
}

TEST(ConvDd2fFastPath, EveryVersionGivesTheSameBits) {
  TestRng rng(11);
  for (int count : {1024, 64, 33, 1, 0}) {
    SCOPED_TRACE(count);
    std::vector<double> in(2 * count);
    for (double& v : in) v = kest::test::MixedScaleValue<double>(rng) * 1e6;
    if (count > 3) {
      in[2] = std::numeric_limits<double>::infinity();
      in[5] = std::numeric_limits<double>::quiet_NaN();
      in[6] = 1e300;  // the square overflows
    }
    std::vector<float> plain(count, -1.0f), used(count, -2.0f);
    kest::Conv_dd2f_c(in.data(), plain.data(), count);
    kest::Conv_dd2f(in.data(), used.data(), count);
    EXPECT_TRUE(SameBits(used, plain));
    for (const auto& level : kest::test::FormsOfEveryLevel(kest::FillAnalysisForms)) {
      std::vector<float> fast(count, -3.0f);
      level.forms.convDd2f(in.data(), fast.data(), count);
      EXPECT_TRUE(SameBits(fast, plain)) << plat::IsaName(level.isa);
    }
  }
}

}  // namespace
