// Coding of one channel's spectral lines: process_c for lines 0..n-1 in
// order, as the frame encoder (the encoder kernel's) runs it.
//
// EncodeLines_c is the reference: process_c line by line on the storage's
// coder. EncodeLines is the fast form the frame encoder uses (line_fast.h).
// Both leave the same lines (clamped to what the coder represents), models,
// run state, coder registers, output bytes, byte counts and CRC behind.
#pragma once

#include <cstdint>

#include "decoder/bitstream/ari_storage.h"

namespace kest {

struct RegisterEncoder;

void EncodeLines_c(AriLossyStorage& s, int32_t* lines, int n, int c);
// n is at most 704, the most lines the frame syntax codes.
void EncodeLines(AriLossyStorage& s, int32_t* lines, int n, int c);
// The same within a frame coded with the register coder.
void EncodeLines(RegisterEncoder& k, int32_t* lines, int n, int c);

}  // namespace kest
