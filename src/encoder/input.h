// The encoder's input side: opening the input with its summary, refilling
// the two channel buffers (with a decaying continuation past the end of the
// input), and measuring the bitrate of an output against the input.
#pragma once

#include <cstdint>
#include <string>

#include "encoder/side_files.h"
#include "encoder/wave_file.h"

namespace kest {

// Opens the input and prints its summary. Returns true when the encoder can
// code it: a readable WAV or AIFF file of two channels at 44100 Hz with PCM
// or IEEE float samples and at least one sample frame. Otherwise says why on
// standard error (a channel count other than two also with the line "Only
// wavs with 2 channels are supported." on standard output) and returns
// false.
bool OpenEncoderInput(WaveFile& input, const char* path);

// The record of an input whose samples have all been read: its format and
// the frames and CRC-32 of the samples read.
InputRecord RecordOfInput(const WaveFile& input);

// Reads the samples of the input that have not been read yet, for its
// record. False when a read fails (input.readError() says why).
bool ReadRestOfInput(WaveFile& input);

// The last sample value of each channel; past the end of the input each
// channel continues from it, decaying by 0.999 per sample.
struct InputDecay {
  float last[2] = {0.0f, 0.0f};
};

// For both channel buffers of keep + count floats: moves the keep samples at
// count .. count + keep - 1 to the front, reads count new frames behind them
// and continues past the end of the input with the decay. Returns 0.
int RefillInput(InputDecay& decay, WaveFile& input, float* const channels[2], int keep, int count);

// Bit/s of the file `outputName` over `frames` sample frames at
// `sampleRate`: bytes x 8 x sample rate / frames (infinite or not a number
// for 0 frames). -1 when the file cannot be opened.
double MeasureBitrate(const std::string& outputName, uint32_t sampleRate, uint64_t frames);

}  // namespace kest
