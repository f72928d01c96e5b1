// Eight float lanes of an AVX2 register: the operations every float form of
// the signal-processing library builds its templates on (qmf_simd.h,
// kbf32_simd.h, fft_table_stages.h). Included inside a file's KEST_ISA_BEGIN(KEST_ISA_AVX2).
#pragma once

#include <immintrin.h>

namespace kest {

struct FloatLanes256 {
  using T = __m256;
  static constexpr int kLanes = 8;
  static T Load(const float* p) { return _mm256_loadu_ps(p); }
  static void Store(float* p, T v) { _mm256_storeu_ps(p, v); }
  static T Set1(float x) { return _mm256_set1_ps(x); }
  static T Zero() { return _mm256_setzero_ps(); }
  static T Add(T a, T b) { return _mm256_add_ps(a, b); }
  static T Sub(T a, T b) { return _mm256_sub_ps(a, b); }
  static T Mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static T Neg(T a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
  static T Reverse(T v) { return _mm256_permutevar8x32_ps(v, _mm256_set_epi32(0, 1, 2, 3, 4, 5, 6, 7)); }
  // (a, b) -> (b, a) in every pair of lanes (the parts of a complex value).
  static T SwapPairs(T v) { return _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1)); }
  // The even lane of every pair in both of its lanes.
  static T DupEven(T v) { return _mm256_permute_ps(v, _MM_SHUFFLE(2, 2, 0, 0)); }
  // Two 128-bit halves, low first.
  static T Join(__m128 lo, __m128 hi) { return _mm256_set_m128(hi, lo); }
};

}  // namespace kest
