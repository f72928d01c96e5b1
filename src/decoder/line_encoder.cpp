/*
 * Encodes a channel's spectral lines, mirroring the decoder: EncodeLines_c runs process_c line by
 * line on a range encoder, while EncodeLines runs the fast loop on a register encoder.
 */
#include "decoder/line_encoder.h"

#include "decoder/frame_syntax.h"
#include "decoder/line_fast.h"
#include "decoder/range_coder.h"
#include "decoder/register_coder.h"

namespace kest {

void EncodeLines_c(AriLossyStorage& s, int32_t* lines, int n, int c) {
  RangeEncoder k{s};
  for (int i = 0; i < n; ++i) process_c(k, &lines[i], i, c);
}

void EncodeLines(RegisterEncoder& k, int32_t* lines, int n, int c) {
  if (n > 704) n = 704;  // the frame syntax codes at most 704 lines
  if (n <= 0) return;
  // Values are clamped in place first, so the caller's array ends up holding what was coded.
  for (int i = 0; i < n; ++i) lines[i] = detail::ClampValue(lines[i]);
  if (c > 0)
    detail::CodeLinesFast<RegisterEncoder, 1>(k, lines, n);
  else
    detail::CodeLinesFast<RegisterEncoder, 0>(k, lines, n);
}

void EncodeLines(AriLossyStorage& s, int32_t* lines, int n, int c) {
  RegisterEncoder k(s);
  EncodeLines(k, lines, n, c);
  k.Sync();
}

}  // namespace kest
