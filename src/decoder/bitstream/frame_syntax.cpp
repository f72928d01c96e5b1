/*
 * Wraps CodeFrame in a register coder over the block storage: load_hits decodes one frame and
 * returns its end-of-block result, and save_hits encodes one frame.
 */
#include "decoder/bitstream/frame_syntax.h"

namespace kest {

int load_hits(AriLossyStorage& s, HitFrame& f) {
  RegisterDecoder k(s);
  const int end = CodeFrame(k, f);
  k.Sync();
  return end;
}

void save_hits(AriLossyStorage& s, HitFrame& f) {
  RegisterEncoder k(s);
  CodeFrame(k, f);
  k.Sync();
}

}  // namespace kest
