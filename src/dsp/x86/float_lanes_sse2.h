// Four float lanes of an SSE2 register (two complex values): the operations
// the float templates of the signal-processing library take
// (fft_table_stages.h). SSE2 is the x86-64 baseline; the struct is internal
// to every file that includes it, so a file of a wider level that includes
// it gets its own copy (platform/isa_target.h).
#pragma once

#include <emmintrin.h>

namespace kest {
namespace {

struct FloatLanes128 {
  using T = __m128;
  static constexpr int kLanes = 4;
  static T Load(const float* p) { return _mm_loadu_ps(p); }
  static void Store(float* p, T v) { _mm_storeu_ps(p, v); }
  static T Add(T a, T b) { return _mm_add_ps(a, b); }
  static T Sub(T a, T b) { return _mm_sub_ps(a, b); }
  static T Mul(T a, T b) { return _mm_mul_ps(a, b); }
  // (a, b) -> (b, a) in every pair of lanes (the parts of a complex value).
  static T SwapPairs(T v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)); }
  // The even lane of every pair in both of its lanes.
  static T DupEven(T v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 0, 0)); }
};

}  // namespace
}  // namespace kest
