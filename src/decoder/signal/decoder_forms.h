// The decoding library's routines that have faster forms beside their plain
// reference: one table, filled for a level of instruction sets
// (platform/cpu_features.h). The library uses ChosenDecoderForms();
// tests/checkasm fills one table per level the processor has and compares
// each form with the plain one.
//
// The signal path's inner loops are described in dsp_kernels.h; the block
// coder's forms have a table of their own (bitstream/bitstream_forms.h).
#pragma once

#include <cstdint>

#include "decoder/signal/dsp_kernels.h"
#include "platform/cpu_features.h"

namespace kest {

struct DecoderForms {
  FftStageFn fftStage;
  QmfAnalysisSumsFn qmfAnalysisSums;
  QmfSynthesisSumsFn qmfSynthesisSums;
  PreTwiddleFn preTwiddle;
  PostTwiddleFn postTwiddle;
  OverlapAddFn overlapAdd;
  QmfDctFn qmfDct;
  QmfDctFn qmfIdct;
  DequantStereoFn dequantStereo;
  NoiseGainsFn noiseGains;
  HighBandEnvelopeFn highBandEnvelope;
  HighBandMixFn highBandMix;
  LimitStereoFn limitStereo;
  HitPlainRowFn hitPlainRow;

  // Every member is one routine's slot; a new slot raises the count (and
  // tests/checkasm then asks for its check).
  static constexpr int kSlotCount = 14;
};
static_assert(sizeof(DecoderForms) == DecoderForms::kSlotCount * sizeof(void (*)()));

// The plain forms, then the forms of every level up to `isa`.
void FillDecoderForms(DecoderForms& f, plat::Isa isa);
// The forms in use, chosen once.
inline const DecoderForms& ChosenDecoderForms() { return plat::ChosenForms<DecoderForms, FillDecoderForms>(); }

}  // namespace kest
