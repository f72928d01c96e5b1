// The encoder's input side: opening the input with its summary, refilling
// the two channel buffers (with a decaying continuation past the end of the
// input), and measuring the bitrate of an output against the input.
#pragma once

#include <string>

#include "encoder/wave_file.h"

namespace kest {

// Opens the input and prints its summary. Returns 1 when it has two channels;
// otherwise prints that only two channels are supported and returns 0 (the
// encoder then ends). An input that cannot be opened keeps the WaveFile's
// defaults (two channels, no samples) and is reported as "Error".
int OpenEncoderInput(WaveFile& input, const char* path);

// The last sample value of each channel; past the end of the input each
// channel continues from it, decaying by 0.999 per sample.
struct InputDecay {
  float last[2] = {0.0f, 0.0f};
};

// For both channel buffers of keep + count floats: moves the keep samples at
// count .. count + keep - 1 to the front, reads count new frames behind them
// and continues past the end of the input with the decay. Returns 0.
int RefillInput(InputDecay& decay, WaveFile& input, float* const channels[2], int keep, int count);

// Bit/s of the file `outputName` over the audio read so far:
// bytes x 8 x sample rate / framesDone (infinite or not a number with no
// frames read). -1 when the file cannot be opened.
double MeasureBitrate(const std::string& outputName, const WaveFile& input);

}  // namespace kest
