// The analysis routines that have faster forms beside their plain
// reference: one table, filled for a level of instruction sets
// (platform/cpu_features.h). The library uses ChosenAnalysisForms(); the
// tests fill one table per level the processor has and compare each form
// with the plain one.
#pragma once

#include <cstdint>

#include "platform/cpu_features.h"

namespace kest {

// A channel's per-line steps as the dequantiser's tables hold them: step i
// is mant[i] 2^exp[i].
struct PsyLineSteps {
  const int32_t* mant;
  const int32_t* exp;
};

struct AnalysisForms {
  // CalcFFTD (analysis/double_fft.h).
  void (*calcFftd)(double* data, int n);
  // Conv_dd2f (analysis/double_fft.h).
  void (*convDd2f)(const double* in, float* out, int count);
  // The lag sums of LagAutocorr (analysis/lag_corr.h).
  void (*lagSums)(const float* band, int width, int lags, double* sxy, double* sxx, double* syy);
  // FFT_f2mag (analysis/double_fft.h).
  void (*fftF2mag)(const float* in, double* work, float* mag, int n);
  // The psychoacoustic model's line quantisation (analysis/psy_model.h).
  void (*psyQuantiseLines)(const float* s0, const float* s1, PsyLineSteps step0, PsyLineSteps step1, int n,
                           int32_t* qMid, int32_t* qSide);

  // Every member is one routine's slot; a new slot raises the count (and
  // tests/checkasm then asks for its check).
  static constexpr int kSlotCount = 5;
};
static_assert(sizeof(AnalysisForms) == AnalysisForms::kSlotCount * sizeof(void (*)()));

// The plain forms, then the forms of every level up to `isa`.
void FillAnalysisForms(AnalysisForms& f, plat::Isa isa);
// The forms in use, chosen once.
inline const AnalysisForms& ChosenAnalysisForms() {
  return plat::ChosenForms<AnalysisForms, FillAnalysisForms>();
}

}  // namespace kest
