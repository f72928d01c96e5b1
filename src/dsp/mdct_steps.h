// The steps of complex_mdct's transforms around their 512-point FFTs: the
// folds and twiddles of the forward MDCT and of the inverse, and the window
// overlap-add of the inverse. C and S are complex_mdct's sinCosTables rows.
//
// Each step has its plain routine (the reference) and a SIMD one beside it
// that gives the same bits in everything it writes; complex_mdct uses the
// forms chosen in dsp_forms.h.
#pragma once

#include "dsp/complex.h"

namespace kest {

// Forward fold: with x~[n] = xw[n] (the 2048 windowed samples), for
// i = 0..255: a = x~[2i] - x~[1023 - 2i], b = -x~[1024 + 2i] - x~[2047 - 2i],
// out[256 + i] = (-a C[256 + i] - b S[256 + i], -b C[256 + i] + a S[256 + i]);
// c = -x~[1536 + 2i] - x~[1535 - 2i], d = x~[511 - 2i] - x~[512 + 2i],
// out[i] = (-c C[i] - d S[i], -d C[i] + c S[i]).
void MdctFold_c(const float* xw, const float* C, const float* S, complex_t* out);
// Forward unfold: spectrum[2i] = -C[i] re - S[i] im and spectrum[1023 - 2i] =
// C[i] im - S[i] re, (re, im) = in[i], i = 0..511.
void MdctUnfold_c(const complex_t* in, const float* C, const float* S, float* spectrum);
// Inverse fold: out[i] = (o C[i] - e S[i], o S[i] + e C[i]) with
// o = spectrum[1023 - 2i], e = spectrum[2i], i = 0..511.
void ImdctFold_c(const float* spectrum, const float* C, const float* S, complex_t* out);
// Inverse unfold: imdct[2i] = re S[i] + im C[i], imdct[1023 - 2i] =
// im S[i] - re C[i].
void ImdctUnfold_c(const complex_t* in, const float* C, const float* S, float* imdct);
// Window overlap-add of the inverse, j = 0..511: r4[512 + j] -= imdct[512 + j]
// W[j]; r5[j] += imdct[1023 - j] W[512 + j]; r5[512 + j] = imdct[511 - j]
// W[1024 + j]; r6[j] = imdct[j] W[1536 + j].
void ImdctOverlap_c(const float* imdct, const float* W, float* r4, float* r5, float* r6);

#if defined(__x86_64__)
void MdctFold_avx2(const float* xw, const float* C, const float* S, complex_t* out);
void MdctUnfold_avx2(const complex_t* in, const float* C, const float* S, float* spectrum);
void ImdctFold_avx2(const float* spectrum, const float* C, const float* S, complex_t* out);
void ImdctUnfold_avx2(const complex_t* in, const float* C, const float* S, float* imdct);
void ImdctOverlap_avx2(const float* imdct, const float* W, float* r4, float* r5, float* r6);
#endif

}  // namespace kest
