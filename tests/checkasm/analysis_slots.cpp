// The checks of the analysis's forms (analysis_forms.h): double and float
// routines that form every value by the same operations as the plain ones.
// Inputs: values of many scales, zeros of both signs, silence, infinite and
// undefined values and overflowing squares where the routine meets them, and
// every length at and around the register widths.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "analysis/analysis_forms.h"
#include "analysis/double_fft.h"
#include "checkasm/checkasm.h"

namespace kest::checkasm {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The lengths 0..40 and around the larger powers of two up to `largest`.
std::vector<int> Lengths(int largest) {
  std::vector<int> n;
  for (int i = 0; i <= 40; ++i) n.push_back(i);
  for (int p = 64; p <= largest; p *= 2)
    for (int d : {-1, 0, 1}) n.push_back(p + d);
  return n;
}

// Undefined values compare as one: no form promises a sign or payload for
// them (the plain butterflies themselves may take a sum's terms in either
// order).
template <typename T>
void OneUndefined(T* v, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (std::isnan(v[i])) v[i] = std::numeric_limits<T>::quiet_NaN();
}

// The butterflies of every power-of-two length, and lengths that are not
// one (which leave the data alone).
void CheckCalcFftd(Check& c, const AnalysisForms& plain, const AnalysisForms& fast) {
  std::vector<int> lengths;
  for (int n = 1; n <= kAnalysisFftMaxLength; n *= 2) lengths.push_back(n);
  for (int n : {0, 3, 48, 1000}) lengths.push_back(n);
  for (int round = 0; round < 2 && c.Ok(); ++round)
    for (int n : lengths) {
      if (!c.Ok()) break;
      c.Case(Describe("n %d, round %d", n, round));
      std::vector<double> in(2 * static_cast<size_t>(n));
      for (double& v : in) v = round == 1 && n == 64 ? 0.0 : MixedScaleValue<double>(c.rng);
      Guarded<double> want(in, 3.5), got(in, 3.5);
      plain.calcFftd(want.data(), n);
      fast.calcFftd(got.data(), n);
      c.Same("data", want, got);
      if (n == 1024 && round == 0)
        c.Bench(plain.calcFftd, fast.calcFftd, [&](decltype(AnalysisForms::calcFftd) fn) { fn(got.data(), 1024); });
    }
}

// Magnitudes of every count around the register widths, with infinite and
// undefined values and squares that overflow.
void CheckConvDd2f(Check& c, const AnalysisForms& plain, const AnalysisForms& fast) {
  for (int count : Lengths(1024)) {
    if (!c.Ok()) break;
    c.Case(Describe("count %d", count));
    std::vector<double> in(2 * static_cast<size_t>(count));
    for (double& v : in) v = MixedScaleValue<double>(c.rng) * 1e6;
    if (count > 3) {
      in[2] = kInf;
      in[5] = std::numeric_limits<double>::quiet_NaN();
      in[6] = 1e300;  // the square overflows
      in[1] = -0.0;
    }
    Guarded<float> want(count, -1.0f), got(count, -1.0f);
    plain.convDd2f(in.data(), want.data(), count);
    fast.convDd2f(in.data(), got.data(), count);
    c.Same("out", want, got);
    if (count == 1024)
      c.Bench(plain.convDd2f, fast.convDd2f, [&](decltype(AnalysisForms::convDd2f) fn) { fn(in.data(), got.data(), 1024); });
  }
}

// The classifiers' bands, lag counts that do not fill a group of sixteen,
// eight or four (every count 1..20 among them), and bands wider than the
// SIMD forms' buffer; silence and one loud line.
void CheckLagSums(Check& c, const AnalysisForms& plain, const AnalysisForms& fast) {
  struct Case {
    int width, lags;
  };
  std::vector<Case> cases = {{107, 64}, {172, 64}, {167, 64}, {323, 64}, {70, 63}, {10, 9}, {41, 13},
                             {2, 1},    {30, 22},  {60, 29},  {3000, 40}, {2048, 17}, {2049, 17}};
  for (int lags = 1; lags <= 20; ++lags) cases.push_back({lags + 1 + lags % 5, lags});
  for (const Case& k : cases)
    for (int trial = 0; trial < 3 && c.Ok(); ++trial) {
      c.Case(Describe("width %d, lags %d, trial %d", k.width, k.lags, trial));
      std::vector<float> band(k.width);
      for (float& v : band) v = std::fabs(static_cast<float>(MixedScaleValue<double>(c.rng)));
      if (trial == 1) std::fill(band.begin(), band.end(), 0.0f);  // silence
      if (trial == 2) band[k.width / 2] = 1e30f;                  // one loud line
      Guarded<double> want(2 * k.lags + 1, -1.0), got(2 * k.lags + 1, -1.0);
      plain.lagSums(band.data(), k.width, k.lags, want.data(), want.data() + k.lags, want.data() + 2 * k.lags);
      fast.lagSums(band.data(), k.width, k.lags, got.data(), got.data() + k.lags, got.data() + 2 * k.lags);
      c.Same("sums", want, got);
      if (k.width == 323 && trial == 0)
        c.Bench(plain.lagSums, fast.lagSums, [&](decltype(AnalysisForms::lagSums) fn) {
          fn(band.data(), 323, 64, got.data(), got.data() + 64, got.data() + 128);
        });
    }
}

// The magnitudes of a real block's first half-spectrum, every length, on
// blocks like the classifiers' (a window between runs of zeros), full
// blocks, silence, blocks with zeros of both signs and blocks with infinite
// and undefined samples: the magnitudes (the values past n / 2 untouched)
// and the input untouched; the work area's contents are left unspecified.
void CheckFftF2mag(Check& c, const AnalysisForms& plain, const AnalysisForms& fast) {
  std::vector<int> lengths;
  for (int n = 2; n <= kAnalysisFftMaxLength; n *= 2) lengths.push_back(n);
  for (int n : {0, 1, 48}) lengths.push_back(n);
  for (int n : lengths)
    for (int kind = 0; kind < 5 && c.Ok(); ++kind) {
      c.Case(Describe("n %d, kind %d", n, kind));
      std::vector<float> in(n, 0.0f);
      for (int t = 0; t < n; ++t) {
        const bool padded = kind == 0 && (t < n / 4 || t >= 3 * n / 4);
        if (kind == 2 || padded) continue;
        in[t] = static_cast<float>(MixedScaleValue<double>(c.rng));
        if (kind == 3 && t % 3 == 0) in[t] = t % 2 == 0 ? 0.0f : -0.0f;
      }
      if (kind == 4 && n >= 8) {
        in[n / 3] = std::numeric_limits<float>::infinity();
        in[n / 5] = -std::numeric_limits<float>::infinity();
        if (n >= 64) in[n - 7] = std::numeric_limits<float>::quiet_NaN();
      }
      Guarded<float> inWant(in, 1.0f), inGot(in, 1.0f), want(n, 7.0f), got(n, 7.0f);
      std::vector<double> workWant(2 * static_cast<size_t>(n) + 8, 3.0), workGot = workWant;
      plain.fftF2mag(inWant.data(), workWant.data(), want.data(), n);
      fast.fftF2mag(inGot.data(), workGot.data(), got.data(), n);
      OneUndefined(want.data(), want.size());
      OneUndefined(got.data(), got.size());
      c.Same("mag", want, got);
      c.Same("in", inWant, inGot);
      if (n == 2048 && kind == 1)
        c.Bench(plain.fftF2mag, fast.fftF2mag, [&](decltype(AnalysisForms::fftF2mag) fn) {
          fn(inGot.data(), workGot.data(), got.data(), 2048);
        });
    }
}

// One and two channels: lines of every scale with zeros, infinities, NaN
// and values past the int32 range, steps with exponents inside and outside
// a float power of two's range and zero mantissas, and every length around
// the groups of eight (0..40 and the coder's 704 and below).
void CheckPsyQuantiseLines(Check& c, const AnalysisForms& plain, const AnalysisForms& fast) {
  constexpr int kLines = 704;
  std::vector<int> lengths = Lengths(0);
  for (int n : {kLines, kLines - 1, kLines - 3, kLines - 6, kLines - 9, 256, 257}) lengths.push_back(n);
  for (size_t trial = 0; trial < 2 * lengths.size() && c.Ok(); ++trial) {
    const bool stereo = trial % 2 == 0;
    const int n = lengths[trial / 2];
    c.Case(Describe("n %d, ", n) + (stereo ? "two channels" : "one channel"));
    std::vector<float> lines[2];
    std::vector<int32_t> mant[2], exps[2];
    for (int ch = 0; ch < 2; ++ch) {
      lines[ch].resize(kLines);
      mant[ch].resize(kLines);
      exps[ch].resize(kLines);
      for (int i = 0; i < kLines; ++i) {
        lines[ch][i] = static_cast<float>(MixedScaleValue<double>(c.rng) * std::ldexp(1.0, int(c.rng.Below(60))));
        mant[ch][i] = static_cast<int32_t>(c.rng.Next() >> (1 + c.rng.Below(31)));
        exps[ch][i] = static_cast<int32_t>(c.rng.Below(80)) - 60;
      }
      // Rare cases in a few groups, moved about with the trial.
      const int at = static_cast<int>(trial % 8);
      exps[ch][9 + at] = -140;
      exps[ch][130 + at] = 130;
      mant[ch][17 + at] = 0;
      lines[ch][33 - at] = std::numeric_limits<float>::infinity();
      lines[ch][34 - at] = -std::numeric_limits<float>::infinity();
      lines[ch][35 - at] = std::numeric_limits<float>::quiet_NaN();
      lines[ch][36] = 3e38f;
      exps[ch][36] = -60;
      lines[ch][37] = -3e38f;
      exps[ch][37] = -60;
      lines[ch][38] = 0.49999997f;
      mant[ch][38] = 1;
      exps[ch][38] = 0;
    }
    const PsyLineSteps steps0 = {mant[0].data(), exps[0].data()};
    const PsyLineSteps steps1 = {mant[1].data(), exps[1].data()};
    const float* s1 = stereo ? lines[1].data() : nullptr;
    Guarded<int32_t> midWant(kLines, -7), sideWant(kLines, -7), midGot(kLines, -7), sideGot(kLines, -7);
    plain.psyQuantiseLines(lines[0].data(), s1, steps0, steps1, n, midWant.data(), sideWant.data());
    fast.psyQuantiseLines(lines[0].data(), s1, steps0, steps1, n, midGot.data(), sideGot.data());
    c.Same("qMid", midWant, midGot);
    c.Same("qSide", sideWant, sideGot);
    if (n == kLines && stereo)
      c.Bench(plain.psyQuantiseLines, fast.psyQuantiseLines, [&](decltype(AnalysisForms::psyQuantiseLines) fn) {
        fn(lines[0].data(), s1, steps0, steps1, n, midGot.data(), sideGot.data());
      });
  }
}

}  // namespace

int RunAnalysisChecks(const Options& o) {
  using T = AnalysisForms;
  const std::vector<Slot<T>> slots = {
      KEST_SLOT(T, calcFftd, CheckCalcFftd),
      KEST_SLOT(T, convDd2f, CheckConvDd2f),
      KEST_SLOT(T, lagSums, CheckLagSums),
      KEST_SLOT(T, fftF2mag, CheckFftF2mag),
      KEST_SLOT(T, psyQuantiseLines, CheckPsyQuantiseLines),
  };
  return RunTable("analysis", FillAnalysisForms, slots, o);
}

}  // namespace kest::checkasm
