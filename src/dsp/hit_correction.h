// Single-precision gain steps of the hit correction on 32x32 sub-band
// matrices (row = 32-sample slot, column = QMF band, row stride 32), and the
// measurements of the forward analysis and the compensation search.
//
// The ramps, factors and blends are the shared integer rules of
// decoder/signal/hit_gain_rules.h; only the multiplication of the samples is done in
// single precision here.
#pragma once

#include <cstdint>

#include "decoder/bitstream/records.h"
#include "dsp/complex.h"

namespace kest {

// Applies rec's gains to rows from..to-1 of block at the record-times given
// by rec->mark (the decoder's post-correction in single precision): bands
// 2..31 only; rows at record-time 96 or later are left alone. A plain sample
// x with grid value G and factor F becomes x 32 / F for G > 0 and
// (x / 32) F otherwise; a blended one (x / 1024) B.
void DecShObrOkn(float* block, const HitLevelRecord* rec, const HitLevelRecord* prev, int from,
                 int to);

// The inverse of DecShObrOkn at the record-times given by rec->analysisMark
// (the encoder's pre-correction): plain samples are divided where
// DecShObrOkn multiplies and multiplied where it divides, blended ones become
// x 1024 / B. Rows outside record-times 0..95 are treated as DecShObrOkn
// treats them (no pre-correction ever reaches them).
void CodShObrOkn(float* block, const HitLevelRecord* rec, const HitLevelRecord* prev, int from,
                 int to);

// One step of a correction chain over `block`, without the mark advance:
// R[k] is the k-th record from the chain's cursor (R[0] the most recently
// started one, R[6] the oldest that is read). Records that end within the
// frame finish their last rows first, then each record takes its rows up to
// the end of its plateau, and R[0] the rest of the frame.
void HitChainStep(float* block, HitLevelRecord* const* R);

// Absolute value of the sample at (slot, band) of a set of three matrices
// (previous, current, next): slot < 0 reads row slot + 32 of the previous
// matrix, slot > 31 row slot - 32 of the next one.
float GetQMFOtch(const float* const* set, int slot, int band);

// The raw gain grid of the forward hit analysis (before coding): for each
// band 2..31 and the eight time parts around `slot` (0..31 in the current
// matrix), the level of the trend between the surroundings over the local
// level, +-200 in steps of 0.1 dB; positive where the slot lies below the
// trend. Columns 8..21 are measured on the mix when chanOnly is 0. Columns 0
// and 1 are set to 0.
void AnalizeGrid(const float* const* chanSet, const float* const* mixSet, int slot, int chanOnly,
                 int32_t grid[8][32]);

// One record's measurement of the compensation search: rows r of the grid
// at row offset t (-2..34) are moved by the level difference of the input
// and the corrected reconstruction at sub-band row t + r - 4, bands 2..31,
// at most 170 per call and never beyond -240..240. input and recon are 32
// rows of 32 complex sub-band samples.
void CompensShBl(const complex_t* input, const complex_t* recon, int32_t* grid, int32_t t);

// Q20 magnitude of a complex sub-band sample, |x| 2^20 + 0.5 truncated (the
// magnitude and the addition in single precision), saturated instead of
// wrapped.
uint64_t HitMagnitudeQ20(const complex_t& x);

}  // namespace kest
