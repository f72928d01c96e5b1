// The lag sums with SSE2: eight lags at a time, two per register, so every
// lag keeps its own sums in the order of i and the results match the plain
// routine bit for bit.
#if defined(__x86_64__)
#include <emmintrin.h>

#include "analysis/lag_corr.h"

namespace kest {

namespace {
constexpr int kMaxWidth = 2048;  // wider bands take the plain routine
}  // namespace

void LagSums_sse2(const float* band, int width, int lags, double* sxy, double* sxx, double* syy) {
  if (width > kMaxWidth) {
    LagSums_c(band, width, lags, sxy, sxx, syy);
    return;
  }
  const int terms = width - lags;
  alignas(16) double v[kMaxWidth];   // the band in double precision
  alignas(16) double sq[kMaxWidth];  // and its squares
  LagSumsPrepare(band, width, lags, v, sq, syy);

  int lag = 0;
  for (; lag + 8 <= lags; lag += 8) {
    __m128d xy0 = _mm_setzero_pd(), xy1 = xy0, xy2 = xy0, xy3 = xy0;
    __m128d xx0 = xy0, xx1 = xy0, xx2 = xy0, xx3 = xy0;
    for (int i = 0; i < terms; ++i) {
      const __m128d y = _mm_set1_pd(v[i]);
      const double* x = v + i + lag;
      const double* x2 = sq + i + lag;
      xy0 = _mm_add_pd(xy0, _mm_mul_pd(_mm_loadu_pd(x), y));
      xy1 = _mm_add_pd(xy1, _mm_mul_pd(_mm_loadu_pd(x + 2), y));
      xy2 = _mm_add_pd(xy2, _mm_mul_pd(_mm_loadu_pd(x + 4), y));
      xy3 = _mm_add_pd(xy3, _mm_mul_pd(_mm_loadu_pd(x + 6), y));
      xx0 = _mm_add_pd(xx0, _mm_loadu_pd(x2));
      xx1 = _mm_add_pd(xx1, _mm_loadu_pd(x2 + 2));
      xx2 = _mm_add_pd(xx2, _mm_loadu_pd(x2 + 4));
      xx3 = _mm_add_pd(xx3, _mm_loadu_pd(x2 + 6));
    }
    _mm_storeu_pd(sxy + lag, xy0);
    _mm_storeu_pd(sxy + lag + 2, xy1);
    _mm_storeu_pd(sxy + lag + 4, xy2);
    _mm_storeu_pd(sxy + lag + 6, xy3);
    _mm_storeu_pd(sxx + lag, xx0);
    _mm_storeu_pd(sxx + lag + 2, xx1);
    _mm_storeu_pd(sxx + lag + 4, xx2);
    _mm_storeu_pd(sxx + lag + 6, xx3);
  }
  LagSumsRest(v, sq, terms, lag, lags, sxy, sxx);
}

}  // namespace kest
#endif
