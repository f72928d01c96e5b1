// AVX-512 forms of the FFT stage, the QMF sums and the QMF bank's DCT-IV
// pair (see dsp_kernels.h); each gives exactly the plain form's values. The
// DCT-IV sums follow the AVX2 forms' reasoning: every term floor(p / 2^16)
// is added as p with its low 16 bits cleared, modulo 2^64, which keeps what
// the rounding that follows reads.
#if defined(__x86_64__)
// The compiler's own AVX-512 headers (GCC 12) build their "undefined"
// vectors from a self-initialised variable, which these checks report at
// every intrinsic that uses one; nothing of this file is uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "decoder/dsp_kernels.h"
#include "decoder/wrap_int.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX512)

namespace kest {

namespace {

inline __m512i Load16(const int32_t* p) { return _mm512_loadu_si512(p); }
inline void Store16(int32_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

// Upper 32 bits of the signed products of the even lanes, left in the even
// lanes; of all sixteen lanes.
inline __m512i HiEven16(__m512i a, __m512i b) { return _mm512_srli_epi64(_mm512_mul_epi32(a, b), 32); }
inline __m512i Hi16(__m512i a, __m512i b) {
  const __m512i odd = _mm512_mul_epi32(_mm512_srli_epi64(a, 32), _mm512_srli_epi64(b, 32));
  return _mm512_mask_blend_epi32(0xAAAA, HiEven16(a, b), odd);
}
inline __m512i PeakTerms16(__m512i v) { return _mm512_xor_si512(v, _mm512_srai_epi32(v, 31)); }
inline __m512i Floor16(__m512i p) { return _mm512_and_si512(p, _mm512_set1_epi64(~int64_t{0xFFFF})); }

// The eight 64-bit lanes of a added up modulo 2^64 (the compiler's own
// reduction adds them as signed scalars, which must not overflow).
inline int64_t Sum8(__m512i a) {
  const __m256i h = _mm256_add_epi64(_mm512_castsi512_si256(a), _mm512_extracti64x4_epi64(a, 1));
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  return _mm_cvtsi128_si64(_mm_add_epi64(s, _mm_unpackhi_epi64(s, s)));
}

// Eight butterflies: U and V hold [re, im] of eight upper and eight lower
// inputs, C and M the twiddles' cos and -sin for each (twice).
inline void Butterflies16(__m512i U, __m512i V, __m512i C, __m512i M, __m128i shift, __m512i* A,
                                      __m512i* B) {
  U = _mm512_srai_epi32(_mm512_sll_epi32(U, shift), 1);
  V = _mm512_srai_epi32(_mm512_sll_epi32(V, shift), 1);
  *A = _mm512_srai_epi32(_mm512_add_epi32(U, V), 1);
  const __m512i D = _mm512_sub_epi32(U, V);                                             // [dr, di, ...]
  const __m512i Ds = _mm512_shuffle_epi32(D, static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(2, 3, 0, 1)));  // [di, dr, ...]
  const __m512i re = _mm512_sub_epi32(HiEven16(D, C), HiEven16(Ds, M));
  const __m512i im = _mm512_add_epi32(HiEven16(D, M), HiEven16(Ds, C));
  *B = _mm512_mask_blend_epi32(0xAAAA, re, _mm512_slli_epi64(im, 32));
}

}  // namespace

// Eight butterflies a step where a group holds at least eight; the shorter
// stages go through the AVX2 form.
int32_t FftStage_avx512(int32_t* z, int h, int k, const int32_t* cosRow, const int32_t* sinRow) {
  if (h < 8) return FftStage_avx2(z, h, k, cosRow, sinRow);
  const __m128i shift = _mm_cvtsi32_si128(k);
  // Each twiddle twice: [c j, c j, c j+1, c j+1, ...].
  const __m512i twice = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  __m512i peak = _mm512_set1_epi32(16384);
  for (int g = 0; g < 512; g += 2 * h) {
    int32_t* u = z + 2 * g;
    int32_t* v = z + 2 * (g + h);
    for (int j = 0; j < h; j += 8) {
      const __m512i c8 = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cosRow + j)));
      const __m512i s8 = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sinRow + j)));
      const __m512i C = _mm512_permutexvar_epi32(twice, c8);
      const __m512i M = _mm512_sub_epi32(_mm512_setzero_si512(), _mm512_permutexvar_epi32(twice, s8));
      __m512i A, B;
      Butterflies16(Load16(u + 2 * j), Load16(v + 2 * j), C, M, shift, &A, &B);
      Store16(u + 2 * j, A);
      Store16(v + 2 * j, B);
      peak = _mm512_max_epi32(peak, _mm512_max_epi32(PeakTerms16(A), PeakTerms16(B)));
    }
  }
  return _mm512_reduce_max_epi32(peak);
}

