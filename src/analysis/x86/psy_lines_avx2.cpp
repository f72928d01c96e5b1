// The psychoacoustic model's line quantisation with AVX2, eight lines at a
// time. The steps, the divisions and the rounding half away from zero are the
// same float operations as in the plain routine (the division by 4 is taken
// as the product with 0.25, which is the same correctly rounded value), so
// the results match it bit for bit. Groups whose step exponents leave the
// range of a float power of two go to the plain routine.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#include "analysis/psy_model.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX2)

namespace kest {
namespace {

// Eight steps mant 2^exp as ScaleByPowerOfTwo forms them: the mantissa
// rounded to float, times the power of two. False when an exponent lies
// outside -126..127, where the plain routine takes another way.
inline bool Steps(PsyLineSteps s, int i, __m256* out) {
  const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.exp + i));
  const __m256i outside =
      _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(-126), e), _mm256_cmpgt_epi32(e, _mm256_set1_epi32(127)));
  if (!_mm256_testz_si256(outside, outside)) return false;
  const __m256 power = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(e, _mm256_set1_epi32(127)), 23));
  const __m256i mant = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.mant + i));
  *out = _mm256_mul_ps(_mm256_cvtepi32_ps(mant), power);
  return true;
}

// RoundHalfAwayFloat of eight floats: trunc(|y| + 0.5f) with y's sign, the
// addition in single precision; from 2^31 on INT32_MAX or INT32_MIN, NaN 0.
inline __m256i Round(__m256 y) {
  const __m256 magnitude = _mm256_add_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), y), _mm256_set1_ps(0.5f));
  // From 2^31 on the conversion gives INT32_MIN: its negation is itself, and
  // a positive value turns it into INT32_MAX.
  __m256i r = _mm256_cvttps_epi32(magnitude);
  const __m256i negative = _mm256_castps_si256(_mm256_cmp_ps(y, _mm256_setzero_ps(), _CMP_LT_OQ));
  const __m256i over = _mm256_castps_si256(_mm256_cmp_ps(magnitude, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ));
  r = _mm256_xor_si256(r, _mm256_andnot_si256(negative, over));
  r = _mm256_sub_epi32(_mm256_xor_si256(r, negative), negative);
  return _mm256_and_si256(r, _mm256_castps_si256(_mm256_cmp_ps(y, y, _CMP_ORD_Q)));
}

inline void Store(int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

}  // namespace

void PsyQuantiseLines_avx2(const float* s0, const float* s1, PsyLineSteps step0, PsyLineSteps step1, int n,
                           int32_t* qMid, int32_t* qSide) {
  const auto plain = [&](int i, int count) {
    const PsyLineSteps tail0 = {step0.mant + i, step0.exp + i};
    const PsyLineSteps tail1 = {step1.mant + i, step1.exp + i};
    PsyQuantiseLines_c(s0 + i, s1 ? s1 + i : nullptr, tail0, tail1, count, qMid + i, qSide + i);
  };
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 st0, st1;
    if (!Steps(step0, i, &st0) || (s1 != nullptr && !Steps(step1, i, &st1))) {
      plain(i, 8);
      continue;
    }
    if (s1 == nullptr) {
      const __m256i q = Round(_mm256_div_ps(_mm256_loadu_ps(s0 + i), st0));
      Store(qMid + i, q);
      Store(qSide + i, q);
      continue;
    }
    const __m256 quarter = _mm256_set1_ps(0.25f);
    const __m256 u = _mm256_mul_ps(_mm256_div_ps(_mm256_loadu_ps(s0 + i), st0), quarter);
    const __m256 v = _mm256_mul_ps(_mm256_div_ps(_mm256_loadu_ps(s1 + i), st1), quarter);
    Store(qMid + i, Round(_mm256_add_ps(u, v)));
    Store(qSide + i, Round(_mm256_sub_ps(u, v)));
  }
  if (i < n) plain(i, n - i);
}

}  // namespace kest
KEST_ISA_END
#endif
