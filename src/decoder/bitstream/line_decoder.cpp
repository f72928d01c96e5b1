/*
 * Runs process_c over a channel's lines in two ways: line by line on a range decoder, or through
 * the fast loop on a register decoder.
 */
#include "decoder/bitstream/line_decoder.h"

#include "decoder/bitstream/frame_syntax.h"
#include "decoder/bitstream/line_fast.h"
#include "decoder/bitstream/range_coder.h"
#include "decoder/bitstream/register_coder.h"

namespace kest {

void DecodeLines_c(AriLossyStorage& s, int32_t* lines, int n, int c) {
  RangeDecoder k{s};
  for (int i = 0; i < n; ++i) process_c(k, &lines[i], i, c);
}

void DecodeLines(RegisterDecoder& k, int32_t* lines, int n, int c) { detail::CodeLinesFast(k, lines, n, c); }

void DecodeLines(AriLossyStorage& s, int32_t* lines, int n, int c) {
  RegisterDecoder k(s);
  DecodeLines(k, lines, n, c);
  // Sync after the loop, so the storage holds what the fast loop left in the register decoder.
  k.Sync();
}

}  // namespace kest
