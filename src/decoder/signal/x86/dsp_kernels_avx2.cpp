// AVX2 forms of the signal path's inner loops (see dsp_kernels.h); each
// gives exactly the plain form's values.
//
// Every term floor(p / 2^16) of a sum is added as p with its low 16 bits
// cleared, the sum taken modulo 2^64 and shifted down by 16 at the end. That
// gives the sum of the terms modulo 2^48, and the rounding that follows
// keeps only the low 32 bits of (2 sum + 2^14) >> 15, which depend on the
// sum modulo 2^46 alone: the result is the plain form's.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#include "decoder/bitstream/wrap_int.h"
#include "decoder/signal/dsp_kernels.h"
#include "decoder/signal/hit_gain.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX2)
#include "decoder/signal/x86/dsp_kernels_simd.h"

namespace kest {

namespace {

inline __m256i Floor16(__m256i p) { return _mm256_and_si256(p, _mm256_set1_epi64x(~int64_t{0xFFFF})); }

// The four 64-bit lanes of a added up.
inline int64_t Sum4(__m256i a) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  return _mm_cvtsi128_si64(_mm_add_epi64(s, _mm_unpackhi_epi64(s, s)));
}

// The sum of the terms, from their sum with the low 16 bits cleared.
inline int64_t TermSum(int64_t cleared) { return cleared >> 16; }

// Eight 32-bit lanes, for the templates of dsp_kernels_simd.h.
struct V256 {
  using T = __m256i;
  static constexpr int kLanes = 8;
  static T Load(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void Store(int32_t* p, T v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static T Set1(int32_t x) { return _mm256_set1_epi32(x); }
  static T Zero() { return _mm256_setzero_si256(); }
  static T Add(T a, T b) { return _mm256_add_epi32(a, b); }
  static T Sub(T a, T b) { return _mm256_sub_epi32(a, b); }
  static T Neg(T a) { return _mm256_sub_epi32(_mm256_setzero_si256(), a); }
  static T Max(T a, T b) { return _mm256_max_epi32(a, b); }
  static T Sll(T v, int k) { return _mm256_sll_epi32(v, _mm_cvtsi32_si128(k)); }
  static T Srai(T v, int k) { return _mm256_srai_epi32(v, k); }
  static T Slli(T v, int k) { return _mm256_slli_epi32(v, k); }
  static T And(T a, T b) { return _mm256_and_si256(a, b); }
  static T Mullo(T a, T b) { return _mm256_mullo_epi32(a, b); }
  // Arithmetic right shift of the 64-bit lanes by per-lane counts below 64.
  static T ShiftRight64(T p, T count) {
    const T sign = _mm256_cmpgt_epi64(_mm256_setzero_si256(), p);
    return _mm256_xor_si256(_mm256_srlv_epi64(_mm256_xor_si256(p, sign), count), sign);
  }
  static T MulShift(T v, T m, T shift) {
    const T low = _mm256_set1_epi64x(0xFFFFFFFF);
    const T even = ShiftRight64(_mm256_mul_epi32(v, m), _mm256_and_si256(shift, low));
    const T odd = ShiftRight64(_mm256_mul_epi32(_mm256_srli_epi64(v, 32), _mm256_srli_epi64(m, 32)),
                               _mm256_srli_epi64(shift, 32));
    return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
  }
  static T Min(T a, T b) { return _mm256_min_epi32(a, b); }
  static T MulEven(T a, T b) { return _mm256_mul_epi32(a, b); }
  static T OddToEven(T v) { return _mm256_srli_epi64(v, 32); }
  static T SwapPairs(T v) { return _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)); }
  static T BlendOdd(T a, T b) { return _mm256_blend_epi32(a, b, 0xAA); }
  static T Reverse(T v) { return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }
  static void Deinterleave(T a, T b, T* e, T* o) {
    const T order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const T pa = _mm256_permutevar8x32_epi32(a, order), pb = _mm256_permutevar8x32_epi32(b, order);
    *e = _mm256_permute2x128_si256(pa, pb, 0x20);
    *o = _mm256_permute2x128_si256(pa, pb, 0x31);
  }
  static void GatherPairs(const int32_t* z, const int32_t* idx, T* z0, T* z1) {
    const long long* base = reinterpret_cast<const long long*>(z);
    *z0 = _mm256_i32gather_epi64(base, _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx)), 8);
    *z1 = _mm256_i32gather_epi64(base, _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx + 4)), 8);
  }
  static T MaxU(T a, T b) { return _mm256_max_epu32(a, b); }
  static bool AnyAboveU(T v, int32_t bound) {
    const T b = _mm256_set1_epi32(bound);
    return _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_max_epu32(v, b), b)) != -1;
  }
  // Per 128-bit half: l0 r0 l1 r1 | l2 r2 l3 r3 packed in order.
  static void StorePcm(int16_t* p, T l, T r) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                        _mm256_packs_epi32(_mm256_unpacklo_epi32(l, r), _mm256_unpackhi_epi32(l, r)));
  }
  static T Load64(const int64_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
  static T Set64(int64_t x) { return _mm256_set1_epi64x(x); }
  static T Add64(T a, T b) { return _mm256_add_epi64(a, b); }
  static T Sub64(T a, T b) { return _mm256_sub_epi64(a, b); }
  static T Srli64(T v, int n) { return _mm256_srli_epi64(v, n); }
  static T Broadcast128(const int32_t* p) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static T Pack64Low(T a, T b) {
    const T evens = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    return _mm256_permute2x128_si256(_mm256_permutevar8x32_epi32(a, evens), _mm256_permutevar8x32_epi32(b, evens),
                                     0x20);
  }
  static T Abs(T v) { return _mm256_abs_epi32(v); }
  static T Sllv(T v, T counts) { return _mm256_sllv_epi32(v, counts); }
  static T NonZeroOnes(T v) {
    return _mm256_andnot_si256(_mm256_cmpeq_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(1));
  }
  static T Scan(T v) {
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    // The low half's total into every lane of the high half.
    const T low = _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(3));
    return _mm256_add_epi32(v, _mm256_blend_epi32(_mm256_setzero_si256(), low, 0xF0));
  }
  static T BroadcastLast(T v) { return _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(7)); }
  static void StoreInterleaved(int32_t* p, T e, T o) {
    const T lo = _mm256_unpacklo_epi32(e, o), hi = _mm256_unpackhi_epi32(e, o);
    Store(p, _mm256_permute2x128_si256(lo, hi, 0x20));
    Store(p + 8, _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  static int32_t ReduceMax(T v) {
    __m128i m = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(m);
  }
  static int32_t ReduceMin(T v) {
    __m128i m = _mm_min_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(m);
  }
  // h = 1: complex values 0 and 2 of each half against 1 and 3; h = 2: the
  // low halves against the high ones. Each is its own inverse.
  struct Shape {
    int h;
  };
  static Shape SmallShape(int h) { return {h}; }
  static void Split(Shape s, T x0, T x1, T* u, T* v) {
    if (s.h == 1) {
      *u = _mm256_unpacklo_epi64(x0, x1);
      *v = _mm256_unpackhi_epi64(x0, x1);
    } else {
      *u = _mm256_permute2x128_si256(x0, x1, 0x20);
      *v = _mm256_permute2x128_si256(x0, x1, 0x31);
    }
  }
  static void Join(Shape s, T a, T b, T* x0, T* x1) { Split(s, a, b, x0, x1); }
};

}  // namespace

