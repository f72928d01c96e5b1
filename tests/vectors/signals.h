// Deterministic test audio for the known answers: stereo signals built with
// integer arithmetic only (an integer sine, a linear congruential noise
// source, multiply-and-shift envelopes), so the same samples come out with
// every compiler and maths library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kest::vectors {

// Interleaved stereo samples on a 24-bit scale (-2^23 .. 2^23 - 1).
using Stereo24 = std::vector<int32_t>;

// sin(2 pi phase / 2^32) in Q30.
int32_t IntSin(uint32_t phase);

// Tones with vibrato and level swells over a bass line, a light noise bed,
// and hits: noise bursts with a sharp attack, in both channels or in one
// channel only, clicks, and a short stretch of digital silence.
Stereo24 MusicLike(uint32_t frames, uint32_t seed);

// A rising sweep up to the top of the band over steady noise, anti-phase
// stretches (the difference signal dominates), identical channels, a loud
// passage near full scale and silence.
Stereo24 SweepAndTexture(uint32_t frames, uint32_t seed);

// Input files for the encoder, built from a signal.
std::vector<uint8_t> Wav16(const Stereo24& s);
std::vector<uint8_t> Aiff24(const Stereo24& s);

struct EncoderInput {
  std::string name;       // base name of the input file, also its key
  std::string extension;  // ".wav" or ".aiff"
  std::vector<uint8_t> (*make)();
};

// The inputs whose encodings are known answers, a few seconds each.
const std::vector<EncoderInput>& EncoderInputs();

}  // namespace kest::vectors
