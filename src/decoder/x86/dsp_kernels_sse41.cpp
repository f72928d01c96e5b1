// SSE4.1 forms of the signal path's inner loops (see dsp_kernels.h); each
// gives exactly the plain form's values.
#if defined(__x86_64__)
#include <smmintrin.h>

#include "decoder/dsp_kernels.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_SSE41)

namespace kest {

namespace {

// Upper 32 bits of the signed products of lanes 0 and 2, left in lanes 0
// and 2.
inline __m128i HiEven(__m128i a, __m128i b) { return _mm_srli_epi64(_mm_mul_epi32(a, b), 32); }

// Upper 32 bits of the signed products of all four lanes.
inline __m128i Hi4(__m128i a, __m128i b) {
  const __m128i even = HiEven(a, b);
  const __m128i odd = _mm_mul_epi32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_blend_epi16(even, odd, 0xCC);
}

inline __m128i Load(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

inline __m128i PeakTerms(__m128i v) { return _mm_xor_si128(v, _mm_srai_epi32(v, 31)); }

}  // namespace

// Two butterflies: U and V hold [re, im] of two upper and two lower inputs,
// C and M the twiddles' cos and -sin for each; A and B get the outputs.
inline void Butterflies(__m128i U, __m128i V, __m128i C, __m128i M, __m128i shift, __m128i* A,
                                   __m128i* B) {
  U = _mm_srai_epi32(_mm_sll_epi32(U, shift), 1);
  V = _mm_srai_epi32(_mm_sll_epi32(V, shift), 1);
  *A = _mm_srai_epi32(_mm_add_epi32(U, V), 1);
  const __m128i D = _mm_sub_epi32(U, V);                             // [dr, di, ...]
  const __m128i Ds = _mm_shuffle_epi32(D, _MM_SHUFFLE(2, 3, 0, 1));  // [di, dr, ...]
  const __m128i re = _mm_sub_epi32(HiEven(D, C), HiEven(Ds, M));
  const __m128i im = _mm_add_epi32(HiEven(D, M), HiEven(Ds, C));
  *B = _mm_blend_epi16(re, _mm_slli_epi64(im, 32), 0xCC);
}

// Two butterflies per step.
int32_t FftStage_sse41(int32_t* z, int h, int k, const int32_t* cosRow, const int32_t* sinRow) {
  const __m128i shift = _mm_cvtsi32_si128(k);
  __m128i peak = _mm_set1_epi32(16384);
  __m128i A, B;
  if (h == 1) {
    // Pairs of neighbours, one twiddle: two groups per step.
    const __m128i C = _mm_set1_epi32(cosRow[0]);
    const __m128i M = _mm_sub_epi32(_mm_setzero_si128(), _mm_set1_epi32(sinRow[0]));
    for (int g = 0; g < 512; g += 4) {
      const __m128i X0 = Load(z + 2 * g), X1 = Load(z + 2 * g + 4);  // [u re, u im, v re, v im]
      Butterflies(_mm_unpacklo_epi64(X0, X1), _mm_unpackhi_epi64(X0, X1), C, M, shift, &A, &B);
      Store(z + 2 * g, _mm_unpacklo_epi64(A, B));
      Store(z + 2 * g + 4, _mm_unpackhi_epi64(A, B));
      peak = _mm_max_epi32(peak, _mm_max_epi32(PeakTerms(A), PeakTerms(B)));
    }
  } else {
    for (int g = 0; g < 512; g += 2 * h) {
      int32_t* u = z + 2 * g;
      int32_t* v = z + 2 * (g + h);
      for (int j = 0; j < h; j += 2) {
        // [re j, im j, re j+1, im j+1]
        const __m128i c2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cosRow + j));
        const __m128i s2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sinRow + j));
        const __m128i C = _mm_unpacklo_epi32(c2, c2);  // [c j, c j, c j+1, c j+1]
        const __m128i M = _mm_sub_epi32(_mm_setzero_si128(), _mm_unpacklo_epi32(s2, s2));  // -sin
        Butterflies(Load(u + 2 * j), Load(v + 2 * j), C, M, shift, &A, &B);
        Store(u + 2 * j, A);
        Store(v + 2 * j, B);
        peak = _mm_max_epi32(peak, _mm_max_epi32(PeakTerms(A), PeakTerms(B)));
      }
    }
  }
  peak = _mm_max_epi32(peak, _mm_shuffle_epi32(peak, _MM_SHUFFLE(1, 0, 3, 2)));
  peak = _mm_max_epi32(peak, _mm_shuffle_epi32(peak, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(peak);
}

// Four sub-bands per step.
void QmfAnalysisSums_sse41(int32_t* const* rows, const int32_t* P, int32_t* work) {
  for (int k = 0; k < 32; k += 4) {
    __m128i even = _mm_setzero_si128();
    __m128i odd = _mm_setzero_si128();
    for (int r = 0; r < 10; r += 2) {
      even = _mm_add_epi32(even, Hi4(Load(rows[r] + k), Load(P + 32 * r + k)));
      odd = _mm_add_epi32(odd, Hi4(Load(rows[r + 1] + k), Load(P + 32 * (r + 1) + k)));
    }
    Store(work + k, even);
    Store(work + 32 + k, odd);
  }
}

void QmfSynthesisSums_sse41(int32_t* const* rows, const int32_t* P, int32_t* out) {
  const __m128i round = _mm_set1_epi32(4096);
  for (int k = 0; k < 32; k += 4) {
    __m128i s = _mm_setzero_si128();
    for (int r = 0; r < 10; ++r) s = _mm_add_epi32(s, Hi4(Load(rows[r] + k + 32 * (r & 1)), Load(P + 32 * r + k)));
    Store(out + k, _mm_srai_epi32(_mm_add_epi32(s, round), 13));
  }
}

namespace {

// Lanes 0, 2 of a and 0, 2 of b: the even entries of eight consecutive words.
inline __m128i Evens(__m128i a, __m128i b) {
  return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}
inline __m128i Odds(__m128i a, __m128i b) {
  return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}
inline __m128i Reverse(__m128i a) { return _mm_shuffle_epi32(a, _MM_SHUFFLE(0, 1, 2, 3)); }
inline __m128i Neg(__m128i a) { return _mm_sub_epi32(_mm_setzero_si128(), a); }

}  // namespace

// Four values of n per step.
void PreTwiddle_sse41(const int32_t* x, const int32_t* cosT, const int32_t* sinT, int32_t* z) {
  for (int n = 0; n < 512; n += 4) {
    const __m128i a = Evens(Load(x + 2 * n), Load(x + 2 * n + 4));                       // x[2n + 2j]
    const __m128i b = Reverse(Odds(Load(x + 1016 - 2 * n), Load(x + 1020 - 2 * n)));  // x[1023 - 2n - 2j]
    const __m128i cn = Load(cosT + n);
    const __m128i sn = Neg(Load(sinT + n));
    const __m128i re = _mm_sub_epi32(Hi4(a, cn), Hi4(b, sn));
    const __m128i im = _mm_add_epi32(Hi4(a, sn), Hi4(b, cn));
    Store(z + 2 * n, _mm_unpacklo_epi32(re, im));
    Store(z + 2 * n + 4, _mm_unpackhi_epi32(re, im));
  }
}

// Four values of n per step into two halves, then interleaved into x.
void PostTwiddle_sse41(const int32_t* z, int k, const int32_t* cosT, const int32_t* sinT, int32_t* x) {
  alignas(16) int32_t even[512], odd[512];  // x[2n] and x[1023 - 2n]
  const __m128i shift = _mm_cvtsi32_si128(k);
  for (int n = 0; n < 512; n += 4) {
    const __m128i z0 = _mm_sll_epi32(Load(z + 2 * n), shift), z1 = _mm_sll_epi32(Load(z + 2 * n + 4), shift);
    const __m128i re = Evens(z0, z1), im = Odds(z0, z1);
    const __m128i cn = Load(cosT + n), sn = Load(sinT + n);
    Store(even + n, _mm_add_epi32(Hi4(re, cn), Hi4(im, sn)));
    Store(odd + n, _mm_sub_epi32(Hi4(re, sn), Hi4(im, cn)));
  }
  for (int n = 0; n < 512; n += 4) {
    // x[2n + 2j] = even[n + j], x[2n + 2j + 1] = odd[511 - n - j].
    const __m128i e = Load(even + n), o = Reverse(Load(odd + 508 - n));
    Store(x + 2 * n, _mm_unpacklo_epi32(e, o));
    Store(x + 2 * n + 4, _mm_unpackhi_epi32(e, o));
  }
}

void OverlapAdd_sse41(const int32_t* cur, const int32_t* prev, const int32_t (*window)[512], int32_t* out) {
  const __m128i round = _mm_set1_epi32(1024);
  for (int n = 0; n < 512; n += 4) {
    const __m128i lo = _mm_sub_epi32(Hi4(Load(cur + 512 + n), Load(window[0] + n)),
                                     Hi4(Reverse(Load(prev + 508 - n)), Load(window[2] + n)));
    const __m128i hi = _mm_sub_epi32(Neg(Hi4(Reverse(Load(cur + 1020 - n)), Load(window[1] + n))),
                                     Hi4(Load(prev + n), Load(window[3] + n)));
    Store(out + n, _mm_srai_epi32(_mm_add_epi32(lo, round), 11));
    Store(out + 512 + n, _mm_srai_epi32(_mm_add_epi32(hi, round), 11));
  }
}

}  // namespace kest
KEST_ISA_END
#endif
