// Four double lanes of an AVX2 register (two complex values): the
// operations the analysis's double-precision templates are built on
// (lag_corr_simd.h, double_fft_simd.h). Included inside a file's
// KEST_ISA_BEGIN(KEST_ISA_AVX2).
#pragma once

#include <immintrin.h>

namespace kest {
// Internal to every file that includes it: each level's file gets its own
// copy, built for its instruction set (platform/isa_target.h).
namespace {

struct DoubleLanes256 {
  using T = __m256d;
  static constexpr int kLanes = 4;
  static constexpr int kComplex = 2;
  static T Load(const double* p) { return _mm256_loadu_pd(p); }
  static void Store(double* p, T v) { _mm256_storeu_pd(p, v); }
  static T Broadcast(const double* p) { return _mm256_broadcast_sd(p); }
  static T Zero() { return _mm256_setzero_pd(); }
  static T Add(T a, T b) { return _mm256_add_pd(a, b); }
  static T Sub(T a, T b) { return _mm256_sub_pd(a, b); }
  static T Mul(T a, T b) { return _mm256_mul_pd(a, b); }
  static T SwapReIm(T v) { return _mm256_permute_pd(v, 0x5); }
  // From twiddles (c0, s0, c1, s1) at p: (c0, c0, c1, c1) and
  // (-s0, s0, -s1, s1).
  static void Twiddles(const double* p, T* c, T* s) {
    const T w = _mm256_loadu_pd(p);
    *c = _mm256_movedup_pd(w);
    *s = _mm256_xor_pd(_mm256_permute_pd(w, 0xF), _mm256_set_pd(0.0, -0.0, 0.0, -0.0));
  }
};

}  // namespace
}  // namespace kest
