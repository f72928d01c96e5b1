// SSE4.1 form of the FFT stage: two butterflies per step for stages whose
// half-length is at least 2, the plain form for the last stage.
#if defined(__x86_64__)
#include <smmintrin.h>

#include "decoder/fft_stage.h"

namespace kest {

namespace {

// Upper 32 bits of the signed products of lanes 0 and 2, left in lanes 0
// and 2.
__attribute__((target("sse4.1"))) inline __m128i HiEven(__m128i a, __m128i b) {
  return _mm_srli_epi64(_mm_mul_epi32(a, b), 32);
}

__attribute__((target("sse4.1"))) inline __m128i PeakTerms(__m128i v) {
  return _mm_xor_si128(v, _mm_srai_epi32(v, 31));
}

}  // namespace

__attribute__((target("sse4.1"))) int32_t FftStage_sse41(int32_t* z, int h, int k, const int32_t* cosRow,
                                                          const int32_t* sinRow) {
  if (h < 2) return FftStage_c(z, h, k, cosRow, sinRow);
  const __m128i shift = _mm_cvtsi32_si128(k);
  const __m128i lowLanes = _mm_set_epi32(0, -1, 0, -1);
  __m128i peak = _mm_set1_epi32(16384);
  for (int g = 0; g < 512; g += 2 * h) {
    int32_t* u = z + 2 * g;
    int32_t* v = z + 2 * (g + h);
    for (int j = 0; j < h; j += 2) {
      // [re j, im j, re j+1, im j+1]
      const __m128i U = _mm_srai_epi32(_mm_sll_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + 2 * j)), shift), 1);
      const __m128i V = _mm_srai_epi32(_mm_sll_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 2 * j)), shift), 1);
      const __m128i c2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cosRow + j));
      const __m128i s2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sinRow + j));
      const __m128i C = _mm_unpacklo_epi32(c2, c2);                                   // [c j, c j, c j+1, c j+1]
      const __m128i M = _mm_sub_epi32(_mm_setzero_si128(), _mm_unpacklo_epi32(s2, s2));  // -sin
      const __m128i A = _mm_srai_epi32(_mm_add_epi32(U, V), 1);
      const __m128i D = _mm_sub_epi32(U, V);                         // [dr, di, ...]
      const __m128i Ds = _mm_shuffle_epi32(D, _MM_SHUFFLE(2, 3, 0, 1));  // [di, dr, ...]
      const __m128i re = _mm_sub_epi32(HiEven(D, C), HiEven(Ds, M));
      const __m128i im = _mm_add_epi32(HiEven(D, M), HiEven(Ds, C));
      const __m128i B = _mm_or_si128(_mm_and_si128(re, lowLanes), _mm_slli_epi64(im, 32));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + 2 * j), A);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v + 2 * j), B);
      peak = _mm_max_epi32(peak, _mm_max_epi32(PeakTerms(A), PeakTerms(B)));
    }
  }
  peak = _mm_max_epi32(peak, _mm_shuffle_epi32(peak, _MM_SHUFFLE(1, 0, 3, 2)));
  peak = _mm_max_epi32(peak, _mm_shuffle_epi32(peak, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(peak);
}

}  // namespace kest
#endif
