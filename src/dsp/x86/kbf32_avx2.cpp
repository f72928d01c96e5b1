// The analysis step of the KBF32 bank with AVX2. The 64 values of the
// 64-point inverse FFT are held as real and imaginary rows in registers, eight
// per register, through the window, the table stages (spans 32 down to 4) and
// the two short stages; of the last stage only the sums are formed, the
// values that become the 32 outputs, and each is scaled, turned and scaled
// back as the plain routine does after its reordering. Every value takes the
// same float operations as in the plain routine, so the outputs and the
// history match it bit for bit.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstring>

#include "dsp/dsp_tables.h"
#include "dsp/fft.h"
#include "dsp/kbf32.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX2)

namespace kest {
namespace {

// Where the twiddles of the table stage of span 32, 16, 8 and 4 begin.
constexpr int kStageStart[4] = {0, 32, 48, 56};

struct AnalysisTables {
  alignas(32) float halfRe[64];
  alignas(32) float halfIm[64];
  // s, c - s and c + s of the 64-point inverse table's twiddle j of each
  // stage, c + s formed as the butterflies form it.
  alignas(32) float s[64];
  alignas(32) float cMinusS[64];
  alignas(32) float cPlusS[64];
  // The output twiddle of the i-th sum: the sums come out in bit-reversed
  // order, sum i is output rev5(i).
  alignas(32) float twRe[32];
  alignas(32) float twIm[32];
  int outIndex[32];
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
      t.outIndex[i] = r;
      t.twRe[i] = tw[r].re;
      t.twIm[i] = tw[r].im;
    }
    return t;
  }();
  return tables;
}

// a, b = a + b, (d.re (c - s) + t, d.im (c + s) + t) with d = a - b and
// t = (d.re - d.im) s: the table butterfly of the plain routine.
inline void Butterfly(__m256& ar, __m256& ai, __m256& br, __m256& bi, const AnalysisTables& t, int at) {
  const __m256 dr = _mm256_sub_ps(ar, br);
  const __m256 di = _mm256_sub_ps(ai, bi);
  ar = _mm256_add_ps(ar, br);
  ai = _mm256_add_ps(ai, bi);
  const __m256 x = _mm256_mul_ps(_mm256_sub_ps(dr, di), _mm256_loadu_ps(t.s + at));
  br = _mm256_add_ps(_mm256_mul_ps(dr, _mm256_loadu_ps(t.cMinusS + at)), x);
  bi = _mm256_add_ps(_mm256_mul_ps(di, _mm256_loadu_ps(t.cPlusS + at)), x);
}

}  // namespace

