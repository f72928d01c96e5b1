#include "decoder/qmf_fixed.h"

#include <cmath>
#include <numbers>

#include "decoder/dsp_kernels.h"
#include "decoder/qmf_window.h"
#include "decoder/wrap_int.h"

namespace kest {

namespace {

struct Tables {
  int32_t proto[320];
  int32_t cosine[32][32];  // cos(pi k (2m + 1) / 64), [k][m], Q31
  Tables() {
    for (int n = 0; n < 320; ++n) proto[n] = ToQ31(kQmfPrototypeWindow[2 * n]);
    for (int k = 0; k < 32; ++k)
      for (int m = 0; m < 32; ++m)
        cosine[k][m] = ToQ31(std::cos(std::numbers::pi * k * (2 * m + 1) / 64.0));
  }
};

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

// Product with a Q31 constant, keeping 15 fractional bits.
inline int64_t MulQ31Frac(int32_t a, int32_t c) { return (static_cast<int64_t>(a) * c) >> 16; }
inline int32_t RoundFrac15(int64_t acc) { return Low32((acc + (1 << 14)) >> 15); }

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

// Both transforms use the mirror symmetry of the cosines,
// cos(pi k (2 (31 - m) + 1) / 64) = (-1)^k cos(pi k (2m + 1) / 64), which
// halves the products. Sums and differences of two samples stay within
// 33 bits and no constant reaches -1, so each product fits in 64 bits.
void DspFixedDctQMF::DCTIV(const int32_t* x) {
  const Tables& t = T();
  int64_t sum[16], diff[16];
  int64_t dc = 0;
  for (int m = 0; m < 16; ++m) {
    sum[m] = static_cast<int64_t>(x[m]) + x[31 - m];
    diff[m] = static_cast<int64_t>(x[m]) - x[31 - m];
    dc += sum[m];
  }
  in[0] = Low32(dc);
  for (int k = 1; k < 32; ++k) {
    const int64_t* v = (k & 1) ? diff : sum;
    int64_t acc = 0;
    for (int m = 0; m < 16; ++m) acc += (v[m] * t.cosine[k][m]) >> 16;
    in[k] = RoundFrac15(acc);
  }
}

void DspFixedDctQMF::IDCTIV(int32_t* y) {
  const Tables& t = T();
  for (int m = 0; m < 16; ++m) {
    int64_t even = 0, odd = 0;
    for (int k = 2; k < 32; k += 2) even += MulQ31Frac(in[k], t.cosine[k][m]);
    for (int k = 1; k < 32; k += 2) odd += MulQ31Frac(in[k], t.cosine[k][m]);
    y[m] = WrapAdd(in[0], RoundFrac15(2 * (even + odd)));
    y[31 - m] = WrapAdd(in[0], RoundFrac15(2 * (even - odd)));
  }
}

void DspFixedDctQMF::Analysis(int32_t* o, const int32_t* x) {
  const int32_t* P = T().proto;
  Rotate(ptr32);
  int32_t* row = ptr32[0];
  for (int k = 0; k < 32; ++k) row[k] = WrapShl(x[31 - k], 13);
  Kernels().qmfAnalysisSums(ptr32, P, work);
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
  Kernels().qmfSynthesisSums(ptr64, P, o);
}

}  // namespace kest
