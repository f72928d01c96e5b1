// SSE2 forms of the signal path's inner loops (see dsp_kernels.h): the
// x86-64 baseline, built without any wider set. Each gives exactly the plain
// form's values.
#if defined(__x86_64__)
#include <emmintrin.h>

#include "decoder/signal/dsp_kernels.h"
#include "decoder/signal/limiter.h"

namespace kest {

namespace {

inline __m128i Load(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

// Eight sample frames a step; a step with a sample beyond the knee goes
// through the plain limiter.
void LimitStereo_sse2(const int32_t* left, const int32_t* right, const LimiterCurve& curve, int16_t* pcm) {
  const __m128i below = _mm_set1_epi32(-kLimiterKnee - 1), above = _mm_set1_epi32(kLimiterKnee);
  for (int i = 0; i < 1024; i += 8) {
    const __m128i l0 = Load(left + i), l1 = Load(left + i + 4), r0 = Load(right + i), r1 = Load(right + i + 4);
    __m128i out = _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi32(l0, above), _mm_cmpgt_epi32(below, l0)),
                               _mm_or_si128(_mm_cmpgt_epi32(l1, above), _mm_cmpgt_epi32(below, l1)));
    out = _mm_or_si128(out, _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi32(r0, above), _mm_cmpgt_epi32(below, r0)),
                                         _mm_or_si128(_mm_cmpgt_epi32(r1, above), _mm_cmpgt_epi32(below, r1))));
    if (_mm_movemask_epi8(out) != 0) {
      for (int j = i; j < i + 8; ++j) {
        pcm[2 * j] = SoftLimit(left[j], curve);
        pcm[2 * j + 1] = SoftLimit(right[j], curve);
      }
      continue;
    }
    // Within the knee every sample fits 16 bits as it is.
    const __m128i l = _mm_packs_epi32(l0, l1), r = _mm_packs_epi32(r0, r1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + 2 * i), _mm_unpacklo_epi16(l, r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + 2 * i + 8), _mm_unpackhi_epi16(l, r));
  }
}

}  // namespace kest
#endif
