/*
 * Holds the plain history step and fills the forms table with it, taking the SSE2 form on x86-64
 * when the level allows.
 */
#include "decoder/bitstream/bitstream_forms.h"

#include <cstddef>
#include <cstring>

#include "decoder/bitstream/frame_syntax.h"

namespace kest {

void MoveHistory_c(HistEntry* newer, HistEntry* older, const int32_t* values, int n) {
  // The copy comes first because the loop below overwrites the newer entries.
  std::memcpy(older, newer, sizeof(HistEntry) * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) newer[i] = detail::HistOf(values[i]);
}

void FillBitstreamForms(BitstreamForms& f, plat::Isa isa) {
  f = {MoveHistory_c};
#if defined(__x86_64__)
  if (isa >= plat::Isa::kSse2) f.moveHistory = MoveHistory_sse2;
#else
  (void)isa;
#endif
}

}  // namespace kest
