// The analysis step of the KBF32 bank with AVX-512, sixteen lanes a register
// (the template of kbf32_simd.h); bit for bit the plain routine. The table
// stages of span 8 and 4 pair the halves and quarters of two registers
// gathered into one, and the sums are put back in output order and
// interleaved by two-register permutations.
#if defined(__x86_64__)
// The compiler's own AVX-512 headers (GCC 12) build their "undefined"
// vectors from a self-initialised variable, which these checks report at
// every intrinsic that uses one; nothing of this file is uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "dsp/dsp_tables.h"
#include "dsp/fft.h"
#include "dsp/kbf32.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX512)
#include "dsp/x86/kbf32_simd.h"
#include "dsp/x86/float_lanes_avx512.h"

namespace kest {
namespace {

struct F512 : FloatLanes512 {
  static T SwapPairs(T v) { return _mm512_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)); }
  static T UpperPair(T v) { return _mm512_shuffle_ps(v, v, _MM_SHUFFLE(3, 2, 3, 2)); }
  static T UnpackLo(T a, T b) { return _mm512_unpacklo_ps(a, b); }

  // The butterflies between the 128-bit quarters that kFirst and kSecond
  // pick of registers 0 and 1 (as _mm512_shuffle_f32x4 picks them), for
  // real rows re and imaginary rows im; afterwards kBack puts the quarters
  // back in their places.
  template <int kFirst, int kSecond, int kBack>
  static void QuarterButterflies(T& re0, T& re1, T& im0, T& im1, T s, T cMinusS, T cPlusS) {
    T ar = _mm512_shuffle_f32x4(re0, re1, kFirst);
    T br = _mm512_shuffle_f32x4(re0, re1, kSecond);
    T ai = _mm512_shuffle_f32x4(im0, im1, kFirst);
    T bi = _mm512_shuffle_f32x4(im0, im1, kSecond);
    kbf32_simd::Butterfly<F512>(ar, ai, br, bi, s, cMinusS, cPlusS);
    // a then b, quarter by quarter of each source register.
    const T reLo = _mm512_shuffle_f32x4(ar, br, _MM_SHUFFLE(1, 0, 1, 0));
    const T reHi = _mm512_shuffle_f32x4(ar, br, _MM_SHUFFLE(3, 2, 3, 2));
    const T imLo = _mm512_shuffle_f32x4(ai, bi, _MM_SHUFFLE(1, 0, 1, 0));
    const T imHi = _mm512_shuffle_f32x4(ai, bi, _MM_SHUFFLE(3, 2, 3, 2));
    re0 = _mm512_shuffle_f32x4(reLo, reLo, kBack);
    re1 = _mm512_shuffle_f32x4(reHi, reHi, kBack);
    im0 = _mm512_shuffle_f32x4(imLo, imLo, kBack);
    im1 = _mm512_shuffle_f32x4(imHi, imHi, kBack);
  }

  // Spans 8 and 4 are both shorter than a register: span 8 pairs the halves
  // of a register, span 4 its quarters 0 with 1 and 2 with 3. Two registers
  // at a time.
  static void InRegisterSpans(T* re, T* im, const kbf32_simd::AnalysisTables& t) {
    {
      const int at = kbf32_simd::kStageStart[2];
      const T s = _mm512_broadcast_f32x8(_mm256_load_ps(t.s + at));
      const T cMinusS = _mm512_broadcast_f32x8(_mm256_load_ps(t.cMinusS + at));
      const T cPlusS = _mm512_broadcast_f32x8(_mm256_load_ps(t.cPlusS + at));
      for (int v = 0; v < 4; v += 2) {
        // a = quarters 0, 1 of each register, b = quarters 2, 3; back: the
        // result (a0 a1 b0 b1) is already in place.
        QuarterButterflies<_MM_SHUFFLE(1, 0, 1, 0), _MM_SHUFFLE(3, 2, 3, 2), _MM_SHUFFLE(3, 2, 1, 0)>(
            re[v], re[v + 1], im[v], im[v + 1], s, cMinusS, cPlusS);
      }
    }
    {
      const int at = kbf32_simd::kStageStart[3];
      const T s = _mm512_broadcast_f32x4(_mm_load_ps(t.s + at));
      const T cMinusS = _mm512_broadcast_f32x4(_mm_load_ps(t.cMinusS + at));
      const T cPlusS = _mm512_broadcast_f32x4(_mm_load_ps(t.cPlusS + at));
      for (int v = 0; v < 4; v += 2) {
        // a = quarters 0, 2 of each register, b = quarters 1, 3; back: the
        // result (a0 a2 b1 b3) becomes (a0 b1 a2 b3).
        QuarterButterflies<_MM_SHUFFLE(2, 0, 2, 0), _MM_SHUFFLE(3, 1, 3, 1), _MM_SHUFFLE(3, 1, 2, 0)>(
            re[v], re[v + 1], im[v], im[v + 1], s, cMinusS, cPlusS);
      }
    }
  }

  // Lanes 0 and 1 of each quarter of registers 2w and 2w + 1: sums
  // 16w..16w+15 in order, in registers.
  static void SumsInOrder(const T* zRe, const T* zIm, T* sumRe, T* sumIm) {
    const __m512i pickSums = _mm512_setr_epi32(0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29);
    for (int w = 0; w < 2; ++w) {
      sumRe[w] = _mm512_permutex2var_ps(zRe[2 * w], pickSums, zRe[2 * w + 1]);
      sumIm[w] = _mm512_permutex2var_ps(zIm[2 * w], pickSums, zIm[2 * w + 1]);
    }
  }

  // Output k is sum rev5(k); then real and imaginary parts interleaved, all
  // by permutations across the two registers.
  static void StoreOutputs(const T* outRe, const T* outIm, const kbf32_simd::AnalysisTables&, complex_t* out) {
    const __m512i lowRev = _mm512_setr_epi32(0, 16, 8, 24, 4, 20, 12, 28, 2, 18, 10, 26, 6, 22, 14, 30);
    const __m512i highRev = _mm512_setr_epi32(1, 17, 9, 25, 5, 21, 13, 29, 3, 19, 11, 27, 7, 23, 15, 31);
    const __m512i pairLow = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i pairHigh = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    float* const o = &out[0].re;
    for (int h = 0; h < 2; ++h) {
      const __m512i rev = h == 0 ? lowRev : highRev;
      const T r = _mm512_permutex2var_ps(outRe[0], rev, outRe[1]);
      const T i = _mm512_permutex2var_ps(outIm[0], rev, outIm[1]);
      _mm512_storeu_ps(o + 32 * h, _mm512_permutex2var_ps(r, pairLow, i));
      _mm512_storeu_ps(o + 32 * h + 16, _mm512_permutex2var_ps(r, pairHigh, i));
    }
  }
};

}  // namespace

void KbfAnalysis_avx512(float* ana, complex_t* out, const float* in) { kbf32_simd::Analysis<F512>(ana, out, in); }

}  // namespace kest
KEST_ISA_END
#endif
