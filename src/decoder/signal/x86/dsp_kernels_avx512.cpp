// AVX-512 forms of the signal path's inner loops (see dsp_kernels.h), most
// from the templates of dsp_kernels_simd.h at sixteen lanes; each gives
// exactly the plain form's values. The DCT-IV sums follow the AVX2 forms'
// reasoning: every term floor(p / 2^16) is added as p with its low 16 bits
// cleared, modulo 2^64, which keeps what the rounding that follows reads.
#if defined(__x86_64__)
// The compiler's own AVX-512 headers (GCC 12) build their "undefined"
// vectors from a self-initialised variable, which these checks report at
// every intrinsic that uses one; nothing of this file is uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdint>

#include "decoder/bitstream/wrap_int.h"
#include "decoder/signal/dsp_kernels.h"
#include "decoder/signal/hit_gain.h"
#include "platform/isa_target.h"

// dsp_kernels_simd.h is included inside this region, so every template instantiated below falls
// inside it.
KEST_ISA_BEGIN(KEST_ISA_AVX512)
#include "decoder/signal/x86/dsp_kernels_simd.h"

namespace kest {

namespace {

// Clearing the low 16 bits of a 64-bit lane gives 2^16 floor(p / 2^16) for either sign: p = -1
// becomes -65536, which is floor(-1 / 65536) = -1 times 2^16.
inline __m512i Floor16(__m512i p) { return _mm512_and_si512(p, _mm512_set1_epi64(~int64_t{0xFFFF})); }

// The eight 64-bit lanes of a added up modulo 2^64 (the compiler's own
// reduction adds them as signed scalars, which must not overflow).
inline int64_t Sum8(__m512i a) {
  // The halves are added pairwise, eight lanes to four, then two, then one, each step with
  // wrapping vector adds.
  const __m256i h = _mm256_add_epi64(_mm512_castsi512_si256(a), _mm512_extracti64x4_epi64(a, 1));
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  return _mm_cvtsi128_si64(_mm_add_epi64(s, _mm_unpackhi_epi64(s, s)));
}

// Sixteen 32-bit lanes, for the templates of dsp_kernels_simd.h.
struct V512 {
  using T = __m512i;
  static constexpr int kLanes = 16;
  static T Load(const int32_t* p) { return _mm512_loadu_si512(p); }
  static void Store(int32_t* p, T v) { _mm512_storeu_si512(p, v); }
  static T Set1(int32_t x) { return _mm512_set1_epi32(x); }
  static T Zero() { return _mm512_setzero_si512(); }
  static T Add(T a, T b) { return _mm512_add_epi32(a, b); }
  static T Sub(T a, T b) { return _mm512_sub_epi32(a, b); }
  static T Neg(T a) { return _mm512_sub_epi32(_mm512_setzero_si512(), a); }
  static T Max(T a, T b) { return _mm512_max_epi32(a, b); }
  static T Sll(T v, int k) { return _mm512_sll_epi32(v, _mm_cvtsi32_si128(k)); }
  static T Srai(T v, int k) { return _mm512_srai_epi32(v, static_cast<unsigned>(k)); }
  static T Slli(T v, int k) { return _mm512_slli_epi32(v, static_cast<unsigned>(k)); }
  static T And(T a, T b) { return _mm512_and_si512(a, b); }
  static T Mullo(T a, T b) { return _mm512_mullo_epi32(a, b); }
  // _mm512_mul_epi32 multiplies only the low signed 32 bits of each 64-bit lane, so the odd lanes
  // are first moved down by 32. Each product is shifted right arithmetically by its own lane's
  // count, and the low 32 bits of the odd results go back into the odd lanes through mask 0xAAAA.
  // A 64-bit variable arithmetic shift exists here, so no sign flipping is needed.
  static T MulShift(T v, T m, T shift) {
    const T low = _mm512_set1_epi64(0xFFFFFFFF);
    const T even = _mm512_srav_epi64(_mm512_mul_epi32(v, m), _mm512_and_si512(shift, low));
    const T odd = _mm512_srav_epi64(_mm512_mul_epi32(_mm512_srli_epi64(v, 32), _mm512_srli_epi64(m, 32)),
                                    _mm512_srli_epi64(shift, 32));
    return _mm512_mask_blend_epi32(0xAAAA, even, _mm512_slli_epi64(odd, 32));
  }
  static T Min(T a, T b) { return _mm512_min_epi32(a, b); }
  static T MulEven(T a, T b) { return _mm512_mul_epi32(a, b); }
  static T OddToEven(T v) { return _mm512_srli_epi64(v, 32); }
  // Swaps the two 32-bit lanes of every 64-bit pair; BlendOdd takes the odd lanes from b and the
  // even lanes from a.
  static T SwapPairs(T v) { return _mm512_shuffle_epi32(v, static_cast<_MM_PERM_ENUM>(_MM_SHUFFLE(2, 3, 0, 1))); }
  static T BlendOdd(T a, T b) { return _mm512_mask_blend_epi32(0xAAAA, a, b); }
  static T Reverse(T v) {
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), v);
  }
  // Indices 16..31 select from b, so e holds the even lanes of a followed by those of b, and o
  // holds the odd lanes in the same order.
  static void Deinterleave(T a, T b, T* e, T* o) {
    *e = _mm512_permutex2var_epi32(a, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30), b);
    *o = _mm512_permutex2var_epi32(a, _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31), b);
  }
  // With scale 8, each index i reads the pair z[2 i], z[2 i + 1]; sixteen indices fill two
  // registers of eight pairs.
  static void GatherPairs(const int32_t* z, const int32_t* idx, T* z0, T* z1) {
    *z0 = _mm512_i32gather_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx)), z, 8);
    *z1 = _mm512_i32gather_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx + 8)), z, 8);
  }
  static T MaxU(T a, T b) { return _mm512_max_epu32(a, b); }
  // The comparison is unsigned, so a negative lane counts as above any non-negative bound.
  static bool AnyAboveU(T v, int32_t bound) { return _mm512_cmpgt_epu32_mask(v, _mm512_set1_epi32(bound)) != 0; }
  // Per 128-bit quarter: l0 r0 l1 r1 | l2 r2 l3 r3 packed in order.
  static void StorePcm(int16_t* p, T l, T r) {
    // _mm512_packs_epi32 saturates each value to -32768..32767, and because the quarters follow
    // lane order, the 64 results are 32 interleaved left-right samples in time order.
    _mm512_storeu_si512(p, _mm512_packs_epi32(_mm512_unpacklo_epi32(l, r), _mm512_unpackhi_epi32(l, r)));
  }
  // _mm512_load_si512 is an aligned load, so p must be 64-byte aligned.
  static T Load64(const int64_t* p) { return _mm512_load_si512(p); }
  static T Set64(int64_t x) { return _mm512_set1_epi64(x); }
  static T Add64(T a, T b) { return _mm512_add_epi64(a, b); }
  static T Sub64(T a, T b) { return _mm512_sub_epi64(a, b); }
  static T Srli64(T v, int n) { return _mm512_srli_epi64(v, static_cast<unsigned>(n)); }
  // _mm_load_si128 needs p to be 16-byte aligned; its four values are repeated in every 128-bit
  // quarter.
  static T Broadcast128(const int32_t* p) {
    return _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
  }
  // _mm512_cvtepi64_epi32 keeps the low 32 bits of each 64-bit lane, so the result is a's eight
  // low halves followed by b's.
  static T Pack64Low(T a, T b) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi64_epi32(a)), _mm512_cvtepi64_epi32(b), 1);
  }
  static T Abs(T v) { return _mm512_abs_epi32(v); }
  static T Sllv(T v, T counts) { return _mm512_sllv_epi32(v, counts); }
  // The test mask marks the non-zero lanes, which get 1; every other lane is zeroed.
  static T NonZeroOnes(T v) { return _mm512_maskz_set1_epi32(_mm512_test_epi32_mask(v, v), 1); }
  // Four steps, each adding the lanes `step` below (zero below lane step).
  static T Scan(T v) {
    // With all lanes at 1, the top lane reads 2, 4, 8 and then 16 after the four steps: an
    // inclusive prefix sum, in which lane i ends as the sum of lanes 0..i.
    const T down = _mm512_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
    v = _mm512_add_epi32(v, _mm512_maskz_permutexvar_epi32(0xFFFE, down, v));
    v = _mm512_add_epi32(v, _mm512_maskz_permutexvar_epi32(
                                0xFFFC, _mm512_setr_epi32(0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13), v));
    v = _mm512_add_epi32(v, _mm512_maskz_permutexvar_epi32(
                                0xFFF0, _mm512_setr_epi32(0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11), v));
    return _mm512_add_epi32(v, _mm512_maskz_permutexvar_epi32(
                                   0xFF00, _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7), v));
  }
  static T BroadcastLast(T v) { return _mm512_permutexvar_epi32(_mm512_set1_epi32(15), v); }
  static void StoreInterleaved(int32_t* p, T e, T o) {
    // An index i below 16 picks e[i] and 16 + i picks o[i], so the 32 stored values run e0 o0 e1
    // o1 through e15 o15.
    Store(p, _mm512_permutex2var_epi32(e, _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23), o));
    Store(p + 16,
          _mm512_permutex2var_epi32(e, _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31), o));
  }
  // The compiler's reductions serve here because a maximum or a minimum cannot overflow.
  static int32_t ReduceMax(T v) { return _mm512_reduce_max_epi32(v); }
  static int32_t ReduceMin(T v) { return _mm512_reduce_min_epi32(v); }
  // h = 1, 2, 4: two registers hold 16 complex values (64-bit units), in
  // groups of 2h; u takes the first h of every group, v the last h, in
  // order, and the join puts them back.
  struct Shape {
    // u and v are index vectors over the 16 units of x0 followed by x1 (indices 8..15 name x1);
    // the x0 and x1 vectors are the permutations that undo them.
    T u, v, x0, x1;
  };
  static Shape SmallShape(int h) {
    if (h == 1)
      return {_mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15),
              _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11), _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15)};
    if (h == 2)
      return {_mm512_setr_epi64(0, 1, 4, 5, 8, 9, 12, 13), _mm512_setr_epi64(2, 3, 6, 7, 10, 11, 14, 15),
              _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15)};
    // Any h other than 1 or 2 takes this shape, whose split and join tables are equal: u gets the
    // low halves of both registers, v the high halves, and the same permutation puts them back.
    return {_mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11), _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15),
            _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11), _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15)};
  }
  static void Split(const Shape& s, T x0, T x1, T* u, T* v) {
    *u = _mm512_permutex2var_epi64(x0, s.u, x1);
    *v = _mm512_permutex2var_epi64(x0, s.v, x1);
  }
  static void Join(const Shape& s, T a, T b, T* x0, T* x1) {
    *x0 = _mm512_permutex2var_epi64(a, s.x0, b);
    *x1 = _mm512_permutex2var_epi64(a, s.x1, b);
  }
};

}  // namespace

