// The real QMF bank's analysis and synthesis steps with AVX2, eight outputs
// a register (the templates of qmf_simd.h); bit for bit the plain routines.
#if defined(__x86_64__)
#include <immintrin.h>

#include "dsp/dsp_tables.h"
#include "dsp/qmf.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX2)
#include "dsp/x86/qmf_simd.h"
#include "dsp/x86/float_lanes_avx2.h"

namespace kest {
namespace {

using F256 = FloatLanes256;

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
