/*
 * load_hits and save_hits run CodeFrame with a decoding or an encoding coder on the storage, then
 * sync the coder. MoveHistory_c copies the newer history row into the older one and rebuilds newer
 * from values.
 */
#include "decoder/frame_syntax.h"

#include <cstddef>
#include <cstring>

namespace kest {

void MoveHistory_c(HistEntry* newer, HistEntry* older, const int32_t* values, int n) {
  std::memcpy(older, newer, sizeof(HistEntry) * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) newer[i] = detail::HistOf(values[i]);
}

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
