// The radix-2 butterflies of the analysis FFT (CalcFFTD, double_fft.h) over
// a register width (double_lanes_*.h): L::kComplex neighbouring butterflies
// of a block per register, and the stages shorter than that with Narrow
// (one butterfly per register). Each butterfly computes the same products
// and sums as the plain routine (a - b as a + (-b), which is exact), so the
// results match it bit for bit; only the order in which independent
// butterflies run differs. A header of templates for the files of every
// level (platform/isa_target.h).
#pragma once

#include "analysis/double_fft.h"

namespace kest::simd {

// One stage of span m, m a multiple of L::kComplex.
template <typename L>
inline void CalcFftdStage(double* data, int n, int m, const double* stage) {
  for (int j = 0; j < m; j += L::kComplex) {
    typename L::T c, s;
    L::Twiddles(stage + 2 * j, &c, &s);
    for (int base = 0; base < n; base += 2 * m) {
      double* x1 = data + 2 * (base + j);
      double* x2 = x1 + 2 * m;
      const typename L::T a = L::Load(x1);
      const typename L::T b = L::Load(x2);
      // (c re - s im, c im + s re) of every value
      const typename L::T t = L::Add(L::Mul(b, c), L::Mul(L::SwapReIm(b), s));
      L::Store(x2, L::Sub(a, t));
      L::Store(x1, L::Add(a, t));
    }
  }
}

template <typename L, typename Narrow>
void CalcFftd(double* data, int n) {
  const double* coefs = AnalysisFftCoefs(n);
  if (coefs == nullptr) return;
  for (int m = 1; m < n; m <<= 1) {
    const double* stage = coefs + 2 * (m - 1);
    if (m >= L::kComplex)
      CalcFftdStage<L>(data, n, m, stage);
    else
      CalcFftdStage<Narrow>(data, n, m, stage);
  }
}

}  // namespace kest::simd
