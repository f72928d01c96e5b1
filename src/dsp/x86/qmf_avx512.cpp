// The real QMF bank's analysis and synthesis steps with AVX-512, sixteen
// outputs a register (the templates of qmf_simd.h); bit for bit the plain
// routines.
#if defined(__x86_64__)
// The compiler's own AVX-512 headers (GCC 12) build their "undefined"
// vectors from a self-initialised variable, which these checks report at
// every intrinsic that uses one; nothing of this file is uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdint>

#include "dsp/dsp_tables.h"
#include "dsp/qmf.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX512)
#include "dsp/x86/qmf_simd.h"

namespace kest {
namespace {

struct F512 {
  using T = __m512;
  static constexpr int kLanes = 16;
  static T Load(const float* p) { return _mm512_loadu_ps(p); }
  static void Store(float* p, T v) { _mm512_storeu_ps(p, v); }
  static T Set1(float x) { return _mm512_set1_ps(x); }
  static T Zero() { return _mm512_setzero_ps(); }
  static T Add(T a, T b) { return _mm512_add_ps(a, b); }
  static T Sub(T a, T b) { return _mm512_sub_ps(a, b); }
  static T Mul(T a, T b) { return _mm512_mul_ps(a, b); }
  static T Neg(T a) {
    return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MIN)));
  }
  static T Reverse(T v) {
    return _mm512_permutexvar_ps(_mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), v);
  }
};

}  // namespace

void QmfAnalysis_avx512(DspFloatDctQMF& q, float* outSamples, const float* inSamples) {
  qmf_simd::Analysis<F512>(q, outSamples, inSamples);
}

void QmfSynthesis_avx512(DspFloatDctQMF& q, const float* inSubbands, float* outSamples) {
  qmf_simd::Synthesis<F512>(q, inSubbands, outSamples);
}

}  // namespace kest
KEST_ISA_END
#endif
