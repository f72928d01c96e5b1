// AVX2 forms of the QMF bank's DCT-IV pair (see dsp_kernels.h); each gives
// exactly the plain form's values.
//
// Every term floor(p / 2^16) of a sum is added as p with its low 16 bits
// cleared, the sum taken modulo 2^64 and shifted down by 16 at the end. That
// gives the sum of the terms modulo 2^48, and the rounding that follows
// keeps only the low 32 bits of (2 sum + 2^14) >> 15, which depend on the
// sum modulo 2^46 alone: the result is the plain form's.
#if defined(__x86_64__)
#include <immintrin.h>

#include "decoder/dsp_kernels.h"
#include "decoder/wrap_int.h"

#define KEST_AVX2 __attribute__((target("avx2")))

namespace kest {

namespace {

KEST_AVX2 inline __m256i Floor16(__m256i p) { return _mm256_and_si256(p, _mm256_set1_epi64x(~int64_t{0xFFFF})); }

// The four 64-bit lanes of a added up.
KEST_AVX2 inline int64_t Sum4(__m256i a) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  return _mm_cvtsi128_si64(_mm_add_epi64(s, _mm_unpackhi_epi64(s, s)));
}

// The sum of the terms, from their sum with the low 16 bits cleared.
inline int64_t TermSum(int64_t cleared) { return cleared >> 16; }

}  // namespace

KEST_AVX2 void QmfDct_avx2(const int32_t* x, int32_t* out) {
  const QmfCosines& t = GetQmfCosines();
  // xa[j]: x[4j .. 4j + 3]; xb[j]: x[31 - 4j], x[30 - 4j], ...; widened.
  __m256i xa[4], xb[4];
  int64_t dc = 0;
  for (int j = 0; j < 4; ++j) {
    xa[j] = _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 4 * j)));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 28 - 4 * j));
    xb[j] = _mm256_cvtepi32_epi64(_mm_shuffle_epi32(hi, _MM_SHUFFLE(0, 1, 2, 3)));
  }
  for (int m = 0; m < 16; ++m) dc += static_cast<int64_t>(x[m]) + x[31 - m];
  out[0] = Low32(dc);
  for (int k = 1; k < 32; ++k) {
    const int64_t* c = t.c64[k];
    __m256i acc = _mm256_setzero_si256();
    for (int j = 0; j < 4; ++j) {
      const __m256i cj = _mm256_load_si256(reinterpret_cast<const __m256i*>(c + 4 * j));
      const __m256i pa = _mm256_mul_epi32(xa[j], cj), pb = _mm256_mul_epi32(xb[j], cj);
      acc = _mm256_add_epi64(acc, Floor16((k & 1) ? _mm256_sub_epi64(pa, pb) : _mm256_add_epi64(pa, pb)));
    }
    out[k] = RoundFrac15(TermSum(Sum4(acc)));
  }
}

KEST_AVX2 void QmfIdct_avx2(const int32_t* in, int32_t* y) {
  const QmfCosines& t = GetQmfCosines();
  __m256i even[4], odd[4];
  for (int j = 0; j < 4; ++j) even[j] = odd[j] = _mm256_setzero_si256();
  for (int k = 2; k < 32; k += 2) {
    const __m256i v = _mm256_set1_epi32(in[k]);
    for (int j = 0; j < 4; ++j) {
      const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.c64[k] + 4 * j));
      even[j] = _mm256_add_epi64(even[j], Floor16(_mm256_mul_epi32(v, c)));
    }
  }
  for (int k = 1; k < 32; k += 2) {
    const __m256i v = _mm256_set1_epi32(in[k]);
    for (int j = 0; j < 4; ++j) {
      const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.c64[k] + 4 * j));
      odd[j] = _mm256_add_epi64(odd[j], Floor16(_mm256_mul_epi32(v, c)));
    }
  }
  alignas(32) int64_t e[16], o[16];
  for (int j = 0; j < 4; ++j) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(e + 4 * j), even[j]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(o + 4 * j), odd[j]);
  }
  for (int m = 0; m < 16; ++m) {
    const int64_t E = TermSum(e[m]), O = TermSum(o[m]);
    y[m] = WrapAdd(in[0], RoundFrac15(2 * (E + O)));
    y[31 - m] = WrapAdd(in[0], RoundFrac15(2 * (E - O)));
  }
}

}  // namespace kest
#endif
