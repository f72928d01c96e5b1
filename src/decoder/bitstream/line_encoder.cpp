/*
 * Runs process_c over a channel's lines for coding in two ways: line by line on a range encoder,
 * or through the fast loop on a register encoder.
 */
#include "decoder/bitstream/line_encoder.h"

#include "decoder/bitstream/frame_syntax.h"
#include "decoder/bitstream/line_fast.h"
#include "decoder/bitstream/range_coder.h"
#include "decoder/bitstream/register_coder.h"

namespace kest {

void EncodeLines_c(AriLossyStorage& s, int32_t* lines, int n, int c) {
  RangeEncoder k{s};
  for (int i = 0; i < n; ++i) process_c(k, &lines[i], i, c);
}

void EncodeLines(RegisterEncoder& k, int32_t* lines, int n, int c) { detail::CodeLinesFast(k, lines, n, c); }

void EncodeLines(AriLossyStorage& s, int32_t* lines, int n, int c) {
  RegisterEncoder k(s);
  EncodeLines(k, lines, n, c);
  // Sync after the loop, so the storage holds what the fast loop left in the register encoder.
  k.Sync();
}

}  // namespace kest
