// The signal-processing library's routines that have faster forms beside
// their plain reference: one table, filled for a level of instruction sets
// (platform/cpu_features.h). The library uses ChosenDspForms(); the tests
// fill one table per level the processor has and compare each form with
// the plain one.
#pragma once

#include <cstdint>

#include "dsp/complex.h"
#include "platform/cpu_features.h"

namespace kest {

struct psy_short;
struct DspFloatDctQMF;

struct DspForms {
  // The butterfly stages of fftsse_ex (dsp/fft.h).
  void (*fftButterflies)(complex_t* x, int n, int dir, const float* table);
  // simp_furie (dsp/fft.h).
  void (*simpFurie)(complex_t* x, int n, int dir);
  // The analysis step of a KBF32 bank (dsp/kbf32.h).
  void (*kbfAnalysis)(float* ana, complex_t* out, const float* in);
  // The analysis and synthesis steps of the real QMF bank (dsp/qmf.h).
  void (*qmfAnalysis)(DspFloatDctQMF& q, float* outSamples, const float* inSamples);
  void (*qmfSynthesis)(DspFloatDctQMF& q, const float* inSubbands, float* outSamples);
  // psy_short's stereo step (dsp/psy_short.h).
  int32_t (*psyShortStereo)(psy_short& p, const complex_t* a, const complex_t* b);
  // complex_mdct's folds, twiddles and overlap-add (dsp/mdct_steps.h).
  void (*mdctFold)(const float* xw, const float* C, const float* S, complex_t* out);
  void (*mdctUnfold)(const complex_t* in, const float* C, const float* S, float* spectrum);
  void (*imdctFold)(const float* spectrum, const float* C, const float* S, complex_t* out);
  void (*imdctUnfold)(const complex_t* in, const float* C, const float* S, float* imdct);
  void (*imdctOverlap)(const float* imdct, const float* W, float* r4, float* r5, float* r6);

  // Every member is one routine's slot; a new slot raises the count (and
  // tests/checkasm then asks for its check).
  static constexpr int kSlotCount = 11;
};
static_assert(sizeof(DspForms) == DspForms::kSlotCount * sizeof(void (*)()));

// The plain forms, then the forms of every level up to `isa`.
void FillDspForms(DspForms& f, plat::Isa isa);
// The forms in use, chosen once.
inline const DspForms& ChosenDspForms() { return plat::ChosenForms<DspForms, FillDspForms>(); }

}  // namespace kest
