// Decoding of one channel's spectral lines: process_c for lines 0..n-1 in
// order, as the frame decoder runs it.
//
// DecodeLines_c is the reference: process_c line by line. DecodeLines is the
// fast form the decoder uses. Every term of a line's zero-decision contexts
// that depends only on the line's position and on the histories (which do
// not change while a channel's lines are decoded) is summed for all lines
// before the first decision, four contexts packed in one 64-bit word; inside
// the loop only the terms of the run state (|lastValue|, the run of
// non-zero values, the last zero decisions) and of the predictors'
// probabilities are added, and the coder registers stay in registers. Both
// leave the same lines, models, run state, coder registers, byte count and
// CRC behind.
#pragma once

#include <cstdint>

#include "decoder/ari_storage.h"

namespace kest {

void DecodeLines_c(AriLossyStorage& s, int32_t* lines, int n, int c);
// n is at most 704, the most lines the frame syntax codes.
void DecodeLines(AriLossyStorage& s, int32_t* lines, int n, int c);

}  // namespace kest
