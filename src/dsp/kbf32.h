// 32-band complex-valued QMF filter bank: analysis turns 32 real samples into
// 32 complex sub-band samples, synthesis keeps the real part on the way back.
// Analysis followed by synthesis reproduces the input delayed by 288 samples
// with a gain of about 0.9993.
#pragma once

#include "dsp/complex.h"

namespace kest {

// Modulation twiddles shared by every bank: KbfTwiddle()[i] =
// (cos(pi i/64), sin(pi i/64)), KbfHalfTwiddle()[i] =
// (-cos(pi (i + 0.5)/64), -sin(pi (i + 0.5)/64)), i = 0..63. They are filled
// once, on first use, and never change afterwards.
const complex_t* KbfTwiddle();
const complex_t* KbfHalfTwiddle();
// Makes sure the shared twiddle tables (and the window and FFT tables the
// steps use) are built; returns 0. Every constructor calls it, so the tables
// are complete before any step runs and are never rebuilt or cleared.
int KBF_spk_init();

// The analysis step on a bank's history ana (float[320]): 32 new samples in
// time order -> 32 complex sub-band samples. The plain routine is the
// reference; the SIMD ones beside it give the same bits (outputs and
// history), and KBF32_analysis uses the form chosen in dsp_forms.h.
void KbfAnalysis_c(float* ana, complex_t* out, const float* in);
#if defined(__x86_64__)
void KbfAnalysis_avx2(float* ana, complex_t* out, const float* in);
void KbfAnalysis_avx512(float* ana, complex_t* out, const float* in);
#endif

struct KBF32 {
  float ana[320];  // analysis history, newest sample first
  float syn[640];  // synthesis history, newest values first

  // Clears both histories and makes sure the shared tables are built.
  KBF32();

  // 32 new samples in time order -> 32 complex sub-band samples.
  void KBF32_analysis(complex_t* out, const float* in);
  // 32 complex sub-band samples -> 32 time samples.
  void KBF32_synthesis(const complex_t* in, float* out);
};

}  // namespace kest
