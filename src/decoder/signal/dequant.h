// Dequantisation and noise fill: turns a frame's band indices and quantised
// lines into 1024 dequantised lines per channel. One source serves the
// decoder and the signal-processing library; the library's build differs only
// in the index offset it passes and in advancing the caller's generator word
// at every step instead of once per noise loop (same results).
#pragma once

#include <cstdint>

namespace kest {

constexpr int kLineCount = 1024;
constexpr int kCodedLines = 704;
constexpr int kNoiseStart = 256;

// The dequantiser's work tables; one set per decoder (or per library user).
struct DequantTables {
  int32_t stepMant[2][kLineCount];
  int32_t stepExp[2][kLineCount];
  int32_t noiseGain[kLineCount];   // lines 256..703
  int32_t hbEnvelope[480];         // lines 576..1055 (704..1023 used)
};

// One step of the noise generator x = 1664525 x + 1013904223; returns the low
// 16 bits of the new state.
uint32_t noiseWhite(uint32_t* state);

// Fills the per-line steps from bandIndex[c][0..28] + offset (clamped to the
// table), then smooths them over five lines.
void DequantQuants(DequantTables& t, const int32_t bandIndex[2][32], int channels, int offset);

// Rebuilds the lines in place (sum/difference to left/right, replication of
// lines 704..1023, dither on lines 256..703); advances *noiseSeed.
void Dequant(DequantTables& t, int32_t lines[2][kLineCount], int channels, uint32_t* noiseSeed,
             int postHit);

// Cross-fade weights of the high band for side word sw (0..31): A scales
// the noise, B the replicated lines (64 = unchanged).
void HighBandWeights(int sideWord, int32_t* A, int32_t* B);

// Mixes noise into lines 704..1023 of one channel under its side word.
void HighBandNoiseFill(DequantTables& t, int32_t lines[kLineCount], int sideWord,
                       uint32_t* noiseSeed);

// The signal-processing library's build: every generator step goes through
// noiseWhite on the caller's word.
namespace lib {
using kest::noiseWhite;
void DequantQuants(DequantTables& t, const int32_t bandIndex[2][32], int channels, int offset);
void Dequant(DequantTables& t, int32_t lines[2][kLineCount], int channels, uint32_t* noiseSeed,
             int postHit);
}  // namespace lib

}  // namespace kest