int32_t FftStage_avx512(int32_t* z, int h, int k, const int32_t* twiddles) {
  return simd::FftStage<V512>(z, h, k, twiddles);
}
void QmfAnalysisSums_avx512(int32_t* const* rows, const int32_t* P, int32_t* work) {
  simd::QmfAnalysisSums<V512>(rows, P, work);
}
void QmfSynthesisSums_avx512(int32_t* const* rows, const int32_t* P, int32_t* out) {
  simd::QmfSynthesisSums<V512>(rows, P, out);
}
void PreTwiddle_avx512(const int32_t* x, const int32_t* cosT, const int32_t* sinT, int32_t* z) {
  simd::PreTwiddle<V512>(x, cosT, sinT, z);
}
void PostTwiddle_avx512(const int32_t* z, int k, const int32_t* order, const int32_t* cosT, const int32_t* sinT,
                       int shift, int32_t* x) {
  simd::PostTwiddle<V512>(z, k, order, cosT, sinT, shift, x);
}
void OverlapAdd_avx512(const int32_t* cur, const int32_t* prev, const int32_t (*window)[512], int32_t* out) {
  simd::OverlapAdd<V512>(cur, prev, window, out);
}

void DequantStereo_avx512(int32_t (*lines)[1024], const int32_t (*stepMant)[1024], const int32_t (*stepExp)[1024],
                          const int32_t* noiseGain, int postHit, uint32_t* seed) {
  simd::DequantStereo<V512>(lines, stepMant, stepExp, noiseGain, postHit, seed);
}

