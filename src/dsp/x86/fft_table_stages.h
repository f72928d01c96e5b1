// The walk over the table stages of the SIMD butterflies: for every stage
// (half-size h = N/2 down to 4) and every group of four twiddles j .. j + 3,
// the twiddles as register pairs, handed to `group` with j and h. Each file
// that includes it gets its own copy, built for the file's instruction set
// (platform/isa_target.h).
#pragma once

#include <emmintrin.h>

namespace kest {
namespace {

// (s, s) and (c - s, c + s) of twiddles j, j + 1 (lo) and j + 2, j + 3 (hi).
struct TwiddleGroup {
  __m128 s01, s23, w01, w23;
};

template <typename Group>
inline void WalkTableStages(unsigned count, const float* table, Group&& group) {
  const float* block = table;
  for (unsigned h = count >> 1; h >= 4; h >>= 1) {
    for (unsigned j = 0; j < h; j += 4) {
      const float* twiddles = block + 2 * j;
      const __m128 s = _mm_loadu_ps(twiddles);
      const __m128 cMinusS = _mm_loadu_ps(twiddles + 4);
      const __m128 cPlusS = _mm_add_ps(cMinusS, _mm_mul_ps(_mm_set1_ps(2.0f), s));
      group(j, h,
            TwiddleGroup{_mm_unpacklo_ps(s, s), _mm_unpackhi_ps(s, s), _mm_unpacklo_ps(cMinusS, cPlusS),
                         _mm_unpackhi_ps(cMinusS, cPlusS)});
    }
    block += 2 * h;
  }
}

}  // namespace
}  // namespace kest
