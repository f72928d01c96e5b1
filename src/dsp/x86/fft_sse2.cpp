// The butterfly stages of fftsse_ex with SSE2, two complex values per
// register: the table stages of fft_table_stages.h and the two short
// stages. Every output is formed by the same float operations as in the
// plain routine (sign changes are exact), so the results match it bit for
// bit.
#if defined(__x86_64__)
#include <emmintrin.h>

#include <cstdint>

#include "dsp/fft.h"
#include "dsp/x86/fft_table_stages.h"
#include "dsp/x86/float_lanes_sse2.h"

namespace kest {
namespace {

inline __m128 Load2(const complex_t* p) { return _mm_loadu_ps(&p->re); }
inline void Store2(complex_t* p, __m128 v) { _mm_storeu_ps(&p->re, v); }

}  // namespace

void FftShortStages_sse2(complex_t* x, unsigned count, int dir) {
  // Half-size 2: d of the second butterfly turns to (di, -dr) forwards and
  // (-di, dr) backwards.
  const __m128 turn = dir != 0 ? _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, 0, 0))
                               : _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, 0));
  for (unsigned i = 0; i < count; i += 4) {
    const __m128 a = Load2(x + i);
    const __m128 b = Load2(x + i + 2);
    const __m128 d = _mm_sub_ps(a, b);
    Store2(x + i, _mm_add_ps(a, b));
    Store2(x + i + 2, _mm_xor_ps(_mm_shuffle_ps(d, d, _MM_SHUFFLE(2, 3, 1, 0)), turn));
  }
  // Half-size 1, two pairs at a time.
  for (unsigned i = 0; i < count; i += 4) {
    const __m128 v0 = Load2(x + i);
    const __m128 v1 = Load2(x + i + 2);
    const __m128 a = _mm_movelh_ps(v0, v1);
    const __m128 b = _mm_movehl_ps(v1, v0);
    const __m128 sum = _mm_add_ps(a, b);
    const __m128 diff = _mm_sub_ps(a, b);
    Store2(x + i, _mm_movelh_ps(sum, diff));
    Store2(x + i + 2, _mm_movehl_ps(diff, sum));
  }
}

void FftButterflies_sse2(complex_t* x, int n, int dir, const float* table) {
  const unsigned count = 1u << n;
  if (count < 8) {
    FftButterflies_c(x, n, dir, table);  // no table stage; too short to gain
    return;
  }

  TableStages<FloatLanes128>(x, count, table);

  FftShortStages_sse2(x, count, dir);
}

}  // namespace kest
#endif
