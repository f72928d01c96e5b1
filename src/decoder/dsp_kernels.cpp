/*
 * Holds the plain reference forms of the fixed-point kernels and picks the kernel set the decoder
 * uses. DspKernelSets lists the plain set first, then the SSE4.1 set when the build targets x86-64
 * and the CPU reports it. Kernels takes the last listed set once and keeps it. QMF synthesis and
 * overlap-add round by adding half the divisor before shifting.
 */
#include "decoder/dsp_kernels.h"

#include <algorithm>

#include "decoder/wrap_int.h"

namespace kest {

namespace {

// Gives v for v >= 0 and -v - 1 for v < 0, a magnitude that cannot overflow: -5 gives 4, and
// INT32_MIN gives INT32_MAX.
inline int32_t PeakTerm(int32_t v) { return v ^ (v >> 31); }

constexpr DspKernels kPlain = {"c",           FftStage_c,    QmfAnalysisSums_c, QmfSynthesisSums_c,
                               PreTwiddle_c, PostTwiddle_c, OverlapAdd_c};
#if defined(__x86_64__)
constexpr DspKernels kSse41 = {"sse4.1",          FftStage_sse41,     QmfAnalysisSums_sse41, QmfSynthesisSums_sse41,
                               PreTwiddle_sse41, PostTwiddle_sse41, OverlapAdd_sse41};
#endif

}  // namespace

int32_t FftStage_c(int32_t* z, int h, int k, const int32_t* cosRow, const int32_t* sinRow) {
  int32_t peak = 16384;
  // Values come in groups of 2h complex values: the first h are u and the next h are v, with each
  // pair sharing twiddle j. h = 1 pairs neighbours, and h = 256 pairs the two halves.
  for (int g = 0; g < 512; g += 2 * h) {
    int32_t* u = z + 2 * g;
    int32_t* v = z + 2 * (g + h);
    for (int j = 0; j < h; ++j) {
      const int32_t ur = WrapShl(u[2 * j], k) >> 1, ui = WrapShl(u[2 * j + 1], k) >> 1;
      const int32_t vr = WrapShl(v[2 * j], k) >> 1, vi = WrapShl(v[2 * j + 1], k) >> 1;
      const int32_t c = cosRow[j];
      const int32_t mt = WrapNeg(sinRow[j]);
      const int32_t dr = WrapSub(ur, vr), di = WrapSub(ui, vi);
      const int32_t a0 = WrapAdd(ur, vr) >> 1, a1 = WrapAdd(ui, vi) >> 1;
      const int32_t b0 = WrapSub(Hi(dr, c), Hi(di, mt)), b1 = WrapAdd(Hi(dr, mt), Hi(di, c));
      u[2 * j] = a0;
      u[2 * j + 1] = a1;
      v[2 * j] = b0;
      v[2 * j + 1] = b1;
      peak = std::max(peak, std::max(std::max(PeakTerm(a0), PeakTerm(a1)), std::max(PeakTerm(b0), PeakTerm(b1))));
    }
  }
  return peak;
}

void QmfAnalysisSums_c(int32_t* const* rows, const int32_t* P, int32_t* work) {
  for (int k = 0; k < 32; ++k) {
    int32_t even = 0;
    int32_t odd = 0;
    for (int r = 0; r < 10; r += 2) even = WrapAdd(even, Hi(rows[r][k], P[32 * r + k]));
    for (int r = 1; r < 10; r += 2) odd = WrapAdd(odd, Hi(rows[r][k], P[32 * r + k]));
    work[k] = even;
    work[32 + k] = odd;
  }
}

void QmfSynthesisSums_c(int32_t* const* rows, const int32_t* P, int32_t* out) {
  for (int k = 0; k < 32; ++k) {
    int32_t s = 0;
    for (int r = 0; r < 10; ++r) s = WrapAdd(s, Hi(rows[r][k + 32 * (r & 1)], P[32 * r + k]));
    out[k] = WrapAdd(s, 4096) >> 13;
  }
}

void PreTwiddle_c(const int32_t* x, const int32_t* cosT, const int32_t* sinT, int32_t* z) {
  for (int n = 0; n < 512; ++n) {
    const int32_t a = x[2 * n];
    // Even input 2n pairs with the mirrored odd input 1023 - 2n; with sn = -sin, the result is (a
    // + ib)(cos - i sin) formed from Hi products.
    const int32_t b = x[1023 - 2 * n];
    const int32_t cn = cosT[n];
    const int32_t sn = WrapNeg(sinT[n]);
    z[2 * n] = WrapSub(Hi(a, cn), Hi(b, sn));
    z[2 * n + 1] = WrapAdd(Hi(a, sn), Hi(b, cn));
  }
}

void PostTwiddle_c(const int32_t* z, int k, const int32_t* cosT, const int32_t* sinT, int32_t* x) {
  for (int n = 0; n < 512; ++n) {
    const int32_t re = WrapShl(z[2 * n], k), im = WrapShl(z[2 * n + 1], k);
    const int32_t cn = cosT[n], sn = sinT[n];
    x[2 * n] = WrapAdd(Hi(re, cn), Hi(im, sn));
    // After the shift by k, real parts go to even positions 2n and imaginary parts to the mirrored
    // odd positions 1023 - 2n, undoing the pre-twiddle's folding.
    x[1023 - 2 * n] = WrapSub(Hi(re, sn), Hi(im, cn));
  }
}

void OverlapAdd_c(const int32_t* cur, const int32_t* prev, const int32_t (*window)[512], int32_t* out) {
  for (int n = 0; n < 512; ++n) {
    out[n] = WrapAdd(WrapSub(Hi(cur[512 + n], window[0][n]), Hi(prev[511 - n], window[2][n])), 1024) >> 11;
    out[512 + n] =
        WrapAdd(WrapSub(WrapNeg(Hi(cur[1023 - n], window[1][n])), Hi(prev[n], window[3][n])), 1024) >> 11;
  }
}

int DspKernelSets(const DspKernels* out[4]) {
  int n = 0;
  out[n++] = &kPlain;
#if defined(__x86_64__)
  if (__builtin_cpu_supports("sse4.1")) out[n++] = &kSse41;
#endif
  return n;
}

const DspKernels& Kernels() {
  // The choice runs once, with the initialisation made thread-safe by the function-local static;
  // the last listed set is the SSE4.1 one when present.
  static const DspKernels* const chosen = [] {
    const DspKernels* sets[4];
    return sets[DspKernelSets(sets) - 1];
  }();
  return *chosen;
}

}  // namespace kest
