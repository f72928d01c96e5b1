// The lag sums with AVX2: sixteen lags at a time, four per register, so every
// lag keeps its own sums in the order of i and the results match the plain
// routine bit for bit.
#if defined(__x86_64__)
#include <immintrin.h>

#include "analysis/lag_corr.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX2)

namespace kest {

namespace {
constexpr int kMaxWidth = 2048;  // wider bands take the plain routine
}  // namespace

void LagSums_avx2(const float* band, int width, int lags, double* sxy, double* sxx, double* syy) {
  if (width > kMaxWidth) {
    LagSums_c(band, width, lags, sxy, sxx, syy);
    return;
  }
  const int terms = width - lags;
  alignas(32) double v[kMaxWidth];   // the band in double precision
  alignas(32) double sq[kMaxWidth];  // and its squares
  LagSumsPrepare(band, width, lags, v, sq, syy);

  int lag = 0;
  for (; lag + 16 <= lags; lag += 16) {
    __m256d xy0 = _mm256_setzero_pd(), xy1 = xy0, xy2 = xy0, xy3 = xy0;
    __m256d xx0 = xy0, xx1 = xy0, xx2 = xy0, xx3 = xy0;
    for (int i = 0; i < terms; ++i) {
      const __m256d y = _mm256_broadcast_sd(v + i);
      const double* x = v + i + lag;
      const double* x2 = sq + i + lag;
      xy0 = _mm256_add_pd(xy0, _mm256_mul_pd(_mm256_loadu_pd(x), y));
      xy1 = _mm256_add_pd(xy1, _mm256_mul_pd(_mm256_loadu_pd(x + 4), y));
      xy2 = _mm256_add_pd(xy2, _mm256_mul_pd(_mm256_loadu_pd(x + 8), y));
      xy3 = _mm256_add_pd(xy3, _mm256_mul_pd(_mm256_loadu_pd(x + 12), y));
      xx0 = _mm256_add_pd(xx0, _mm256_loadu_pd(x2));
      xx1 = _mm256_add_pd(xx1, _mm256_loadu_pd(x2 + 4));
      xx2 = _mm256_add_pd(xx2, _mm256_loadu_pd(x2 + 8));
      xx3 = _mm256_add_pd(xx3, _mm256_loadu_pd(x2 + 12));
    }
    _mm256_storeu_pd(sxy + lag, xy0);
    _mm256_storeu_pd(sxy + lag + 4, xy1);
    _mm256_storeu_pd(sxy + lag + 8, xy2);
    _mm256_storeu_pd(sxy + lag + 12, xy3);
    _mm256_storeu_pd(sxx + lag, xx0);
    _mm256_storeu_pd(sxx + lag + 4, xx1);
    _mm256_storeu_pd(sxx + lag + 8, xx2);
    _mm256_storeu_pd(sxx + lag + 12, xx3);
  }
  for (; lag + 4 <= lags; lag += 4) {
    __m256d xy = _mm256_setzero_pd(), xx = xy;
    for (int i = 0; i < terms; ++i) {
      xy = _mm256_add_pd(xy, _mm256_mul_pd(_mm256_loadu_pd(v + i + lag), _mm256_broadcast_sd(v + i)));
      xx = _mm256_add_pd(xx, _mm256_loadu_pd(sq + i + lag));
    }
    _mm256_storeu_pd(sxy + lag, xy);
    _mm256_storeu_pd(sxx + lag, xx);
  }
  LagSumsRest(v, sq, terms, lag, lags, sxy, sxx);
}

}  // namespace kest
KEST_ISA_END
#endif
