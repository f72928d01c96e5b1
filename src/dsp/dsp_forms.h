// The signal-processing library's routines that have faster forms beside
// their plain reference: one table, filled for a level of instruction sets
// (platform/cpu_features.h). The library uses ChosenDspForms(); the tests
// fill one table per level the processor has and compare each form with
// the plain one.
#pragma once

#include "dsp/complex.h"
#include "platform/cpu_features.h"

namespace kest {

struct DspForms {
  // The butterfly stages of fftsse_ex (dsp/fft.h).
  void (*fftButterflies)(complex_t* x, int n, int dir, const float* table);
};

// The plain forms, then the forms of every level up to `isa`.
void FillDspForms(DspForms& f, plat::Isa isa);
// The forms in use, chosen once.
inline const DspForms& ChosenDspForms() { return plat::ChosenForms<DspForms, FillDspForms>(); }

}  // namespace kest
