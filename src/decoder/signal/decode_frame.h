// The signal path of one decoder: the frame record and everything that turns
// a decoded frame into PCM (dequantiser work tables, synthesis state,
// post-hit correction state). One instance per decoder; nothing shared.
#pragma once

#include <cstdint>

#include "decoder/bitstream/records.h"
#include "decoder/signal/dequant.h"
#include "decoder/signal/inverse_transform.h"
#include "decoder/signal/post_hit.h"

namespace kest {

struct SignalPath {
  SignalPath();  // zero frame record and histories
  SignalPath(const SignalPath&) = delete;
  SignalPath& operator=(const SignalPath&) = delete;

  HitFrame frame;
  DequantTables dequant;
  SynthesisState synthesis;
  CorrectionState correction;
};

// Everything after the frame decoder: dequantisation, noise, inverse
// transform and overlap-add of each channel, correction and limiting into
// pcm (1024 x channels interleaved samples; null uses a scratch buffer).
void DecodeFrameSignal(SignalPath& s, int channels, uint32_t* noiseSeed, int16_t* pcm);

}  // namespace kest
