// psy_short's stereo step with AVX2: eight bands at a time for the energies
// and the window sums, four at a time for the comparisons in double
// precision. Every energy and every window sum takes the plain routine's
// float operations in its order of rows, the comparisons are the same, and
// the scores are integers, so the results match it exactly.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstring>

#include "dsp/psy_short.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX2)

namespace kest {
namespace {

constexpr int kRows = 512;
constexpr int kHalf = 256;

// re^2 + im^2 of 32 interleaved complex values.
void PushRow(float* row, const complex_t* x) {
  for (int k = 0; k < 32; k += 8) {
    const __m256 lo = _mm256_loadu_ps(&x[k].re);      // values k .. k + 3
    const __m256 hi = _mm256_loadu_ps(&x[k + 4].re);  // values k + 4 .. k + 7
    // (e0 e1 e4 e5 e2 e3 e6 e7) back into order.
    const __m256 sums = _mm256_hadd_ps(_mm256_mul_ps(lo, lo), _mm256_mul_ps(hi, hi));
    _mm256_storeu_ps(row + k, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(sums), 0xD8)));
  }
}

// The comparisons of four bands: [e > 5 g] + [e > 10 g] + [e > 20 g] with
// g = background + 0.001 and e = 4 recent + 0.001 in double precision.
__m128i Hits(__m128 background, __m128 recent) {
  const __m256d g = _mm256_add_pd(_mm256_cvtps_pd(background), _mm256_set1_pd(0.001));
  const __m256d e = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(4.0), _mm256_cvtps_pd(recent)), _mm256_set1_pd(0.001));
  const __m256d one = _mm256_set1_pd(1.0);
  __m256d hits = _mm256_and_pd(_mm256_cmp_pd(e, _mm256_mul_pd(_mm256_set1_pd(5.0), g), _CMP_GT_OQ), one);
  hits = _mm256_add_pd(hits, _mm256_and_pd(_mm256_cmp_pd(e, _mm256_mul_pd(_mm256_set1_pd(10.0), g), _CMP_GT_OQ), one));
  hits = _mm256_add_pd(hits, _mm256_and_pd(_mm256_cmp_pd(e, _mm256_mul_pd(_mm256_set1_pd(20.0), g), _CMP_GT_OQ), one));
  return _mm256_cvtpd_epi32(hits);
}

int HorizontalSum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

}  // namespace

int32_t PsyShortStereo_avx2(psy_short& p, const complex_t* a, const complex_t* b) {
  if (p.size < kHalf || p.size >= kRows) p.size = kHalf;
  PushRow(p.energyA[p.size], a);
  PushRow(p.energyB[p.size], b);
  if (++p.size == kRows) {
    std::memmove(p.energyA[0], p.energyA[kHalf], sizeof(float) * 32 * kHalf);
    std::memmove(p.energyB[0], p.energyB[kHalf], sizeof(float) * 32 * kHalf);
    p.size = kHalf;
  }
  const int n = p.size;

  __m128i sumA = _mm_setzero_si128();
  __m128i sumB = _mm_setzero_si128();
  __m128i sumDiff = _mm_setzero_si128();
  for (int k = 0; k < 32; k += 8) {
    // Background rows n - 61 .. n - 46 and recent rows n - 46 .. n - 43,
    // each band's sum in row order.
    __m256 backA = _mm256_setzero_ps(), backB = backA, recentA = backA, recentB = backA;
    for (int r = n - 61; r <= n - 46; ++r) {
      backA = _mm256_add_ps(backA, _mm256_loadu_ps(p.energyA[r] + k));
      backB = _mm256_add_ps(backB, _mm256_loadu_ps(p.energyB[r] + k));
    }
    for (int r = n - 46; r <= n - 43; ++r) {
      recentA = _mm256_add_ps(recentA, _mm256_loadu_ps(p.energyA[r] + k));
      recentB = _mm256_add_ps(recentB, _mm256_loadu_ps(p.energyB[r] + k));
    }
    for (int half = 0; half < 2; ++half) {
      const __m128i weight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPsyShortBandWeight + k + 4 * half));
      const __m128i scoreA = _mm_mullo_epi32(
          weight, half == 0 ? Hits(_mm256_castps256_ps128(backA), _mm256_castps256_ps128(recentA))
                            : Hits(_mm256_extractf128_ps(backA, 1), _mm256_extractf128_ps(recentA, 1)));
      const __m128i scoreB = _mm_mullo_epi32(
          weight, half == 0 ? Hits(_mm256_castps256_ps128(backB), _mm256_castps256_ps128(recentB))
                            : Hits(_mm256_extractf128_ps(backB, 1), _mm256_extractf128_ps(recentB, 1)));
      sumA = _mm_add_epi32(sumA, scoreA);
      sumB = _mm_add_epi32(sumB, scoreB);
      sumDiff = _mm_add_epi32(sumDiff, _mm_abs_epi32(_mm_sub_epi32(scoreA, scoreB)));
    }
  }
  p.resultDiff = HorizontalSum(sumDiff) > psy_short::kDiffLimit ? 1 : 0;
  p.resultA = HorizontalSum(sumA) > psy_short::kChannelLimit ? 1 : 0;
  p.resultB = HorizontalSum(sumB) > psy_short::kChannelLimit ? 1 : 0;
  return p.resultDiff;
}

}  // namespace kest
KEST_ISA_END
#endif