void NoiseGains_avx512(const int32_t* q, int32_t* gain) { simd::NoiseGains<V512>(q, gain); }
void HighBandEnvelope_avx512(const int32_t* lines, int32_t* env) { simd::HighBandEnvelope<V512>(lines, env); }

void HighBandMix_avx512(int32_t* lines, const int32_t* env, int32_t A, int32_t B, uint32_t* seed) {
  simd::HighBandMix<V512>(lines, env, A, B, seed);
}

void QmfDct_avx512(const int32_t* x, int32_t* out) {
  const QmfCosines& t = GetQmfCosines();
  // When the narrow template returns true, its outputs stand; otherwise all 32 outputs are
  // recomputed below in 64-bit terms.
  if (simd::QmfDctNarrow<V512>(x, t.byM, out)) return;
  // Samples beyond: each term from the two samples' own products.
  // xa[j]: x[8j .. 8j + 7]; xb[j]: x[31 - 8j], x[30 - 8j], ...; widened.
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  __m512i xa[2], xb[2];
  int64_t dc = 0;
  for (int j = 0; j < 2; ++j) {
    xa[j] = _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 8 * j)));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 24 - 8 * j));
    // Reversing the loaded x[24 - 8j .. 31 - 8j] pairs lane i of xb[j] with lane i of xa[j]: for j
    // = 0, x[31] sits beside x[0] and x[24] beside x[7].
    xb[j] = _mm512_cvtepi32_epi64(_mm256_permutevar8x32_epi32(hi, reverse));
  }
  // For k = 0 every cosine is 1, so out[0] is the plain sum of all 32 samples, taken in 64 bits.
  for (int m = 0; m < 16; ++m) dc += static_cast<int64_t>(x[m]) + x[31 - m];
  out[0] = Low32(dc);
  for (int k = 1; k < 32; ++k) {
    const int64_t* c = t.c64[k];
    __m512i acc = _mm512_setzero_si512();
    for (int j = 0; j < 2; ++j) {
      const __m512i cj = _mm512_loadu_si512(c + 8 * j);
      const __m512i pa = _mm512_mul_epi32(xa[j], cj), pb = _mm512_mul_epi32(xb[j], cj);
      // Since cos(pi k (2 (31 - m) + 1) / 64) = (-1)^k cos(pi k (2m + 1) / 64), one coefficient
      // serves both x[m] and x[31 - m]. Their products are added for even k and subtracted for odd
      // k; for example, k = 1 gives c (x[0] - x[31]).
      acc = _mm512_add_epi64(acc, Floor16((k & 1) ? _mm512_sub_epi64(pa, pb) : _mm512_add_epi64(pa, pb)));
    }
    out[k] = RoundFrac15(Sum8(acc) >> 16);
  }
}

