/*
 * Sets up a two-channel decoding state and decodes each frame by loading its hits, then running
 * the signal path.
 */
#include "decoder/stream/decoder_state.h"

#include "decoder/bitstream/frame_syntax.h"

namespace kest {

DecoderState::DecoderState() {
  storage.channels = 2;
  storage.mode = kModeDecoding;
}

int DecodeFrame(DecoderState& d, int16_t* pcm) {
  // A nonzero load ends the call here, so pcm is left untouched.
  if (load_hits(d.storage, d.signal.frame) != 0) return 1;
  DecodeFrameSignal(d.signal, d.storage.channels, &d.storage.noiseSeed, pcm);
  return 0;
}

}  // namespace kest