void KbfAnalysis_avx2(float* ana, complex_t* out, const float* in) {
  const AnalysisTables& t = Tables();
  const float* const p = QmfPrototype();

  std::memmove(ana + 32, ana, sizeof(float) * 288);
  const __m256i reverse = _mm256_set_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int k = 0; k < 32; k += 8) _mm256_storeu_ps(ana + k, _mm256_permutevar8x32_ps(_mm256_loadu_ps(in + 24 - k), reverse));

  // Window and fold, then the half-sample twiddle of 2 u.
  __m256 re[8], im[8];
  for (int v = 0; v < 8; ++v) {
    __m256 u = _mm256_setzero_ps();
    for (int b = 0; b < 5; ++b)
      u = _mm256_add_ps(u, _mm256_mul_ps(_mm256_loadu_ps(ana + 64 * b + 8 * v), _mm256_loadu_ps(p + 64 * b + 8 * v)));
    const __m256 f = _mm256_mul_ps(_mm256_set1_ps(2.0f), u);
    re[v] = _mm256_mul_ps(_mm256_load_ps(t.halfRe + 8 * v), f);
    im[v] = _mm256_mul_ps(_mm256_load_ps(t.halfIm + 8 * v), f);
  }

  // Table stages of span 32, 16 and 8: whole registers pair up.
  static constexpr int kFirstOfSpan16[4] = {0, 1, 4, 5};
  static constexpr int kFirstOfSpan8[4] = {0, 2, 4, 6};
  for (int v = 0; v < 4; ++v) Butterfly(re[v], im[v], re[v + 4], im[v + 4], t, kStageStart[0] + 8 * v);
  for (int v : kFirstOfSpan16) Butterfly(re[v], im[v], re[v + 2], im[v + 2], t, kStageStart[1] + 8 * (v & 1));
  for (int v : kFirstOfSpan8) Butterfly(re[v], im[v], re[v + 1], im[v + 1], t, kStageStart[2]);
  // Span 4: the halves of a register pair up; two registers at a time.
  {
    const __m256 s = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t.s + kStageStart[3]));
    const __m256 cMinusS = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t.cMinusS + kStageStart[3]));
    const __m256 cPlusS = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t.cPlusS + kStageStart[3]));
    for (int v = 0; v < 8; v += 2) {
      __m256 ar = _mm256_permute2f128_ps(re[v], re[v + 1], 0x20);
      __m256 br = _mm256_permute2f128_ps(re[v], re[v + 1], 0x31);
      __m256 ai = _mm256_permute2f128_ps(im[v], im[v + 1], 0x20);
      __m256 bi = _mm256_permute2f128_ps(im[v], im[v + 1], 0x31);
      const __m256 dr = _mm256_sub_ps(ar, br);
      const __m256 di = _mm256_sub_ps(ai, bi);
      ar = _mm256_add_ps(ar, br);
      ai = _mm256_add_ps(ai, bi);
      const __m256 x = _mm256_mul_ps(_mm256_sub_ps(dr, di), s);
      br = _mm256_add_ps(_mm256_mul_ps(dr, cMinusS), x);
      bi = _mm256_add_ps(_mm256_mul_ps(di, cPlusS), x);
      re[v] = _mm256_permute2f128_ps(ar, br, 0x20);
      re[v + 1] = _mm256_permute2f128_ps(ar, br, 0x31);
      im[v] = _mm256_permute2f128_ps(ai, bi, 0x20);
      im[v + 1] = _mm256_permute2f128_ps(ai, bi, 0x31);
    }
  }

  // Spans 2 and 1 on each group of four (a0 a1 b0 b1), one group per
  // 128-bit half: y = a0 + b0, a1 + b1, d0 = a0 - b0, j d1 (the inverse's
  // turn by +j: (-d1.im, d1.re)); the last stage's sums are y0 + y1 and
  // d0 + j d1, the values at the group's even positions.
  alignas(32) float sumRe[32];
  alignas(32) float sumIm[32];
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  for (int v = 0; v < 8; ++v) {
    const __m256 swapRe = _mm256_shuffle_ps(re[v], re[v], _MM_SHUFFLE(1, 0, 3, 2));
    const __m256 swapIm = _mm256_shuffle_ps(im[v], im[v], _MM_SHUFFLE(1, 0, 3, 2));
    const __m256 yRe = _mm256_add_ps(re[v], swapRe);  // lanes 0, 1: y0.re, y1.re
    const __m256 yIm = _mm256_add_ps(im[v], swapIm);
    const __m256 dRe = _mm256_sub_ps(re[v], swapRe);  // lanes 0, 1: d0.re, d1.re
    const __m256 dIm = _mm256_sub_ps(im[v], swapIm);
    // First terms (y0, d0) in lanes 0, 1; second terms (y1, j d1) in lanes 2, 3.
    const __m256 firstRe = _mm256_unpacklo_ps(yRe, dRe);
    const __m256 secondRe = _mm256_unpacklo_ps(yRe, _mm256_xor_ps(dIm, signBit));
    const __m256 firstIm = _mm256_unpacklo_ps(yIm, dIm);
    const __m256 secondIm = _mm256_unpacklo_ps(yIm, dRe);
    const __m256 zRe = _mm256_add_ps(firstRe, _mm256_shuffle_ps(secondRe, secondRe, _MM_SHUFFLE(3, 2, 3, 2)));
    const __m256 zIm = _mm256_add_ps(firstIm, _mm256_shuffle_ps(secondIm, secondIm, _MM_SHUFFLE(3, 2, 3, 2)));
    // Group 2v gives sums 4v and 4v + 1, group 2v + 1 sums 4v + 2 and 4v + 3.
    _mm_storel_pi(reinterpret_cast<__m64*>(sumRe + 4 * v), _mm256_castps256_ps128(zRe));
    _mm_storel_pi(reinterpret_cast<__m64*>(sumRe + 4 * v + 2), _mm256_extractf128_ps(zRe, 1));
    _mm_storel_pi(reinterpret_cast<__m64*>(sumIm + 4 * v), _mm256_castps256_ps128(zIm));
    _mm_storel_pi(reinterpret_cast<__m64*>(sumIm + 4 * v + 2), _mm256_extractf128_ps(zIm, 1));
  }

  // The inverse's 1/64, the output twiddle and the factor 64.
  alignas(32) float outRe[32];
  alignas(32) float outIm[32];
  const __m256 scale = _mm256_set1_ps(1.0f / 64.0f);
  const __m256 gain = _mm256_set1_ps(64.0f);
  for (int w = 0; w < 32; w += 8) {
    const __m256 gRe = _mm256_mul_ps(_mm256_load_ps(sumRe + w), scale);
    const __m256 gIm = _mm256_mul_ps(_mm256_load_ps(sumIm + w), scale);
    const __m256 twRe = _mm256_load_ps(t.twRe + w);
    const __m256 twIm = _mm256_load_ps(t.twIm + w);
    _mm256_store_ps(outRe + w,
                    _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(twRe, gRe), _mm256_mul_ps(twIm, gIm)), gain));
    _mm256_store_ps(outIm + w,
                    _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(twRe, gIm), _mm256_mul_ps(twIm, gRe)), gain));
  }
  for (int i = 0; i < 32; ++i) out[t.outIndex[i]] = complex_t(outRe[i], outIm[i]);
}

}  // namespace kest
KEST_ISA_END
#endif
