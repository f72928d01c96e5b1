// The real QMF bank's analysis and synthesis steps with AVX2, eight outputs
// a register (the templates of qmf_simd.h); bit for bit the plain routines.
#if defined(__x86_64__)
#include <immintrin.h>

#include "dsp/dsp_tables.h"
#include "dsp/qmf.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX2)
#include "dsp/x86/qmf_simd.h"

namespace kest {
namespace {

struct F256 {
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
};

}  // namespace

void QmfAnalysis_avx2(DspFloatDctQMF& q, float* outSamples, const float* inSamples) {
  qmf_simd::Analysis<F256>(q, outSamples, inSamples);
}

void QmfSynthesis_avx2(DspFloatDctQMF& q, const float* inSubbands, float* outSamples) {
  qmf_simd::Synthesis<F256>(q, inSubbands, outSamples);
}

}  // namespace kest
KEST_ISA_END
#endif
