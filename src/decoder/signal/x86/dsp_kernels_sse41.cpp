// SSE4.1 forms of the signal path's inner loops (see dsp_kernels.h), from
// the templates of dsp_kernels_simd.h at four lanes; each gives exactly the
// plain form's values.
#if defined(__x86_64__)
#include <smmintrin.h>

#include <cstdint>

#include "decoder/signal/dsp_kernels.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_SSE41)
#include "decoder/signal/x86/dsp_kernels_simd.h"

namespace kest {

namespace {

// Maps the operations that the simd:: templates call onto 128-bit SSE4.1 integer instructions,
// with four int32 lanes per register.
struct V128 {
  using T = __m128i;
  static constexpr int kLanes = 4;
  static T Load(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void Store(int32_t* p, T v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static T Set1(int32_t x) { return _mm_set1_epi32(x); }
  static T Zero() { return _mm_setzero_si128(); }
  static T Add(T a, T b) { return _mm_add_epi32(a, b); }
  static T Sub(T a, T b) { return _mm_sub_epi32(a, b); }
  static T Neg(T a) { return _mm_sub_epi32(_mm_setzero_si128(), a); }
  static T Max(T a, T b) { return _mm_max_epi32(a, b); }
  // The count goes in a register, so k may vary at run time; a count above 31 zeroes every lane.
  static T Sll(T v, int k) { return _mm_sll_epi32(v, _mm_cvtsi32_si128(k)); }
  static T Srai(T v, int k) { return _mm_srai_epi32(v, k); }
  static T Min(T a, T b) { return _mm_min_epi32(a, b); }
  // Multiplies the signed lanes 0 and 2 only, giving two full 64-bit products.
  static T MulEven(T a, T b) { return _mm_mul_epi32(a, b); }
  // Shifts each 64-bit half right by 32, so lanes 1 and 3 land in lanes 0 and 2 for MulEven.
  static T OddToEven(T v) { return _mm_srli_epi64(v, 32); }
  // Turns lanes [a,b,c,d] into [b,a,d,c].
  static T SwapPairs(T v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)); }
  // Mask 0xCC takes 16-bit words 2, 3, 6 and 7 from b, that is 32-bit lanes 1 and 3, and keeps
  // lanes 0 and 2 of a.
  static T BlendOdd(T a, T b) { return _mm_blend_epi16(a, b, 0xCC); }
  static T Reverse(T v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3)); }
  // The float shuffle gives a two-source lane pick and only reinterprets the bits: a=[a0..a3],
  // b=[b0..b3] give e=[a0,a2,b0,b2] and o=[a1,a3,b1,b3].
  static void Deinterleave(T a, T b, T* e, T* o) {
    const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
    *e = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    *o = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  // Loads the 64-bit pair z[2i], z[2i+1] for each of four indices; z0 holds the pairs of idx[0]
  // and idx[1], and z1 those of idx[2] and idx[3].
  static void GatherPairs(const int32_t* z, const int32_t* idx, T* z0, T* z1) {
    auto pair = [z](int32_t i) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(z + 2 * i)); };
    *z0 = _mm_unpacklo_epi64(pair(idx[0]), pair(idx[1]));
    *z1 = _mm_unpacklo_epi64(pair(idx[2]), pair(idx[3]));
  }
  static T MaxU(T a, T b) { return _mm_max_epu32(a, b); }
  // max_epu32(v,b) equals b only where v is at most b as unsigned, so the mask falls short of
  // 0xFFFF when any lane exceeds it; a negative lane counts as above.
  static bool AnyAboveU(T v, int32_t bound) {
    const T b = _mm_set1_epi32(bound);
    return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_max_epu32(v, b), b)) != 0xFFFF;
  }
  // The unpacks give [l0,r0,l1,r1] and [l2,r2,l3,r3], and the signed saturating pack writes them
  // as eight interleaved int16 samples.
  static void StorePcm(int16_t* p, T l, T r) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(_mm_unpacklo_epi32(l, r), _mm_unpackhi_epi32(l, r)));
  }
  static void StoreInterleaved(int32_t* p, T e, T o) {
    Store(p, _mm_unpacklo_epi32(e, o));
    Store(p + 4, _mm_unpackhi_epi32(e, o));
  }
  // Swapping halves and then neighbours leaves the maximum in every lane after two steps, and lane
  // 0 is returned.
  static int32_t ReduceMax(T v) {
    v = _mm_max_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_max_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
  }
  static int32_t ReduceMin(T v) {
    v = _mm_min_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_min_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
  }
  // Only h = 1 is shorter than a register's two complex values.
  struct Shape {};
  static Shape SmallShape(int) { return {}; }
  // With each 64-bit half holding one complex value, u gets the first value of x0 and of x1, and v
  // the second of each.
  static void Split(Shape, T x0, T x1, T* u, T* v) {
    *u = _mm_unpacklo_epi64(x0, x1);
    *v = _mm_unpackhi_epi64(x0, x1);
  }
  // This 64-bit transpose is its own inverse, so applying it again restores what Split separated.
  static void Join(Shape s, T a, T b, T* x0, T* x1) { Split(s, a, b, x0, x1); }
};

}  // namespace

// Each entry point instantiates its simd:: template with V128.
int32_t FftStage_sse41(int32_t* z, int h, int k, const int32_t* twiddles) {
  return simd::FftStage<V128>(z, h, k, twiddles);
}
void QmfAnalysisSums_sse41(int32_t* const* rows, const int32_t* P, int32_t* work) {
  simd::QmfAnalysisSums<V128>(rows, P, work);
}
void QmfSynthesisSums_sse41(int32_t* const* rows, const int32_t* P, int32_t* out) {
  simd::QmfSynthesisSums<V128>(rows, P, out);
}
void PreTwiddle_sse41(const int32_t* x, const int32_t* cosT, const int32_t* sinT, int32_t* z) {
  simd::PreTwiddle<V128>(x, cosT, sinT, z);
}
void PostTwiddle_sse41(const int32_t* z, int k, const int32_t* order, const int32_t* cosT, const int32_t* sinT,
                       int shift, int32_t* x) {
  simd::PostTwiddle<V128>(z, k, order, cosT, sinT, shift, x);
}
void OverlapAdd_sse41(const int32_t* cur, const int32_t* prev, const int32_t (*window)[512], int32_t* out) {
  simd::OverlapAdd<V128>(cur, prev, window, out);
}

void LimitStereo_sse41(const int32_t* left, const int32_t* right, const LimiterCurve& curve, int16_t* pcm) {
  simd::LimitStereo<V128>(left, right, curve, pcm);
}

}  // namespace kest
KEST_ISA_END
#endif
