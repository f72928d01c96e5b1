// The analysis FFT unit with AVX2.
//
// CalcFFTD: from the second stage on, two neighbouring butterflies of a block
// per register (double_fft_simd.h).
//
// FFT_f2mag: the real and imaginary parts in rows of their own, four values
// per register, so that a stage is four butterflies of whole registers. The
// first pass reads the floats in the order the reordering asks for and runs
// the first three stages in registers; the later stages go two at a time
// (a stage of span m, then the one of span 2m, on the four values that the
// pair joins); the last stage takes only the sums that make the bins it
// returns, and their magnitudes.
//
// Each butterfly computes the same products and sums as the plain routine
// (a - b as a + (-b), which is exact), on the same values, so the results
// match it bit for bit; only the order in which independent butterflies run
// differs.
#if defined(__x86_64__)
#include <immintrin.h>

#include "analysis/double_fft.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX2)
#include "analysis/x86/double_fft_simd.h"
#include "analysis/x86/double_lanes_avx2.h"
#include "analysis/x86/double_lanes_sse2.h"

namespace kest {

void CalcFFTD_avx2(double* data, int n) { simd::CalcFftd<DoubleLanes256, DoubleLanes128>(data, n); }

namespace {

// Four values of a complex row: real parts and imaginary parts.
struct Quad {
  __m256d re, im;
};

inline Quad Load(const double* re, const double* im, int p) {
  return {_mm256_loadu_pd(re + p), _mm256_loadu_pd(im + p)};
}

inline void Store(double* re, double* im, int p, Quad x) {
  _mm256_storeu_pd(re + p, x.re);
  _mm256_storeu_pd(im + p, x.im);
}

// t = w x2 as (c re - s im, s re + c im), the plain routine's products and
// sums.
inline Quad Twiddle(Quad x2, __m256d c, __m256d s) {
  return {_mm256_sub_pd(_mm256_mul_pd(c, x2.re), _mm256_mul_pd(s, x2.im)),
          _mm256_add_pd(_mm256_mul_pd(s, x2.re), _mm256_mul_pd(c, x2.im))};
}

// x1, x2 = x1 + w x2, x1 - w x2.
inline void Butterfly(Quad& x1, Quad& x2, __m256d c, __m256d s) {
  const Quad t = Twiddle(x2, c, s);
  x2 = {_mm256_sub_pd(x1.re, t.re), _mm256_sub_pd(x1.im, t.im)};
  x1 = {_mm256_add_pd(x1.re, t.re), _mm256_add_pd(x1.im, t.im)};
}

// Rows become columns: out[v][r] = in[r][v].
inline void Transpose(const __m256d in[4], __m256d out[4]) {
  const __m256d t0 = _mm256_unpacklo_pd(in[0], in[1]);
  const __m256d t1 = _mm256_unpackhi_pd(in[0], in[1]);
  const __m256d t2 = _mm256_unpacklo_pd(in[2], in[3]);
  const __m256d t3 = _mm256_unpackhi_pd(in[2], in[3]);
  out[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  out[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  out[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  out[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The reordering and the stages of span 1, 2 and 4. Position p = 8q + r
// takes in[rev(p)] = in[rev3(r) n/8 + rev(q)], so for four neighbouring
// values q' = rev(q) each of the eight inputs of a group is one load; the
// groups' results are turned from lanes into rows and stored at 8 rev(q').
void FirstStages(const float* in, double* re, double* im, int n, const int* order, AnalysisFftSplitCoefs w) {
  static constexpr int kRev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  const int eighth = n / 8;
  const __m256d c1 = _mm256_set1_pd(w.cos[1]);
  const __m256d s1 = _mm256_set1_pd(w.sin[1]);
  for (int u = 0; u < eighth; u += 4) {
    Quad x[8];
    for (int r = 0; r < 8; ++r)
      x[r] = {_mm256_cvtps_pd(_mm_loadu_ps(in + kRev3[r] * eighth + u)), _mm256_setzero_pd()};
    for (int a = 0; a < 8; a += 2) Butterfly(x[a], x[a + 1], c1, s1);
    for (int j = 0; j < 2; ++j) {
      const __m256d c = _mm256_set1_pd(w.cos[2 + j]);
      const __m256d s = _mm256_set1_pd(w.sin[2 + j]);
      Butterfly(x[j], x[j + 2], c, s);
      Butterfly(x[4 + j], x[6 + j], c, s);
    }
    for (int j = 0; j < 4; ++j) Butterfly(x[j], x[j + 4], _mm256_set1_pd(w.cos[4 + j]), _mm256_set1_pd(w.sin[4 + j]));
    for (int half = 0; half < 2; ++half) {
      const __m256d reRows[4] = {x[4 * half].re, x[4 * half + 1].re, x[4 * half + 2].re, x[4 * half + 3].re};
      const __m256d imRows[4] = {x[4 * half].im, x[4 * half + 1].im, x[4 * half + 2].im, x[4 * half + 3].im};
      __m256d reCols[4], imCols[4];
      Transpose(reRows, reCols);
      Transpose(imRows, imCols);
      for (int v = 0; v < 4; ++v) {
        const int p = 8 * order[8 * (u + v)] + 4 * half;
        _mm256_storeu_pd(re + p, reCols[v]);
        _mm256_storeu_pd(im + p, imCols[v]);
      }
    }
  }
}

// One stage of span m (a multiple of 4).
void OneStage(double* re, double* im, int n, int m, AnalysisFftSplitCoefs w) {
  for (int base = 0; base < n; base += 2 * m) {
    for (int j = 0; j < m; j += 4) {
      const int p = base + j;
      Quad a = Load(re, im, p);
      Quad b = Load(re, im, p + m);
      Butterfly(a, b, _mm256_loadu_pd(w.cos + m + j), _mm256_loadu_pd(w.sin + m + j));
      Store(re, im, p, a);
      Store(re, im, p + m, b);
    }
  }
}

// The four values p, p + m, p + 2m, p + 3m that the stages of span m and 2m
// join (m a multiple of 4), after the stage of span m; twiddle j of it.
struct Four {
  Quad a, b, c, d;
};
inline Four FirstOfTwoStages(const double* re, const double* im, int p, int m, int j, AnalysisFftSplitCoefs w) {
  Four x = {Load(re, im, p), Load(re, im, p + m), Load(re, im, p + 2 * m), Load(re, im, p + 3 * m)};
  const __m256d c1 = _mm256_loadu_pd(w.cos + m + j);
  const __m256d s1 = _mm256_loadu_pd(w.sin + m + j);
  Butterfly(x.a, x.b, c1, s1);
  Butterfly(x.c, x.d, c1, s1);
  return x;
}

// The stages of span m and 2m (m a multiple of 4).
void TwoStages(double* re, double* im, int n, int m, AnalysisFftSplitCoefs w) {
  for (int base = 0; base < n; base += 4 * m) {
    for (int j = 0; j < m; j += 4) {
      const int p = base + j;
      auto [a, b, c, d] = FirstOfTwoStages(re, im, p, m, j, w);
      Butterfly(a, c, _mm256_loadu_pd(w.cos + 2 * m + j), _mm256_loadu_pd(w.sin + 2 * m + j));
      Butterfly(b, d, _mm256_loadu_pd(w.cos + 3 * m + j), _mm256_loadu_pd(w.sin + 3 * m + j));
      Store(re, im, p, a);
      Store(re, im, p + m, b);
      Store(re, im, p + 2 * m, c);
      Store(re, im, p + 3 * m, d);
    }
  }
}

// |x| of four values: the square root of re^2 + im^2 in double precision,
// rounded to float.
inline void StoreMagnitudes(float* mag, Quad x) {
  const __m256d energy = _mm256_add_pd(_mm256_mul_pd(x.re, x.re), _mm256_mul_pd(x.im, x.im));
  _mm_storeu_ps(mag, _mm256_cvtpd_ps(_mm256_sqrt_pd(energy)));
}

// The last two stages (span m = n/4 and n/2): the last one only for bins
// 0..n/2-1, that is the sums, whose magnitudes are stored.
void LastStages(const double* re, const double* im, int m, AnalysisFftSplitCoefs w, float* mag) {
  for (int j = 0; j < m; j += 4) {
    const auto [a, b, c, d] = FirstOfTwoStages(re, im, j, m, j, w);
    const Quad tc = Twiddle(c, _mm256_loadu_pd(w.cos + 2 * m + j), _mm256_loadu_pd(w.sin + 2 * m + j));
    const Quad td = Twiddle(d, _mm256_loadu_pd(w.cos + 3 * m + j), _mm256_loadu_pd(w.sin + 3 * m + j));
    StoreMagnitudes(mag + j, {_mm256_add_pd(a.re, tc.re), _mm256_add_pd(a.im, tc.im)});
    StoreMagnitudes(mag + j + m, {_mm256_add_pd(b.re, td.re), _mm256_add_pd(b.im, td.im)});
  }
}

}  // namespace

void FFT_f2mag_avx2(const float* in, double* work, float* mag, int n) {
  const int* order = AnalysisFftOrder(n);
  // The first pass needs four groups of eight, the last two stages a span of
  // at least four.
  if (order == nullptr || n < 32) {
    FFT_f2mag_sse2(in, work, mag, n);
    return;
  }
  const AnalysisFftSplitCoefs w = AnalysisFftSplit(n);
  double* const re = work;
  double* const im = work + n;
  FirstStages(in, re, im, n, order, w);
  int m = 8;
  int stagesLeft = 0;
  for (int span = 8; span < n; span <<= 1) ++stagesLeft;
  if (stagesLeft % 2 != 0) {
    OneStage(re, im, n, m, w);
    m <<= 1;
    --stagesLeft;
  }
  for (; stagesLeft > 2; stagesLeft -= 2, m <<= 2) TwoStages(re, im, n, m, w);
  LastStages(re, im, m, w, mag);
}

}  // namespace kest
KEST_ISA_END
#endif