void QmfDct_avx2(const int32_t* x, int32_t* out) {
  const QmfCosines& t = GetQmfCosines();
  if (simd::QmfDctNarrow<V256>(x, t.byM, out)) return;
  // Samples beyond: each term from the two samples' own products.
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

void QmfIdct_avx2(const int32_t* in, int32_t* y) {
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
  simd::QmfIdctOutputs<V256>(even, odd, in[0], y);
}

void DequantStereo_avx2(int32_t (*lines)[1024], const int32_t (*stepMant)[1024], const int32_t (*stepExp)[1024],
                        const int32_t* noiseGain, int postHit, uint32_t* seed) {
  simd::DequantStereo<V256>(lines, stepMant, stepExp, noiseGain, postHit, seed);
}

void NoiseGains_avx2(const int32_t* q, int32_t* gain) { simd::NoiseGains<V256>(q, gain); }
void HighBandEnvelope_avx2(const int32_t* lines, int32_t* env) { simd::HighBandEnvelope<V256>(lines, env); }

void HighBandMix_avx2(int32_t* lines, const int32_t* env, int32_t A, int32_t B, uint32_t* seed) {
  simd::HighBandMix<V256>(lines, env, A, B, seed);
}

int32_t FftStage_avx2(int32_t* z, int h, int k, const int32_t* twiddles) {
  return simd::FftStage<V256>(z, h, k, twiddles);
}
void QmfAnalysisSums_avx2(int32_t* const* rows, const int32_t* P, int32_t* work) {
  simd::QmfAnalysisSums<V256>(rows, P, work);
}
void QmfSynthesisSums_avx2(int32_t* const* rows, const int32_t* P, int32_t* out) {
  simd::QmfSynthesisSums<V256>(rows, P, out);
}
void PreTwiddle_avx2(const int32_t* x, const int32_t* cosT, const int32_t* sinT, int32_t* z) {
  simd::PreTwiddle<V256>(x, cosT, sinT, z);
}
void PostTwiddle_avx2(const int32_t* z, int k, const int32_t* order, const int32_t* cosT, const int32_t* sinT,
                       int shift, int32_t* x) {
  simd::PostTwiddle<V256>(z, k, order, cosT, sinT, shift, x);
}
void OverlapAdd_avx2(const int32_t* cur, const int32_t* prev, const int32_t (*window)[512], int32_t* out) {
  simd::OverlapAdd<V256>(cur, prev, window, out);
}

void LimitStereo_avx2(const int32_t* left, const int32_t* right, const LimiterCurve& curve, int16_t* pcm) {
  simd::LimitStereo<V256>(left, right, curve, pcm);
}

// Eight bands at a time; the division in doubles, which holds every 32-bit
// dividend and divisor exactly: the quotient, correctly rounded, lies within
// |q| 2^-53 of the true one, closer than the 1 / f by which a quotient that
// is not a whole number stays off the next one (|q| f < 2^31), so it
// truncates to the same whole number.
void HitPlainRow_avx2(int32_t* x, const int32_t* grid, int32_t w, const int32_t* gains) {
  const __m256i weight = _mm256_set1_epi32(w);
  const __m256i last = _mm256_set1_epi32(kHitGainEntries - 1);
  const __m256i c32 = _mm256_set1_epi32(32);
  for (int j = 0; j < 32; j += 8) {
    const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(grid + j));
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + j));
    const __m256i gain = _mm256_i32gather_epi32(gains, _mm256_min_epu32(_mm256_abs_epi32(g), last), 4);
    const __m256i scaled = _mm256_add_epi32(_mm256_mullo_epi32(weight, _mm256_sub_epi32(gain, c32)), _mm256_set1_epi32(128));
    const __m256i f = _mm256_add_epi32(_mm256_srai_epi32(scaled, 8), c32);
    const __m256i up = _mm256_slli_epi32(v, 5);
    const __m128i qLo = _mm256_cvttpd_epi32(_mm256_div_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(up)),
                                                          _mm256_cvtepi32_pd(_mm256_castsi256_si128(f))));
    const __m128i qHi = _mm256_cvttpd_epi32(_mm256_div_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(up, 1)),
                                                          _mm256_cvtepi32_pd(_mm256_extracti128_si256(f, 1))));
    const __m256i quotient = _mm256_inserti128_si256(_mm256_castsi128_si256(qLo), qHi, 1);
    const __m256i product =
        _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(f, v), _mm256_set1_epi32(16)), 5);
    __m256i r = _mm256_blendv_epi8(product, quotient, _mm256_cmpgt_epi32(g, _mm256_setzero_si256()));
    if (j == 0) r = _mm256_blend_epi32(r, v, 0x03);  // bands 0 and 1 stay
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + j), r);
  }
}

}  // namespace kest
KEST_ISA_END
#endif
