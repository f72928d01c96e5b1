// Per-line quantiser steps of the psychoacoustic model: band indices looked up
// in the step tables (one-channel and stereo sets, 29 bands x 8192 indices,
// entry (m, e) = step m x 2^e) and smoothed over five lines.
//
// NOTE for unification: the decoder's dequantiser builds the same tables and
// the same expansion (with its index offset). This stand-in keeps the
// analysis independent until that code is shared; it is written to the same
// rule and its entries are checked against the same worked values.
#pragma once

#include <cstdint>

namespace kest {

constexpr int kStepBands = 29;
constexpr int kStepIndices = 8192;

// Per-line steps of both channels, owned by the caller.
struct LineStepTables {
  int32_t stepMant[2][1024];
  int32_t stepExp[2][1024];
};

// Builds the step tables once; later calls do nothing.
void BuildAnalysisStepTables();

// Table entry of band 0..28 and index 0..8191 (stereo or one-channel set).
void AnalysisStepEntry(bool stereo, int band, int index, int32_t* mant, int32_t* exp);

// Expands bandIndex[c][0..28] + offset (clamped to 0..8191) into one step per
// line for lines 0..1023, then replaces every line by the sum of the five
// steps at lines i-2..i+2 (clamped), aligned to their largest exponent.
// Channels below 2 use the one-channel set for both rows; channels 0 or less
// skip the smoothing.
void FillLineSteps(const int32_t bandIndex[2][32], int channels, int offset, LineStepTables& out);

}  // namespace kest
