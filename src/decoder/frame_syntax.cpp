#include "decoder/frame_syntax.h"

namespace kest {

int load_hits(AriLossyStorage& s, HitFrame& f) {
  RangeDecoder k{s};
  return CodeFrame(k, f);
}

void save_hits(AriLossyStorage& s, HitFrame& f) {
  RangeEncoder k{s};
  CodeFrame(k, f);
}

}  // namespace kest
