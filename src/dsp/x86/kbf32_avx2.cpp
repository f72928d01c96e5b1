// The analysis step of the KBF32 bank with AVX2, eight lanes a register (the
// template of kbf32_simd.h); bit for bit the plain routine.
#if defined(__x86_64__)
#include <immintrin.h>

#include "dsp/dsp_tables.h"
#include "dsp/fft.h"
#include "dsp/kbf32.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX2)
#include "dsp/x86/kbf32_simd.h"
#include "dsp/x86/float_lanes_avx2.h"

namespace kest {
namespace {

struct F256 : FloatLanes256 {
  static T SwapPairs(T v) { return _mm256_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)); }
  static T UpperPair(T v) { return _mm256_shuffle_ps(v, v, _MM_SHUFFLE(3, 2, 3, 2)); }
  static T UnpackLo(T a, T b) { return _mm256_unpacklo_ps(a, b); }

  // Span 4 is the only span shorter than a register: the 128-bit halves of
  // a register pair up. Two registers at a time, the low halves gathered
  // into one register and the high halves into another.
  static void InRegisterSpans(T* re, T* im, const kbf32_simd::AnalysisTables& t) {
    const int at = kbf32_simd::kStageStart[3];
    const T s = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t.s + at));
    const T cMinusS = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t.cMinusS + at));
    const T cPlusS = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t.cPlusS + at));
    for (int v = 0; v < 8; v += 2) {
      T ar = _mm256_permute2f128_ps(re[v], re[v + 1], 0x20);
      T br = _mm256_permute2f128_ps(re[v], re[v + 1], 0x31);
      T ai = _mm256_permute2f128_ps(im[v], im[v + 1], 0x20);
      T bi = _mm256_permute2f128_ps(im[v], im[v + 1], 0x31);
      kbf32_simd::Butterfly<F256>(ar, ai, br, bi, s, cMinusS, cPlusS);
      re[v] = _mm256_permute2f128_ps(ar, br, 0x20);
      re[v + 1] = _mm256_permute2f128_ps(ar, br, 0x31);
      im[v] = _mm256_permute2f128_ps(ai, bi, 0x20);
      im[v + 1] = _mm256_permute2f128_ps(ai, bi, 0x31);
    }
  }

  // Register v's half h gives sums 4v + 2h and 4v + 2h + 1; AVX2 has no
  // two-register lane permutation, so the pairs go through memory.
  static void SumsInOrder(const T* zRe, const T* zIm, T* sumRe, T* sumIm) {
    alignas(32) float re[32];
    alignas(32) float im[32];
    for (int v = 0; v < 8; ++v) {
      _mm_storel_pi(reinterpret_cast<__m64*>(re + 4 * v), _mm256_castps256_ps128(zRe[v]));
      _mm_storel_pi(reinterpret_cast<__m64*>(re + 4 * v + 2), _mm256_extractf128_ps(zRe[v], 1));
      _mm_storel_pi(reinterpret_cast<__m64*>(im + 4 * v), _mm256_castps256_ps128(zIm[v]));
      _mm_storel_pi(reinterpret_cast<__m64*>(im + 4 * v + 2), _mm256_extractf128_ps(zIm[v], 1));
    }
    for (int w = 0; w < 4; ++w) {
      sumRe[w] = _mm256_load_ps(re + 8 * w);
      sumIm[w] = _mm256_load_ps(im + 8 * w);
    }
  }

  // The bit-reversed scatter one value at a time, from memory.
  static void StoreOutputs(const T* outRe, const T* outIm, const kbf32_simd::AnalysisTables& t, complex_t* out) {
    alignas(32) float re[32];
    alignas(32) float im[32];
    for (int w = 0; w < 4; ++w) {
      _mm256_store_ps(re + 8 * w, outRe[w]);
      _mm256_store_ps(im + 8 * w, outIm[w]);
    }
    for (int i = 0; i < 32; ++i) out[t.outIndex[i]] = complex_t(re[i], im[i]);
  }
};

}  // namespace

void KbfAnalysis_avx2(float* ana, complex_t* out, const float* in) { kbf32_simd::Analysis<F256>(ana, out, in); }

}  // namespace kest
KEST_ISA_END
#endif
