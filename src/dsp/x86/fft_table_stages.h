// The table stages of the SIMD butterflies: the walk over them (for every
// stage, half-size h = N/2 down to 4, and every group of four twiddles
// j .. j + 3, the twiddles as register pairs, handed to `group` with j and
// h), and the stages themselves over a register width L (float_lanes_*.h),
// L::kLanes / 2 complex values per register. Every output is formed by the
// same float operations as in the plain routine (sign changes are exact), so
// the results match it bit for bit. Each file that includes it gets its own
// copy, built for the file's instruction set (platform/isa_target.h).
#pragma once

#include <emmintrin.h>

// complex_t: dsp/complex.h, included before the marks of the file.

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

// Butterflies of x[k ..] against x[k + h ..], one register of each; s holds
// (s, s) and w (c - s, c + s) of each value's twiddle.
template <typename L>
inline void TableButterflies(complex_t* x, unsigned k, unsigned h, typename L::T s, typename L::T w) {
  const typename L::T a = L::Load(&x[k].re);
  const typename L::T b = L::Load(&x[k + h].re);
  const typename L::T d = L::Sub(a, b);                  // (dr, di) of each value
  const typename L::T diff = L::Sub(d, L::SwapPairs(d));  // dr - di in even lanes
  const typename L::T t = L::Mul(L::DupEven(diff), s);
  L::Store(&x[k].re, L::Add(a, b));
  L::Store(&x[k + h].re, L::Add(L::Mul(d, w), t));
}

// Every table stage of 2^n = count points (count >= 8).
template <typename L>
inline void TableStages(complex_t* x, unsigned count, const float* table) {
  constexpr unsigned kValues = L::kLanes / 2;  // complex values per register
  static_assert(kValues == 2 || kValues == 4);
  WalkTableStages(count, table, [x, count](unsigned j, unsigned h, const TwiddleGroup& t) {
    if constexpr (kValues == 2) {
      for (unsigned i = j; i < count; i += 2 * h) {
        TableButterflies<L>(x, i, h, t.s01, t.w01);
        TableButterflies<L>(x, i + 2, h, t.s23, t.w23);
      }
    } else {
      const typename L::T s = L::Join(t.s01, t.s23), w = L::Join(t.w01, t.w23);
      for (unsigned i = j; i < count; i += 2 * h) TableButterflies<L>(x, i, h, s, w);
    }
  });
}

}  // namespace
}  // namespace kest
