/*
 * Runs the fixed-point 32-band QMF bank. Each bank keeps ten-row histories, 32 wide for analysis
 * and 64 wide for synthesis, reached through pointer tables that every call rotates by one row
 * before it writes its newest row. Analysis folds the windowed sums of its rows into 32 transform
 * inputs and inverse-transforms them, while synthesis transforms first and expands the result into
 * a 64-entry row. The window sums and transforms run in the kernels that ChosenDecoderForms
 * selects.
 */
#include "decoder/signal/qmf_fixed.h"

#include <cmath>
#include <numbers>

#include "decoder/bitstream/wrap_int.h"
#include "decoder/signal/decoder_forms.h"
#include "decoder/signal/qmf_window.h"

namespace kest {

namespace {

struct Tables {
  int32_t proto[320];
  Tables() {
    for (int n = 0; n < 320; ++n) proto[n] = ToQ31(kQmfPrototypeWindow[2 * n]);
  }
};

// Built once, on the first call, and shared by every bank; the initialisation of a function-local
// static is thread-safe.
const Tables& T() {
  static const Tables t;
  return t;
}

// Rotation of a ten-entry history table: rows move one older and the row
// that was at entry 8 becomes the newest (entries 0 and 9 then coincide).
template <class P>
void Rotate(P** p) {
  P* t = p[8];
  for (int r = 9; r >= 1; --r) p[r] = p[r - 1];
  p[0] = t;
}

}  // namespace

const int32_t* QmfPrototypeQ31() { return T().proto; }

DspFixedDctQMF::DspFixedDctQMF() {
  for (int r = 0; r < 10; ++r) {
    ptr32[r] = hist32[r];
    ptr64[r] = hist64[r];
  }
  Reset();
  for (int k = 0; k < 64; ++k) work[k] = 0;
  for (int k = 0; k < 32; ++k) out[k] = in[k] = 0;
}

void DspFixedDctQMF::Reset() {
  for (auto& row : hist32)
    for (auto& v : row) v = 0;
  for (auto& row : hist64)
    for (auto& v : row) v = 0;
}

void DspFixedDctQMF::DCTIV(const int32_t* x) { ChosenDecoderForms().qmfDct(x, in); }

void DspFixedDctQMF::IDCTIV(int32_t* y) { ChosenDecoderForms().qmfIdct(in, y); }

void DspFixedDctQMF::Analysis(int32_t* o, const int32_t* x) {
  const int32_t* P = T().proto;
  Rotate(ptr32);
  int32_t* row = ptr32[0];
  for (int k = 0; k < 32; ++k) row[k] = WrapShl(x[31 - k], 13);
  ChosenDecoderForms().qmfAnalysisSums(ptr32, P, work);
  // Mirrored work sums are folded with round-half-up shifts: in[0] is work[16] shifted by 9, in[1]
  // is work[15] + work[17] shifted by 10, and in[17] is work[33] - work[63] shifted by 10.
  in[0] = WrapAdd(work[16], 256) >> 9;
  for (int m = 1; m <= 16; ++m) in[m] = WrapAdd(WrapAdd(work[16 - m], work[16 + m]), 512) >> 10;
  for (int m = 17; m < 32; ++m) in[m] = WrapAdd(WrapSub(work[16 + m], work[80 - m]), 512) >> 10;
  IDCTIV(o);
}

void DspFixedDctQMF::Synthesis(const int32_t* x, int32_t* o) {
  const int32_t* P = T().proto;
  Rotate(ptr64);
  DCTIV(x);
  const int32_t* d = in;
  int32_t* v = ptr64[0];
  for (int n = 0; n < 16; ++n) v[n] = WrapMul(d[n + 16], -128);
  v[16] = 0;
  for (int n = 17; n <= 48; ++n) v[n] = WrapMul(d[48 - n], 128);
  for (int n = 49; n < 64; ++n) v[n] = WrapMul(d[n - 48], 128);
  ChosenDecoderForms().qmfSynthesisSums(ptr64, P, o);
}

}  // namespace kest
