// Decoding of one channel's spectral lines: process_c for lines 0..n-1 in
// order, as the frame decoder runs it.
//
// DecodeLines_c is the reference: process_c line by line on the storage's
// coder. DecodeLines is the fast form the decoder uses (line_fast.h). Both
// leave the same lines, models, run state, coder registers, byte count,
// CRC and source position behind.
#pragma once

#include <cstdint>

#include "decoder/bitstream/ari_storage.h"

namespace kest {

struct RegisterDecoder;

void DecodeLines_c(AriLossyStorage& s, int32_t* lines, int n, int c);
// n is at most 704, the most lines the frame syntax codes.
void DecodeLines(AriLossyStorage& s, int32_t* lines, int n, int c);
// The same within a frame decoded with the register coder.
void DecodeLines(RegisterDecoder& k, int32_t* lines, int n, int c);

}  // namespace kest
