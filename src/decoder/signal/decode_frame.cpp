/*
 * Runs one decoded frame through the signal path in a fixed order: step tables from the band
 * indices, dequantisation with noise, high-band noise fill, then inverse transform and overlap-add
 * per channel, and correction into PCM. Every noise step advances the same *noiseSeed, so this
 * order fixes the output.
 */
#include "decoder/signal/decode_frame.h"

#include <algorithm>
#include <cstring>

#include "decoder/signal/pow_tables.h"

namespace kest {

SignalPath::SignalPath() {
  std::memset(&frame, 0, sizeof frame);
  std::memset(&dequant, 0, sizeof dequant);
}

void DecodeFrameSignal(SignalPath& s, int channels, uint32_t* noiseSeed, int16_t* pcm) {
  HitFrame& f = s.frame;
  DequantQuants(s.dequant, f.bandIndex, channels, 0);
  Dequant(s.dequant, f.quantLines, channels, noiseSeed, f.postHit);
  // A channel count of zero or less gives no rows; more than two gives two.
  const int rows = std::clamp(channels, 0, 2);
  for (int c = 0; c < rows; ++c)
    HighBandNoiseFill(s.dequant, f.quantLines[c], f.sideWord[c], noiseSeed);
  for (int c = 0; c < rows; ++c) {
    InverseTransform(s.synthesis, f.quantLines[c]);
    OverlapAdd(s.synthesis, c, f.quantLines[c]);
  }
  s.correction.channels = rows;
  PerformCorrection(s.correction, s.synthesis, pcm, f);
}

}  // namespace kest
