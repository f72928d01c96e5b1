// The block coder's routines that have faster forms beside their plain
// reference: one table, filled for a level of instruction sets
// (platform/cpu_features.h). The coder uses ChosenBitstreamForms();
// tests/checkasm fills one table per level the processor has and compares
// each form with the plain one.
//
// Move history: the older entries take the newer ones and the newer ones
// take HistOf of the values (entries 0..n-1 of each; frame_syntax.h): the
// value clamped to -127..127 and its magnitude.
#pragma once

#include <cstdint>

#include "platform/cpu_features.h"

namespace kest {

struct HistEntry;

using MoveHistoryFn = void (*)(HistEntry* newer, HistEntry* older, const int32_t* values, int n);

struct BitstreamForms {
  MoveHistoryFn moveHistory;

  // Every member is one routine's slot; a new slot raises the count (and
  // tests/checkasm then asks for its check).
  static constexpr int kSlotCount = 1;
};
static_assert(sizeof(BitstreamForms) == BitstreamForms::kSlotCount * sizeof(void (*)()));

// The plain forms, then the forms of every level up to `isa`.
void FillBitstreamForms(BitstreamForms& f, plat::Isa isa);
// The forms in use, chosen once.
inline const BitstreamForms& ChosenBitstreamForms() {
  return plat::ChosenForms<BitstreamForms, FillBitstreamForms>();
}

// The history step's plain form and its SSE2 form (x86/).
void MoveHistory_c(HistEntry* newer, HistEntry* older, const int32_t* values, int n);
#if defined(__x86_64__)
void MoveHistory_sse2(HistEntry* newer, HistEntry* older, const int32_t* values, int n);
#endif

}  // namespace kest