// Sixteen sub-bands per step.
void QmfAnalysisSums_avx512(int32_t* const* rows, const int32_t* P, int32_t* work) {
  for (int k = 0; k < 32; k += 16) {
    __m512i even = _mm512_setzero_si512();
    __m512i odd = _mm512_setzero_si512();
    for (int r = 0; r < 10; r += 2) {
      even = _mm512_add_epi32(even, Hi16(Load16(rows[r] + k), Load16(P + 32 * r + k)));
      odd = _mm512_add_epi32(odd, Hi16(Load16(rows[r + 1] + k), Load16(P + 32 * (r + 1) + k)));
    }
    Store16(work + k, even);
    Store16(work + 32 + k, odd);
  }
}

void QmfSynthesisSums_avx512(int32_t* const* rows, const int32_t* P, int32_t* out) {
  const __m512i round = _mm512_set1_epi32(4096);
  for (int k = 0; k < 32; k += 16) {
    __m512i s = _mm512_setzero_si512();
    for (int r = 0; r < 10; ++r) s = _mm512_add_epi32(s, Hi16(Load16(rows[r] + k + 32 * (r & 1)), Load16(P + 32 * r + k)));
    Store16(out + k, _mm512_srai_epi32(_mm512_add_epi32(s, round), 13));
  }
}

void QmfDct_avx512(const int32_t* x, int32_t* out) {
  const QmfCosines& t = GetQmfCosines();
  // xa[j]: x[8j .. 8j + 7]; xb[j]: x[31 - 8j], x[30 - 8j], ...; widened.
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  __m512i xa[2], xb[2];
  int64_t dc = 0;
  for (int j = 0; j < 2; ++j) {
    xa[j] = _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 8 * j)));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 24 - 8 * j));
    xb[j] = _mm512_cvtepi32_epi64(_mm256_permutevar8x32_epi32(hi, reverse));
  }
  for (int m = 0; m < 16; ++m) dc += static_cast<int64_t>(x[m]) + x[31 - m];
  out[0] = Low32(dc);
  for (int k = 1; k < 32; ++k) {
    const int64_t* c = t.c64[k];
    __m512i acc = _mm512_setzero_si512();
    for (int j = 0; j < 2; ++j) {
      const __m512i cj = _mm512_loadu_si512(c + 8 * j);
      const __m512i pa = _mm512_mul_epi32(xa[j], cj), pb = _mm512_mul_epi32(xb[j], cj);
      acc = _mm512_add_epi64(acc, Floor16((k & 1) ? _mm512_sub_epi64(pa, pb) : _mm512_add_epi64(pa, pb)));
    }
    out[k] = RoundFrac15(Sum8(acc) >> 16);
  }
}

void QmfIdct_avx512(const int32_t* in, int32_t* y) {
  const QmfCosines& t = GetQmfCosines();
  __m512i even[2], odd[2];
  for (int j = 0; j < 2; ++j) even[j] = odd[j] = _mm512_setzero_si512();
  for (int k = 2; k < 32; k += 2) {
    const __m512i v = _mm512_set1_epi32(in[k]);
    for (int j = 0; j < 2; ++j)
      even[j] = _mm512_add_epi64(even[j], Floor16(_mm512_mul_epi32(v, _mm512_loadu_si512(t.c64[k] + 8 * j))));
  }
  for (int k = 1; k < 32; k += 2) {
    const __m512i v = _mm512_set1_epi32(in[k]);
    for (int j = 0; j < 2; ++j)
      odd[j] = _mm512_add_epi64(odd[j], Floor16(_mm512_mul_epi32(v, _mm512_loadu_si512(t.c64[k] + 8 * j))));
  }
  alignas(64) int64_t e[16], o[16];
  for (int j = 0; j < 2; ++j) {
    _mm512_store_si512(e + 8 * j, even[j]);
    _mm512_store_si512(o + 8 * j, odd[j]);
  }
  for (int m = 0; m < 16; ++m) {
    const int64_t E = e[m] >> 16, O = o[m] >> 16;
    y[m] = WrapAdd(in[0], RoundFrac15(2 * (E + O)));
    y[31 - m] = WrapAdd(in[0], RoundFrac15(2 * (E - O)));
  }
}

}  // namespace kest
KEST_ISA_END
#endif
