// CalcFFTD with SSE2: one complex double per register. Each butterfly
// computes the same products and sums as the plain routine (a - b as
// a + (-b), which is exact), so the results match it bit for bit.
#include <emmintrin.h>

#include "analysis/fft_x86.h"

namespace kest {

void CalcFFTD_sse2(double* data, int n) {
  const double* coefs = AnalysisFftCoefs(n);
  if (coefs == nullptr) return;
  for (int m = 1; m < n; m <<= 1) {
    const double* stage = coefs + 2 * (m - 1);
    for (int j = 0; j < m; ++j) {
      const __m128d c = _mm_set1_pd(stage[2 * j]);
      const __m128d s = _mm_set_pd(stage[2 * j + 1], -stage[2 * j + 1]);  // (-s, s)
      for (int p = j; p < n; p += 2 * m) {
        double* x1 = data + 2 * p;
        double* x2 = data + 2 * (p + m);
        const __m128d a = _mm_loadu_pd(x1);
        const __m128d b = _mm_loadu_pd(x2);
        // (c re - s im, c im + s re)
        const __m128d swapped = _mm_shuffle_pd(b, b, 1);
        const __m128d t = _mm_add_pd(_mm_mul_pd(b, c), _mm_mul_pd(swapped, s));
        _mm_storeu_pd(x2, _mm_sub_pd(a, t));
        _mm_storeu_pd(x1, _mm_add_pd(a, t));
      }
    }
  }
}

}  // namespace kest
