/*
 * Plain forms of the MDCT steps around the FFT. Each fold and unfold loop pairs an ascending even
 * index with a descending odd one, such as 2i and 1023 - 2i, and rotates the pair by C[i] and
 * S[i], so one pass writes two outputs.
 */
#include "dsp/mdct_steps.h"

namespace kest {

// For i = 0, out[256] comes from xw[0], xw[1023], xw[1024] and xw[2047], and out[0] comes from
// xw[1536], xw[1535], xw[511] and xw[512].
void MdctFold_c(const float* xw, const float* C, const float* S, complex_t* out) {
  for (int i = 0; i < 256; ++i) {
    const float a = xw[2 * i] - xw[1023 - 2 * i];
    const float b = -xw[1024 + 2 * i] - xw[2047 - 2 * i];
    out[256 + i] = complex_t(-a * C[256 + i] - b * S[256 + i], -b * C[256 + i] + a * S[256 + i]);
    const float c = -xw[1536 + 2 * i] - xw[1535 - 2 * i];
    const float d = xw[511 - 2 * i] - xw[512 + 2 * i];
    out[i] = complex_t(-c * C[i] - d * S[i], -d * C[i] + c * S[i]);
  }
}

// i = 0 fills spectrum[0] and spectrum[1023], and i = 511 fills spectrum[1022] and spectrum[1], so
// each of the 1024 slots is written once.
void MdctUnfold_c(const complex_t* in, const float* C, const float* S, float* spectrum) {
  for (int i = 0; i < 512; ++i) {
    const float re = in[i].re;
    const float im = in[i].im;
    spectrum[2 * i] = -C[i] * re - S[i] * im;
    spectrum[1023 - 2 * i] = C[i] * im - S[i] * re;
  }
}

void ImdctFold_c(const float* spectrum, const float* C, const float* S, complex_t* out) {
  for (int i = 0; i < 512; ++i) {
    const float odd = spectrum[1023 - 2 * i];
    const float even = spectrum[2 * i];
    out[i] = complex_t(odd * C[i] - even * S[i], odd * S[i] + even * C[i]);
  }
}

void ImdctUnfold_c(const complex_t* in, const float* C, const float* S, float* imdct) {
  for (int i = 0; i < 512; ++i) {
    const float re = in[i].re;
    const float im = in[i].im;
    imdct[2 * i] = re * S[i] + im * C[i];
    imdct[1023 - 2 * i] = im * S[i] - re * C[i];
  }
}

// Only r4[512..1023] and r5[0..511] add to what they held. r5[512..1023] and r6[0..511] are
// overwritten.
void ImdctOverlap_c(const float* imdct, const float* W, float* r4, float* r5, float* r6) {
  for (int j = 0; j < 512; ++j) {
    r4[512 + j] -= imdct[512 + j] * W[j];
    r5[j] += imdct[1023 - j] * W[512 + j];
    r5[512 + j] = imdct[511 - j] * W[1024 + j];
    r6[j] = imdct[j] * W[1536 + j];
  }
}

}  // namespace kest
