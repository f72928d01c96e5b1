// The decoding library's state as one instance: block coder state, frame
// record, synthesis and post-hit correction state, dequantiser work tables.
// The decode program holds one, the filter one per stream; two decoders
// share nothing mutable.
#pragma once

#include <cstdint>

#include "decoder/bitstream/ari_storage.h"
#include "decoder/signal/decode_frame.h"

namespace kest {

struct DecoderState {
  DecoderState();
  DecoderState(const DecoderState&) = delete;
  DecoderState& operator=(const DecoderState&) = delete;

  AriLossyStorage storage;
  SignalPath signal;
};

// Decodes one frame: returns 1 when the frame position holds the
// end-of-block decision (nothing else is done, pcm untouched), 0 when 1024
// interleaved samples per channel were written to pcm (null: scratch).
int DecodeFrame(DecoderState& d, int16_t* pcm);

}  // namespace kest
