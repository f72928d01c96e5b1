// The lag sums (lag_corr.h) over a register width L (double_lanes_*.h):
// four registers of lags at a time (4 L::kLanes lags), then one register
// at a time, the rest the plain way. Every lag keeps its own sums in the
// order of i, so the results match the plain routine bit for bit. A
// header of templates for the files of every level (platform/isa_target.h).
#pragma once

#include "analysis/lag_corr.h"

namespace kest::simd {

inline constexpr int kLagSumsMaxWidth = 2048;  // wider bands take the plain routine

template <typename L>
void LagSums(const float* band, int width, int lags, double* sxy, double* sxx, double* syy) {
  if (width > kLagSumsMaxWidth) {
    LagSums_c(band, width, lags, sxy, sxx, syy);
    return;
  }
  constexpr int N = L::kLanes;
  const int terms = width - lags;
  alignas(64) double v[kLagSumsMaxWidth];   // the band in double precision
  alignas(64) double sq[kLagSumsMaxWidth];  // and its squares
  LagSumsPrepare(band, width, lags, v, sq, syy);

  int lag = 0;
  for (; lag + 4 * N <= lags; lag += 4 * N) {
    typename L::T xy0 = L::Zero(), xy1 = xy0, xy2 = xy0, xy3 = xy0;
    typename L::T xx0 = xy0, xx1 = xy0, xx2 = xy0, xx3 = xy0;
    for (int i = 0; i < terms; ++i) {
      const typename L::T y = L::Broadcast(v + i);
      const double* x = v + i + lag;
      const double* x2 = sq + i + lag;
      xy0 = L::Add(xy0, L::Mul(L::Load(x), y));
      xy1 = L::Add(xy1, L::Mul(L::Load(x + N), y));
      xy2 = L::Add(xy2, L::Mul(L::Load(x + 2 * N), y));
      xy3 = L::Add(xy3, L::Mul(L::Load(x + 3 * N), y));
      xx0 = L::Add(xx0, L::Load(x2));
      xx1 = L::Add(xx1, L::Load(x2 + N));
      xx2 = L::Add(xx2, L::Load(x2 + 2 * N));
      xx3 = L::Add(xx3, L::Load(x2 + 3 * N));
    }
    L::Store(sxy + lag, xy0);
    L::Store(sxy + lag + N, xy1);
    L::Store(sxy + lag + 2 * N, xy2);
    L::Store(sxy + lag + 3 * N, xy3);
    L::Store(sxx + lag, xx0);
    L::Store(sxx + lag + N, xx1);
    L::Store(sxx + lag + 2 * N, xx2);
    L::Store(sxx + lag + 3 * N, xx3);
  }
  for (; lag + N <= lags; lag += N) {
    typename L::T xy = L::Zero(), xx = xy;
    for (int i = 0; i < terms; ++i) {
      xy = L::Add(xy, L::Mul(L::Load(v + i + lag), L::Broadcast(v + i)));
      xx = L::Add(xx, L::Load(sq + i + lag));
    }
    L::Store(sxy + lag, xy);
    L::Store(sxx + lag, xx);
  }
  LagSumsRest(v, sq, terms, lag, lags, sxy, sxx);
}

}  // namespace kest::simd
