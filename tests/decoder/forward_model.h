// Test-side forward transform: turns a stereo signal into frame records
// whose decoding reproduces it. It mirrors the decoder's inverse transform
// and overlap-add in double precision (unfold, window, fold, inverse of the
// twiddled FFT) and quantises with the dequantiser's own per-line steps.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/bitstream/records.h"

namespace kest::testing_model {

// Band indices that give per-line steps of about 8 up to line 628 and step 0
// from band 23 on (so the replicated high band stays silent).
void FineBandIndices(int32_t bandIndex[2][32]);

// Frames 0 .. frames-1 for the signal s[c][t] (t counted from the first
// output sample; samples outside the vector are 0). Frame j covers output
// samples 1024 j - 1536 .. 1024 j + 511. Side words 0, no hits, postHit 1.
std::vector<HitFrame> ForwardFrames(const std::vector<double> s[2], int frames);

}  // namespace kest::testing_model
