/*
 * Fills the table of routine forms for one instruction-set level. Every slot starts at its plain
 * form, then each level that isa reaches, from SSE2 up to AVX-512, writes its own forms over the
 * slots it covers. Builds other than x86-64 keep the plain forms for any isa.
 */
#include "decoder/signal/decoder_forms.h"

namespace kest {

void FillDecoderForms(DecoderForms& k, plat::Isa isa) {
  // Positional initialisation, so this order must match the member order of DecoderForms.
  k = {FftStage_c,      QmfAnalysisSums_c,  QmfSynthesisSums_c, PreTwiddle_c,  PostTwiddle_c,
       OverlapAdd_c,    QmfDct_c,           QmfIdct_c,          DequantStereo_c, NoiseGains_c,
       HighBandEnvelope_c, HighBandMix_c,   LimitStereo_c,      HitPlainRow_c};
#if defined(__x86_64__)
  using plat::Isa;
  // Levels are applied in increasing order, so the highest level reached wins each slot; at AVX2,
  // limitStereo is written three times and ends as the AVX2 form.
  if (isa >= Isa::kSse2) {
    k.limitStereo = LimitStereo_sse2;
  }
  // At this level the DCT, dequant, noise, envelope, mix and hit slots stay plain.
  if (isa >= Isa::kSse41) {
    k.fftStage = FftStage_sse41;
    k.qmfAnalysisSums = QmfAnalysisSums_sse41;
    k.qmfSynthesisSums = QmfSynthesisSums_sse41;
    k.preTwiddle = PreTwiddle_sse41;
    k.postTwiddle = PostTwiddle_sse41;
    k.overlapAdd = OverlapAdd_sse41;
    k.limitStereo = LimitStereo_sse41;
  }
  if (isa >= Isa::kAvx2) {
    k.fftStage = FftStage_avx2;
    k.qmfAnalysisSums = QmfAnalysisSums_avx2;
    k.qmfSynthesisSums = QmfSynthesisSums_avx2;
    k.preTwiddle = PreTwiddle_avx2;
    k.postTwiddle = PostTwiddle_avx2;
    k.overlapAdd = OverlapAdd_avx2;
    k.qmfDct = QmfDct_avx2;
    k.qmfIdct = QmfIdct_avx2;
    k.dequantStereo = DequantStereo_avx2;
    k.noiseGains = NoiseGains_avx2;
    k.highBandEnvelope = HighBandEnvelope_avx2;
    k.highBandMix = HighBandMix_avx2;
    k.limitStereo = LimitStereo_avx2;
    k.hitPlainRow = HitPlainRow_avx2;
  }
  if (isa >= Isa::kAvx512) {
    k.fftStage = FftStage_avx512;
    k.qmfAnalysisSums = QmfAnalysisSums_avx512;
    k.qmfSynthesisSums = QmfSynthesisSums_avx512;
    k.preTwiddle = PreTwiddle_avx512;
    k.postTwiddle = PostTwiddle_avx512;
    k.overlapAdd = OverlapAdd_avx512;
    k.qmfDct = QmfDct_avx512;
    k.qmfIdct = QmfIdct_avx512;
    k.dequantStereo = DequantStereo_avx512;
    k.noiseGains = NoiseGains_avx512;
    k.highBandEnvelope = HighBandEnvelope_avx512;
    k.highBandMix = HighBandMix_avx512;
    k.limitStereo = LimitStereo_avx512;
    k.hitPlainRow = HitPlainRow_avx512;
  }
#else
  (void)isa;
#endif
}

}  // namespace kest
