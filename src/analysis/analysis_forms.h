// The analysis routines that have faster forms beside their plain
// reference: one table, filled for a level of instruction sets
// (platform/cpu_features.h). The library uses ChosenAnalysisForms(); the
// tests fill one table per level the processor has and compare each form
// with the plain one.
#pragma once

#include "platform/cpu_features.h"

namespace kest {

struct AnalysisForms {
  // CalcFFTD (analysis/fft_x86.h).
  void (*calcFftd)(double* data, int n);
  // Conv_dd2f (analysis/fft_x86.h).
  void (*convDd2f)(const double* in, float* out, int count);
  // The lag sums of LagAutocorr (analysis/lag_corr.h).
  void (*lagSums)(const float* band, int width, int lags, double* sxy, double* sxx, double* syy);
};

// The plain forms, then the forms of every level up to `isa`.
void FillAnalysisForms(AnalysisForms& f, plat::Isa isa);
// The forms in use, chosen once.
inline const AnalysisForms& ChosenAnalysisForms() {
  return plat::ChosenForms<AnalysisForms, FillAnalysisForms>();
}

}  // namespace kest
