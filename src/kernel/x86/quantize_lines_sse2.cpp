// The kernel's line quantisation with SSE2, four lines at a time. The steps,
// the scaling and the divisions are the same float operations as in the plain
// routine, and so are the rounding half away from zero and the limit to the
// coder's range, so the results match it bit for bit.
#if defined(__x86_64__)
#include <emmintrin.h>

#include <cstdint>

#include "decoder/bitstream/frame_syntax.h"
#include "kernel/kernel_state.h"

namespace kest::kernel {
namespace {

// Four steps mant x 2^shift in single precision, shift = exp + 32 limited to
// 0..32. Rounding the mantissa to float and then scaling by the power of two
// gives the same float as rounding the 64-bit product once.
inline __m128 Steps(LineSteps s, int i) {
  const __m128i mant = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.mant + i));
  __m128i shift = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.exp + i)), _mm_set1_epi32(32));
  // max(shift, 0) and min(shift, 32) with SSE2 compares.
  shift = _mm_and_si128(shift, _mm_cmpgt_epi32(shift, _mm_setzero_si128()));
  const __m128i over = _mm_cmpgt_epi32(shift, _mm_set1_epi32(32));
  shift = _mm_or_si128(_mm_andnot_si128(over, shift), _mm_and_si128(over, _mm_set1_epi32(32)));
  const __m128 power = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(shift, _mm_set1_epi32(127)), 23));
  return _mm_mul_ps(_mm_cvtepi32_ps(mant), power);
}

// RoundHalfAwayFloat and ClampLine of four floats: trunc(|x| + 0.5f), the
// addition in single precision, limited to the coder's range, with x's sign;
// NaN gives 0.
inline __m128i RoundFour(__m128 x) {
  const __m128 signBit = _mm_set1_ps(-0.0f);
  const __m128 magnitude = _mm_add_ps(_mm_andnot_ps(signBit, x), _mm_set1_ps(0.5f));
  // Truncation; from 2^31 on (and for NaN) the conversion gives INT32_MIN.
  __m128i r = _mm_cvttps_epi32(magnitude);
  const __m128i limit = _mm_set1_epi32(kMaxValueMagnitude);
  const __m128i over = _mm_or_si128(_mm_cmpeq_epi32(r, _mm_set1_epi32(INT32_MIN)), _mm_cmpgt_epi32(r, limit));
  r = _mm_or_si128(_mm_andnot_si128(over, r), _mm_and_si128(over, limit));
  r = _mm_and_si128(r, _mm_castps_si128(_mm_cmpord_ps(x, x)));
  const __m128i negative = _mm_castps_si128(_mm_cmplt_ps(x, _mm_setzero_ps()));
  return _mm_sub_epi32(_mm_xor_si128(r, negative), negative);
}

inline void Store(int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

}  // namespace

void QuantiseLines_sse2(const float* s0, const float* s1, LineSteps step0, LineSteps step1, int n, int32_t* q0,
                        int32_t* q1) {
  const int vectorEnd = n & ~3;
  if (s1 == nullptr) {
    const __m128 scale = _mm_set1_ps(4294967296.0f);
    for (int i = 0; i < vectorEnd; i += 4) {
      const __m128 x = _mm_div_ps(_mm_mul_ps(_mm_loadu_ps(s0 + i), scale), Steps(step0, i));
      const __m128i q = RoundFour(x);
      Store(q0 + i, q);
      Store(q1 + i, q);
    }
  } else {
    const __m128 scale = _mm_set1_ps(1073741824.0f);
    for (int i = 0; i < vectorEnd; i += 4) {
      const __m128 a = _mm_div_ps(_mm_mul_ps(_mm_loadu_ps(s0 + i), scale), Steps(step0, i));
      const __m128 b = _mm_div_ps(_mm_mul_ps(_mm_loadu_ps(s1 + i), scale), Steps(step1, i));
      Store(q0 + i, RoundFour(_mm_add_ps(a, b)));
      Store(q1 + i, RoundFour(_mm_sub_ps(a, b)));
    }
  }
  if (vectorEnd < n) {
    const LineSteps tail0 = {step0.mant + vectorEnd, step0.exp + vectorEnd};
    const LineSteps tail1 = {step1.mant + vectorEnd, step1.exp + vectorEnd};
    QuantiseLines_c(s0 + vectorEnd, s1 ? s1 + vectorEnd : nullptr, tail0, tail1, n - vectorEnd, q0 + vectorEnd,
                    q1 + vectorEnd);
  }
}

}  // namespace kest::kernel
#endif
