// Sixteen float lanes of an AVX-512 register: the operations every float
// form of the signal-processing library builds its templates on
// (qmf_simd.h, kbf32_simd.h). Included inside a file's
// KEST_ISA_BEGIN(KEST_ISA_AVX512).
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace kest {

struct FloatLanes512 {
  using T = __m512;
  static constexpr int kLanes = 16;
  static T Load(const float* p) { return _mm512_loadu_ps(p); }
  static void Store(float* p, T v) { _mm512_storeu_ps(p, v); }
  static T Set1(float x) { return _mm512_set1_ps(x); }
  static T Zero() { return _mm512_setzero_ps(); }
  static T Add(T a, T b) { return _mm512_add_ps(a, b); }
  static T Sub(T a, T b) { return _mm512_sub_ps(a, b); }
  static T Mul(T a, T b) { return _mm512_mul_ps(a, b); }
  // The sign bit flipped with integer operations of the base set.
  static T Neg(T a) {
    return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MIN)));
  }
  static T Reverse(T v) {
    return _mm512_permutexvar_ps(_mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), v);
  }
};

}  // namespace kest
