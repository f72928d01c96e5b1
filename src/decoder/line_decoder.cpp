/*
 * Decodes a channel's spectral lines in two ways: DecodeLines_c runs process_c line by line on a
 * range decoder, while DecodeLines runs the fast loop on a register decoder.
 */
#include "decoder/line_decoder.h"

#include <cstring>

#include "decoder/frame_syntax.h"
#include "decoder/line_fast.h"
#include "decoder/range_coder.h"
#include "decoder/register_coder.h"

namespace kest {

void DecodeLines_c(AriLossyStorage& s, int32_t* lines, int n, int c) {
  RangeDecoder k{s};
  for (int i = 0; i < n; ++i) process_c(k, &lines[i], i, c);
}

void DecodeLines(RegisterDecoder& k, int32_t* lines, int n, int c) {
  if (n > 704) n = 704;  // the frame syntax codes at most 704 lines
  if (n <= 0) return;
  // Lines are zero unless decoded otherwise.
  std::memset(lines, 0, sizeof(int32_t) * static_cast<size_t>(n));
  // Any positive channel number takes the channel 1 form of the loop.
  if (c > 0)
    detail::CodeLinesFast<RegisterDecoder, 1>(k, lines, n);
  else
    detail::CodeLinesFast<RegisterDecoder, 0>(k, lines, n);
}

void DecodeLines(AriLossyStorage& s, int32_t* lines, int n, int c) {
  RegisterDecoder k(s);
  DecodeLines(k, lines, n, c);
  k.Sync();
}

}  // namespace kest
