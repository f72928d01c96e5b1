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
#include "dsp/x86/float_lanes_avx512.h"

namespace kest {
namespace {

using F512 = FloatLanes512;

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