void QmfIdct_avx512(const int32_t* in, int32_t* y) {
  const QmfCosines& t = GetQmfCosines();
  __m512i even[2], odd[2];
  for (int j = 0; j < 2; ++j) even[j] = odd[j] = _mm512_setzero_si512();
  // in[0] stays out of both sums and is handed to the output step on its own. Only the sixteen
  // coefficients for m = 0..15 are loaded, and by the mirror rule y[31 - m] differs from y[m] only
  // in the sign of the odd-k terms, so even and odd k are summed apart.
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
  simd::QmfIdctOutputs<V512>(even, odd, in[0], y);
}

void LimitStereo_avx512(const int32_t* left, const int32_t* right, const LimiterCurve& curve, int16_t* pcm) {
  simd::LimitStereo<V512>(left, right, curve, pcm);
}

// Sixteen bands at a time, the division in doubles as in the AVX2 form.
void HitPlainRow_avx512(int32_t* x, const int32_t* grid, int32_t w, const int32_t* gains) {
  const __m512i weight = _mm512_set1_epi32(w);
  const __m512i last = _mm512_set1_epi32(kHitGainEntries - 1);
  const __m512i c32 = _mm512_set1_epi32(32);
  for (int j = 0; j < 32; j += 16) {
    const __m512i g = _mm512_loadu_si512(grid + j);
    const __m512i v = _mm512_loadu_si512(x + j);
    // The index is min(|g|, kHitGainEntries - 1) compared unsigned, so g = INT_MIN, whose absolute
    // value stays negative, also takes the last entry.
    const __m512i gain = _mm512_i32gather_epi32(_mm512_min_epu32(_mm512_abs_epi32(g), last), gains, 4);
    const __m512i scaled =
        _mm512_add_epi32(_mm512_mullo_epi32(weight, _mm512_sub_epi32(gain, c32)), _mm512_set1_epi32(128));
    // f moves the gain's distance from 32 by w / 256, rounded: w = 256 and gain 40 give (2048 +
    // 128) >> 8 = 8, so f = 40, while w = 128 gives (1024 + 128) >> 8 = 4, so f = 36.
    const __m512i f = _mm512_add_epi32(_mm512_srai_epi32(scaled, 8), c32);
    const __m512i up = _mm512_slli_epi32(v, 5);
    const __m256i qLo = _mm512_cvttpd_epi32(_mm512_div_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(up)),
                                                          _mm512_cvtepi32_pd(_mm512_castsi512_si256(f))));
    const __m256i qHi = _mm512_cvttpd_epi32(_mm512_div_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(up, 1)),
                                                          _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(f, 1))));
    const __m512i quotient = _mm512_inserti64x4(_mm512_castsi256_si512(qLo), qHi, 1);
    // For g <= 0 the value is scaled by f / 32 with rounding, and for g > 0 it is divided by f /
    // 32 with truncation: v = 100 and f = 40 give (4000 + 16) >> 5 = 125, or 3200 / 40 = 80.
    const __m512i product =
        _mm512_srai_epi32(_mm512_add_epi32(_mm512_mullo_epi32(f, v), _mm512_set1_epi32(16)), 5);
    const __mmask16 positive = _mm512_cmpgt_epi32_mask(g, _mm512_setzero_si512());
    const __m512i r = _mm512_mask_blend_epi32(positive, product, quotient);
    _mm512_mask_storeu_epi32(x + j, j == 0 ? __mmask16{0xFFFC} : __mmask16{0xFFFF}, r);  // bands 0 and 1 stay
  }
}

}  // namespace kest
KEST_ISA_END
#endif
