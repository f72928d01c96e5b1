// 32-band pseudo-QMF filter bank in single precision, with the two 32-point
// cosine transforms its steps end or start with. Analysis followed by
// synthesis reproduces the input delayed by 289 samples with unity gain.
#pragma once

namespace kest {

struct DspFloatDctQMF {
  float hist32[10][32];  // analysis history rows
  float hist64[10][64];  // synthesis history rows
  float work[64];        // windowed sums of the analysis
  float out[32];         // scratch of the cosine transforms
  float in[32];          // coefficients: input of IDCTIV, output of DCTIV
  float* ptr32[10];      // analysis rows in age order, entry 0 newest
  float* ptr64[10];      // synthesis rows in age order, entry 0 newest

  // Points the row tables at the history rows in storage order, clears all
  // buffers and makes sure the bank's shared tables are built.
  DspFloatDctQMF();
  // The row tables point into the object itself.
  DspFloatDctQMF(const DspFloatDctQMF&) = delete;
  DspFloatDctQMF& operator=(const DspFloatDctQMF&) = delete;

  // Clears both histories; the row tables keep their order.
  void Reset();
  // Points the row tables at the history rows in storage order.
  void ResetRowTables();

  // Ages a ten-entry row table by one place. Afterwards entries 0 and 9 name
  // the same row, the one about to receive the newest data, so the bank works
  // with nine distinct history rows and row 9 of the window weighs the newest.
  static void RotateBuf(float** ptr);

  // One analysis step: 32 new samples in time order -> 32 sub-band samples.
  void Analysis(float* outSamples, const float* inSamples);
  // One synthesis step: 32 sub-band samples -> 32 time samples.
  void Synthesis(const float* inSubbands, float* outSamples);

  // X[k] = sum_m x[m] cos(pi k (2m + 1)/64), into the field `in`.
  void DCTIV(const float* x);
  // y[m] = X[0] + 2 sum_{k>=1} X[k] cos(pi k (2m + 1)/64) of the field `in`:
  // the inverse of DCTIV up to a factor 32.
  void IDCTIV(float* y);
};

// cos(pi k (2m + 1)/64) for k, m = 0..31 in single precision, as rows of 32
// indexed [k][m] (QmfCosineByK) and [m][k] (QmfCosineByM). Built with the
// first bank and never changed afterwards.
const float* QmfCosineByK();
const float* QmfCosineByM();

// The analysis and synthesis steps. The plain routines are the reference;
// the SIMD ones beside them give the same bits in everything they write
// (outputs, histories, row tables and the fields work, in and out), and the
// members Analysis and Synthesis use the forms chosen in dsp_forms.h.
void QmfAnalysis_c(DspFloatDctQMF& q, float* outSamples, const float* inSamples);
void QmfSynthesis_c(DspFloatDctQMF& q, const float* inSubbands, float* outSamples);
#if defined(__x86_64__)
void QmfAnalysis_avx2(DspFloatDctQMF& q, float* outSamples, const float* inSamples);
void QmfSynthesis_avx2(DspFloatDctQMF& q, const float* inSubbands, float* outSamples);
void QmfAnalysis_avx512(DspFloatDctQMF& q, float* outSamples, const float* inSamples);
void QmfSynthesis_avx512(DspFloatDctQMF& q, const float* inSubbands, float* outSamples);
#endif

}  // namespace kest
