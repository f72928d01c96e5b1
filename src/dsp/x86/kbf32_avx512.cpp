// The analysis step of the KBF32 bank with AVX-512: the AVX2 form's plan
// (kbf32_avx2.cpp) at sixteen lanes. The 64 values of the 64-point inverse
// FFT are held as real and imaginary rows in four registers each; the table
// stages of span 32 and 16 pair whole registers, those of span 8 and 4 the
// halves and quarters of two registers gathered into one; the two short
// stages and the last stage's sums run in each 128-bit quarter as in the
// AVX2 form. The history moves by 32 samples in registers, and the sums are
// put back in output order and interleaved by permutations. Every value
// takes the same float operations as in the plain routine, so the outputs
// and the history match it bit for bit.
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

namespace kest {
namespace {

// Where the twiddles of the table stage of span 32, 16, 8 and 4 begin.
constexpr int kStageStart[4] = {0, 32, 48, 56};

struct AnalysisTables {
  alignas(64) float halfRe[64];
  alignas(64) float halfIm[64];
  // s, c - s and c + s of the 64-point inverse table's twiddle j of each
  // stage, c + s formed as the butterflies form it.
  alignas(64) float s[64];
  alignas(64) float cMinusS[64];
  alignas(64) float cPlusS[64];
  // The output twiddle of the i-th sum: the sums come out in bit-reversed
  // order, sum i is output rev5(i).
  alignas(64) float twRe[32];
  alignas(64) float twIm[32];
};

const AnalysisTables& Tables() {
  static const AnalysisTables tables = [] {
    AnalysisTables t{};
    const complex_t* half = KbfHalfTwiddle();
    const complex_t* tw = KbfTwiddle();
    for (int j = 0; j < 64; ++j) {
      t.halfRe[j] = half[j].re;
      t.halfIm[j] = half[j].im;
    }
    const float* block = FftTableBlock(fft_backw_table(), 6);
    for (int stage = 0, h = 32; h >= 4; h >>= 1, ++stage) {
      for (int j = 0; j < h; ++j) {
        const float* group = block + (j >> 2) * 8;
        const float s = group[j & 3];
        const float cMinusS = group[4 + (j & 3)];
        t.s[kStageStart[stage] + j] = s;
        t.cMinusS[kStageStart[stage] + j] = cMinusS;
        t.cPlusS[kStageStart[stage] + j] = cMinusS + 2.0f * s;
      }
      block += 2 * h;
    }
    for (int i = 0; i < 32; ++i) {
      int r = 0;
      for (int b = 0; b < 5; ++b) r |= ((i >> b) & 1) << (4 - b);
      t.twRe[i] = tw[r].re;
      t.twIm[i] = tw[r].im;
    }
    return t;
  }();
  return tables;
}

// a, b = a + b, (d.re (c - s) + t, d.im (c + s) + t) with d = a - b and
// t = (d.re - d.im) s: the table butterfly of the plain routine.
inline void Butterfly(__m512& ar, __m512& ai, __m512& br, __m512& bi, __m512 s, __m512 cMinusS, __m512 cPlusS) {
  const __m512 dr = _mm512_sub_ps(ar, br);
  const __m512 di = _mm512_sub_ps(ai, bi);
  ar = _mm512_add_ps(ar, br);
  ai = _mm512_add_ps(ai, bi);
  const __m512 x = _mm512_mul_ps(_mm512_sub_ps(dr, di), s);
  br = _mm512_add_ps(_mm512_mul_ps(dr, cMinusS), x);
  bi = _mm512_add_ps(_mm512_mul_ps(di, cPlusS), x);
}

// The butterflies between the 128-bit quarters that `first` and `second`
// pick of the registers x and y (as _mm512_shuffle_f32x4 picks them), for
// real rows re and imaginary rows im; afterwards the quarters are back in
// their places.
template <int kFirst, int kSecond, int kBack>
inline void QuarterButterflies(__m512& re0, __m512& re1, __m512& im0, __m512& im1, __m512 s, __m512 cMinusS,
                               __m512 cPlusS) {
  __m512 ar = _mm512_shuffle_f32x4(re0, re1, kFirst);
  __m512 br = _mm512_shuffle_f32x4(re0, re1, kSecond);
  __m512 ai = _mm512_shuffle_f32x4(im0, im1, kFirst);
  __m512 bi = _mm512_shuffle_f32x4(im0, im1, kSecond);
  Butterfly(ar, ai, br, bi, s, cMinusS, cPlusS);
  // a then b, quarter by quarter of each source register.
  const __m512 reLo = _mm512_shuffle_f32x4(ar, br, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512 reHi = _mm512_shuffle_f32x4(ar, br, _MM_SHUFFLE(3, 2, 3, 2));
  const __m512 imLo = _mm512_shuffle_f32x4(ai, bi, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512 imHi = _mm512_shuffle_f32x4(ai, bi, _MM_SHUFFLE(3, 2, 3, 2));
  re0 = _mm512_shuffle_f32x4(reLo, reLo, kBack);
  re1 = _mm512_shuffle_f32x4(reHi, reHi, kBack);
  im0 = _mm512_shuffle_f32x4(imLo, imLo, kBack);
  im1 = _mm512_shuffle_f32x4(imHi, imHi, kBack);
}

}  // namespace

void KbfAnalysis_avx512(float* ana, complex_t* out, const float* in) {
  const AnalysisTables& t = Tables();
  const float* const p = QmfPrototype();

  // The history moves up by 32 samples (from the top down, so that no value
  // is overwritten before it is moved), and the new samples go in reversed.
  for (int i = 288 - 16; i >= 0; i -= 16) _mm512_storeu_ps(ana + 32 + i, _mm512_loadu_ps(ana + i));
  const __m512i reverse = _mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  _mm512_storeu_ps(ana, _mm512_permutexvar_ps(reverse, _mm512_loadu_ps(in + 16)));
  _mm512_storeu_ps(ana + 16, _mm512_permutexvar_ps(reverse, _mm512_loadu_ps(in)));

  // Window and fold, then the half-sample twiddle of 2 u.
  __m512 re[4], im[4];
  for (int v = 0; v < 4; ++v) {
    __m512 u = _mm512_setzero_ps();
    for (int b = 0; b < 5; ++b)
      u = _mm512_add_ps(u, _mm512_mul_ps(_mm512_loadu_ps(ana + 64 * b + 16 * v), _mm512_loadu_ps(p + 64 * b + 16 * v)));
    const __m512 f = _mm512_mul_ps(_mm512_set1_ps(2.0f), u);
    re[v] = _mm512_mul_ps(_mm512_load_ps(t.halfRe + 16 * v), f);
    im[v] = _mm512_mul_ps(_mm512_load_ps(t.halfIm + 16 * v), f);
  }

  // Span 32: registers v and v + 2; span 16: registers v and v + 1.
  for (int v = 0; v < 2; ++v) {
    const int at = kStageStart[0] + 16 * v;
    Butterfly(re[v], im[v], re[v + 2], im[v + 2], _mm512_load_ps(t.s + at), _mm512_load_ps(t.cMinusS + at),
              _mm512_load_ps(t.cPlusS + at));
  }
  {
    const int at = kStageStart[1];
    const __m512 s = _mm512_load_ps(t.s + at);
    const __m512 cMinusS = _mm512_load_ps(t.cMinusS + at);
    const __m512 cPlusS = _mm512_load_ps(t.cPlusS + at);
    Butterfly(re[0], im[0], re[1], im[1], s, cMinusS, cPlusS);
    Butterfly(re[2], im[2], re[3], im[3], s, cMinusS, cPlusS);
  }
  // Span 8: the halves of a register pair up; span 4: its quarters 0 with 1
  // and 2 with 3. Two registers at a time.
  {
    const __m512 s = _mm512_broadcast_f32x8(_mm256_load_ps(t.s + kStageStart[2]));
    const __m512 cMinusS = _mm512_broadcast_f32x8(_mm256_load_ps(t.cMinusS + kStageStart[2]));
    const __m512 cPlusS = _mm512_broadcast_f32x8(_mm256_load_ps(t.cPlusS + kStageStart[2]));
    for (int v = 0; v < 4; v += 2) {
      // a = quarters 0, 1 of each register, b = quarters 2, 3; back: the
      // result (a0 a1 b0 b1) is already in place.
      QuarterButterflies<_MM_SHUFFLE(1, 0, 1, 0), _MM_SHUFFLE(3, 2, 3, 2), _MM_SHUFFLE(3, 2, 1, 0)>(
          re[v], re[v + 1], im[v], im[v + 1], s, cMinusS, cPlusS);
    }
  }
  {
    const __m512 s = _mm512_broadcast_f32x4(_mm_load_ps(t.s + kStageStart[3]));
    const __m512 cMinusS = _mm512_broadcast_f32x4(_mm_load_ps(t.cMinusS + kStageStart[3]));
    const __m512 cPlusS = _mm512_broadcast_f32x4(_mm_load_ps(t.cPlusS + kStageStart[3]));
    for (int v = 0; v < 4; v += 2) {
      // a = quarters 0, 2 of each register, b = quarters 1, 3; back: the
      // result (a0 a2 b1 b3) becomes (a0 b1 a2 b3).
      QuarterButterflies<_MM_SHUFFLE(2, 0, 2, 0), _MM_SHUFFLE(3, 1, 3, 1), _MM_SHUFFLE(3, 1, 2, 0)>(
          re[v], re[v + 1], im[v], im[v + 1], s, cMinusS, cPlusS);
    }
  }

  // Spans 2 and 1 on each group of four (a0 a1 b0 b1), one group per
  // 128-bit quarter: y = a0 + b0, a1 + b1, d0 = a0 - b0, j d1 (the
  // inverse's turn by +j: (-d1.im, d1.re)); the last stage's sums are
  // y0 + y1 and d0 + j d1, the values at the group's lanes 0 and 1.
  // Register v holds groups 4v..4v+3, whose sums are 8v..8v+7.
  const __m512 signBit = _mm512_set1_ps(-0.0f);
  __m512 zRe[4], zIm[4];
  for (int v = 0; v < 4; ++v) {
    const __m512 swapRe = _mm512_shuffle_ps(re[v], re[v], _MM_SHUFFLE(1, 0, 3, 2));
    const __m512 swapIm = _mm512_shuffle_ps(im[v], im[v], _MM_SHUFFLE(1, 0, 3, 2));
    const __m512 yRe = _mm512_add_ps(re[v], swapRe);
    const __m512 yIm = _mm512_add_ps(im[v], swapIm);
    const __m512 dRe = _mm512_sub_ps(re[v], swapRe);
    const __m512 dIm = _mm512_sub_ps(im[v], swapIm);
    const __m512 firstRe = _mm512_unpacklo_ps(yRe, dRe);
    const __m512 secondRe = _mm512_unpacklo_ps(yRe, _mm512_xor_ps(dIm, signBit));
    const __m512 firstIm = _mm512_unpacklo_ps(yIm, dIm);
    const __m512 secondIm = _mm512_unpacklo_ps(yIm, dRe);
    zRe[v] = _mm512_add_ps(firstRe, _mm512_shuffle_ps(secondRe, secondRe, _MM_SHUFFLE(3, 2, 3, 2)));
    zIm[v] = _mm512_add_ps(firstIm, _mm512_shuffle_ps(secondIm, secondIm, _MM_SHUFFLE(3, 2, 3, 2)));
  }
  // Lanes 0 and 1 of each quarter of registers 2w and 2w + 1: sums
  // 16w..16w+15 in order.
  const __m512i pickSums = _mm512_setr_epi32(0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29);
  __m512 sumRe[2], sumIm[2];
  for (int w = 0; w < 2; ++w) {
    sumRe[w] = _mm512_permutex2var_ps(zRe[2 * w], pickSums, zRe[2 * w + 1]);
    sumIm[w] = _mm512_permutex2var_ps(zIm[2 * w], pickSums, zIm[2 * w + 1]);
  }

  // The inverse's 1/64, the output twiddle and the factor 64.
  const __m512 scale = _mm512_set1_ps(1.0f / 64.0f);
  const __m512 gain = _mm512_set1_ps(64.0f);
  __m512 outRe[2], outIm[2];
  for (int w = 0; w < 2; ++w) {
    const __m512 gRe = _mm512_mul_ps(sumRe[w], scale);
    const __m512 gIm = _mm512_mul_ps(sumIm[w], scale);
    const __m512 twRe = _mm512_load_ps(t.twRe + 16 * w);
    const __m512 twIm = _mm512_load_ps(t.twIm + 16 * w);
    outRe[w] = _mm512_mul_ps(_mm512_sub_ps(_mm512_mul_ps(twRe, gRe), _mm512_mul_ps(twIm, gIm)), gain);
    outIm[w] = _mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(twRe, gIm), _mm512_mul_ps(twIm, gRe)), gain);
  }
  // Output k is sum rev5(k); then real and imaginary parts interleaved.
  const __m512i lowRev = _mm512_setr_epi32(0, 16, 8, 24, 4, 20, 12, 28, 2, 18, 10, 26, 6, 22, 14, 30);
  const __m512i highRev = _mm512_setr_epi32(1, 17, 9, 25, 5, 21, 13, 29, 3, 19, 11, 27, 7, 23, 15, 31);
  const __m512i pairLow = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const __m512i pairHigh = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  float* const o = &out[0].re;
  for (int h = 0; h < 2; ++h) {
    const __m512i rev = h == 0 ? lowRev : highRev;
    const __m512 r = _mm512_permutex2var_ps(outRe[0], rev, outRe[1]);
    const __m512 i = _mm512_permutex2var_ps(outIm[0], rev, outIm[1]);
    _mm512_storeu_ps(o + 32 * h, _mm512_permutex2var_ps(r, pairLow, i));
    _mm512_storeu_ps(o + 32 * h + 16, _mm512_permutex2var_ps(r, pairHigh, i));
  }
}

}  // namespace kest
KEST_ISA_END
#endif
