// simp_furie's butterfly stages with AVX2: four butterflies per register,
// with the twiddles its recurrence made taken from a table. Each butterfly
// computes the same float operations as the plain routine, on the same
// values: s = a + b, t = (s - b) - b, then (t.re w.re - t.im w.im,
// t.re w.im + t.im w.re), the last sum's terms added in the other order,
// which is exact. So the results match it bit for bit.
#if defined(__x86_64__)
#include <immintrin.h>

#include "dsp/fft.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX2)

namespace kest {
namespace {

// The butterflies of four (a, b) pairs, interleaved (re, im) values; wr and
// wi hold each twiddle's parts twice in a row.
inline void Butterflies(__m256& a, __m256& b, __m256 wr, __m256 wi) {
  const __m256 s = _mm256_add_ps(a, b);
  const __m256 t = _mm256_sub_ps(_mm256_sub_ps(s, b), b);
  const __m256 p = _mm256_mul_ps(t, wr);                                    // t.re wr, t.im wr
  const __m256 q = _mm256_mul_ps(_mm256_permute_ps(t, 0xB1), wi);           // t.im wi, t.re wi
  a = s;
  b = _mm256_addsub_ps(p, q);
}

inline __m256 Load(const complex_t* x) { return _mm256_loadu_ps(&x->re); }
inline void Store(complex_t* x, __m256 v) { _mm256_storeu_ps(&x->re, v); }

}  // namespace

void SimpFurieStages_avx2(complex_t* x, int n, const float* re, const float* im) {
  const unsigned count = 1u << n;
  // Half-sizes down to 4: four neighbouring j of a block per register.
  for (unsigned h = count >> 1; h >= 4; h >>= 1) {
    for (unsigned base = 0; base < count; base += 2 * h) {
      for (unsigned j = 0; j < h; j += 4) {
        __m256 a = Load(x + base + j);
        __m256 b = Load(x + base + j + h);
        Butterflies(a, b, _mm256_loadu_ps(re + 2 * (h + j)), _mm256_loadu_ps(im + 2 * (h + j)));
        Store(x + base + j, a);
        Store(x + base + j + h, b);
      }
    }
  }
  // Half-size 2: blocks of four values (a0 a1 b0 b1), two blocks per pass.
  {
    const __m256 wr = _mm256_loadu_ps(re + 4);  // twiddles 0 and 1, then again
    const __m256 wi = _mm256_loadu_ps(im + 4);
    const __m256 wr2 = _mm256_permute2f128_ps(wr, wr, 0x00);
    const __m256 wi2 = _mm256_permute2f128_ps(wi, wi, 0x00);
    for (unsigned base = 0; base < count; base += 8) {
      const __m256 x0 = Load(x + base);
      const __m256 x1 = Load(x + base + 4);
      __m256 a = _mm256_permute2f128_ps(x0, x1, 0x20);
      __m256 b = _mm256_permute2f128_ps(x0, x1, 0x31);
      Butterflies(a, b, wr2, wi2);
      Store(x + base, _mm256_permute2f128_ps(a, b, 0x20));
      Store(x + base + 4, _mm256_permute2f128_ps(a, b, 0x31));
    }
  }
  // Half-size 1: neighbours (a b), four pairs per pass.
  {
    const __m256 wr = _mm256_set1_ps(re[2]);
    const __m256 wi = _mm256_set1_ps(im[2]);
    for (unsigned base = 0; base < count; base += 8) {
      const __m256d x0 = _mm256_castps_pd(Load(x + base));      // a0 b0 a1 b1
      const __m256d x1 = _mm256_castps_pd(Load(x + base + 4));  // a2 b2 a3 b3
      __m256 a = _mm256_castpd_ps(_mm256_unpacklo_pd(x0, x1));  // a0 a2 a1 a3
      __m256 b = _mm256_castpd_ps(_mm256_unpackhi_pd(x0, x1));  // b0 b2 b1 b3
      Butterflies(a, b, wr, wi);
      const __m256d s = _mm256_castps_pd(a);
      const __m256d t = _mm256_castps_pd(b);
      Store(x + base, _mm256_castpd_ps(_mm256_unpacklo_pd(s, t)));
      Store(x + base + 4, _mm256_castpd_ps(_mm256_unpackhi_pd(s, t)));
    }
  }
}

}  // namespace kest
KEST_ISA_END
#endif
