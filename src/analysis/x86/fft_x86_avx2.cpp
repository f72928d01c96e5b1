// CalcFFTD with AVX2: from the second stage on, two neighbouring butterflies
// of a block per register. Each butterfly computes the same products and sums
// as the plain routine (a - b as a + (-b), which is exact), so the results
// match it bit for bit.
#if defined(__x86_64__)
#include <immintrin.h>

#include "analysis/fft_x86.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX2)

namespace kest {

void CalcFFTD_avx2(double* data, int n) {
  const double* coefs = AnalysisFftCoefs(n);
  if (coefs == nullptr) return;
  if (n < 4) {
    CalcFFTD_sse2(data, n);
    return;
  }
  // First stage: one butterfly of neighbours per 128-bit register.
  {
    const __m128d c = _mm_set1_pd(coefs[0]);
    const __m128d s = _mm_set_pd(coefs[1], -coefs[1]);  // (-s, s)
    for (int p = 0; p < n; p += 2) {
      double* x1 = data + 2 * p;
      const __m128d a = _mm_loadu_pd(x1);
      const __m128d b = _mm_loadu_pd(x1 + 2);
      const __m128d t = _mm_add_pd(_mm_mul_pd(b, c), _mm_mul_pd(_mm_shuffle_pd(b, b, 1), s));
      _mm_storeu_pd(x1 + 2, _mm_sub_pd(a, t));
      _mm_storeu_pd(x1, _mm_add_pd(a, t));
    }
  }
  const __m256d negateRe = _mm256_set_pd(0.0, -0.0, 0.0, -0.0);
  for (int m = 2; m < n; m <<= 1) {
    const double* stage = coefs + 2 * (m - 1);
    for (int base = 0; base < n; base += 2 * m) {
      for (int j = 0; j < m; j += 2) {
        const __m256d w = _mm256_loadu_pd(stage + 2 * j);                 // c0 s0 c1 s1
        const __m256d c = _mm256_movedup_pd(w);                           // c0 c0 c1 c1
        const __m256d s = _mm256_xor_pd(_mm256_permute_pd(w, 0xF), negateRe);  // -s0 s0 -s1 s1
        double* x1 = data + 2 * (base + j);
        double* x2 = x1 + 2 * m;
        const __m256d a = _mm256_loadu_pd(x1);
        const __m256d b = _mm256_loadu_pd(x2);
        // (c re - s im, c im + s re) for each of the two
        const __m256d t = _mm256_add_pd(_mm256_mul_pd(b, c), _mm256_mul_pd(_mm256_permute_pd(b, 0x5), s));
        _mm256_storeu_pd(x2, _mm256_sub_pd(a, t));
        _mm256_storeu_pd(x1, _mm256_add_pd(a, t));
      }
    }
  }
}

}  // namespace kest
KEST_ISA_END
#endif
