// Two double lanes of an SSE2 register (one complex value): the operations
// the analysis's double-precision templates are built on (lag_corr_simd.h,
// double_fft_simd.h). SSE2 is the x86-64 baseline.
#pragma once

#include <emmintrin.h>

namespace kest {
// Internal to every file that includes it: each level's file gets its own
// copy, built for its instruction set (platform/isa_target.h).
namespace {

struct DoubleLanes128 {
  using T = __m128d;
  static constexpr int kLanes = 2;
  static constexpr int kComplex = 1;
  static T Load(const double* p) { return _mm_loadu_pd(p); }
  static void Store(double* p, T v) { _mm_storeu_pd(p, v); }
  static T Broadcast(const double* p) { return _mm_set1_pd(*p); }
  static T Zero() { return _mm_setzero_pd(); }
  static T Add(T a, T b) { return _mm_add_pd(a, b); }
  static T Sub(T a, T b) { return _mm_sub_pd(a, b); }
  static T Mul(T a, T b) { return _mm_mul_pd(a, b); }
  // (re, im) -> (im, re) in every complex value.
  static T SwapReIm(T v) { return _mm_shuffle_pd(v, v, 1); }
  // From twiddles (c, s) at p, one per complex value: (c, c) and (-s, s).
  static void Twiddles(const double* p, T* c, T* s) {
    const T w = _mm_loadu_pd(p);
    *c = _mm_unpacklo_pd(w, w);
    *s = _mm_xor_pd(_mm_unpackhi_pd(w, w), _mm_set_pd(0.0, -0.0));
  }
};

}  // namespace
}  // namespace kest
