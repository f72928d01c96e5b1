// The analysis's routines that have faster forms: the plain forms against
// the rules they implement, and the entry points against the plain forms
// (they use the form chosen in analysis_forms.h). Every form against the
// plain one, bit for bit: tests/checkasm.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "analysis/double_fft.h"
#include "analysis/lag_corr.h"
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

TEST(LagAutocorrPlainForm, GivesTheSumsOfTheRule) {
  struct Case {
    int width, lags;
  };
  // The classifiers' bands, lag counts that do not fill a group of sixteen,
  // eight or four, one lag, and a band wider than the SIMD routines' buffer.
  const Case cases[] = {{107, 64}, {172, 64}, {167, 64}, {323, 64}, {70, 63}, {10, 9},
                        {41, 13},  {2, 1},    {30, 22},  {60, 29},  {3000, 40}};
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
      EXPECT_TRUE(SameBits(SumsOf(kest::LagSums_c, band.data(), c.width, c.lags), rule));
    }
  }
}

TEST(CalcFftdFastPath, TheChosenFormGivesThePlainBits) {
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
  }
  // Lengths that are not a power of two leave the data alone in every version.
  std::vector<double> odd(2 * 48, 1.5), copy = odd;
  kest::CalcFFTD(odd.data(), 48);
  EXPECT_TRUE(SameBits(odd, copy));
}

// Bit for bit, but for undefined values, which no form promises a sign or
// payload for (the plain butterflies themselves may take a sum's terms in
// either order).
bool SameBitsOrBothUndefined(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
  }
  return true;
}

// The magnitudes of a real block's first half-spectrum: the plain form and
// the chosen one against FFT_f2dd and Conv_dd2f written out, on blocks like the classifiers' (a
// window between runs of zeros), on full blocks, on silence, on blocks with
// exact zeros and signed zeros among the samples and on blocks with infinite
// and undefined samples; the values past n / 2 stay untouched.
TEST(FftF2magFastPath, PlainAndChosenFormsGiveTheMagnitudesOfTheSpectrum) {
  using MagFn = void (*)(const float*, double*, float*, int);
  const std::vector<std::pair<const char*, MagFn>> versions = {{"plain", kest::FFT_f2mag_c},
                                                               {"chosen", kest::FFT_f2mag}};
  TestRng rng(23);
  for (int n = 2; n <= kest::kAnalysisFftMaxLength; n *= 2) {
    for (int kind = 0; kind < 5; ++kind) {
      SCOPED_TRACE(testing::Message() << "n " << n << " kind " << kind);
      std::vector<float> in(n, 0.0f);
      for (int t = 0; t < n; ++t) {
        const bool padded = kind == 0 && (t < n / 4 || t >= 3 * n / 4);
        if (kind == 2 || padded) continue;
        in[t] = static_cast<float>(kest::test::MixedScaleValue<double>(rng));
        if (kind == 3 && t % 3 == 0) in[t] = t % 2 == 0 ? 0.0f : -0.0f;
      }
      // A few infinite and undefined samples: the groups that hold them take
      // the general butterflies.
      if (kind == 4) {
        in[n / 3] = std::numeric_limits<float>::infinity();
        in[n / 5] = -std::numeric_limits<float>::infinity();
        if (n >= 64) in[n - 7] = std::numeric_limits<float>::quiet_NaN();
      }
      std::vector<double> spectrum(2 * n);
      kest::FFT_f2dd(in.data(), spectrum.data(), n);
      std::vector<float> rule(n, 7.0f);
      kest::Conv_dd2f_c(spectrum.data(), rule.data(), n / 2);
      for (const auto& [name, fn] : versions) {
        SCOPED_TRACE(name);
        std::vector<float> mag(n, 7.0f);
        std::vector<double> work(2 * n, 3.0);
        const std::vector<float> before = in;
        fn(in.data(), work.data(), mag.data(), n);
        EXPECT_TRUE(SameBitsOrBothUndefined(mag, rule));
        EXPECT_TRUE(SameBits(in, before));
      }
    }
  }
  // Lengths that are not a power of two leave the magnitudes alone.
  std::vector<float> in(48, 1.0f), mag(48, 5.0f), copy = mag;
  std::vector<double> work(96);
  kest::FFT_f2mag(in.data(), work.data(), mag.data(), 48);
  EXPECT_TRUE(SameBits(mag, copy));
}

TEST(ConvDd2fFastPath, TheChosenFormGivesThePlainBits) {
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
  }
}

}  // namespace
