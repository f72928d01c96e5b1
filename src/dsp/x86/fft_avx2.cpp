// The butterfly stages of fftsse_ex with AVX2: the table stages take four
// complex values per register, the two short stages are the SSE2 ones. Every
// output is formed by the same float operations as in the plain routine (no
// fused multiply-add: AVX2 alone does not enable it), so the results match
// it bit for bit.
#if defined(__x86_64__)
#include <immintrin.h>

#include "dsp/fft.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX2)
#include "dsp/x86/fft_table_stages.h"

namespace kest {
namespace {

inline __m256 Load4(const complex_t* p) { return _mm256_loadu_ps(&p->re); }
inline void Store4(complex_t* p, __m256 v) { _mm256_storeu_ps(&p->re, v); }

// Butterflies of x[k .. k + 3] against x[k + h .. k + h + 3]; s4 holds
// (s, s) and w4 (c - s, c + s) of each of the four twiddles.
inline void TableQuad(complex_t* x, unsigned k, unsigned h, __m256 s4, __m256 w4) {
  const __m256 a = Load4(x + k);
  const __m256 b = Load4(x + k + h);
  const __m256 d = _mm256_sub_ps(a, b);                                      // (dr, di) four times
  const __m256 swapped = _mm256_permute_ps(d, _MM_SHUFFLE(2, 3, 0, 1));      // (di, dr)
  const __m256 diff = _mm256_sub_ps(d, swapped);                             // dr - di in even lanes
  const __m256 t = _mm256_mul_ps(_mm256_permute_ps(diff, _MM_SHUFFLE(2, 2, 0, 0)), s4);
  Store4(x + k, _mm256_add_ps(a, b));
  Store4(x + k + h, _mm256_add_ps(_mm256_mul_ps(d, w4), t));
}

}  // namespace

void FftButterflies_avx2(complex_t* x, int n, int dir, const float* table) {
  const unsigned count = 1u << n;
  if (count < 8) {
    FftButterflies_c(x, n, dir, table);  // no table stage; too short to gain
    return;
  }

  WalkTableStages(count, table, [x, count](unsigned j, unsigned h, const TwiddleGroup& t) {
    const __m256 s4 = _mm256_set_m128(t.s23, t.s01);
    const __m256 w4 = _mm256_set_m128(t.w23, t.w01);
    for (unsigned i = j; i < count; i += 2 * h) TableQuad(x, i, h, s4, w4);
  });

  FftShortStages_sse2(x, count, dir);
}

}  // namespace kest
KEST_ISA_END
#endif
