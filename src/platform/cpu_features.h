// The one choice among a routine's plain form and its faster forms.
//
// Every library keeps, per group of routines, a table of function pointers
// and one function Fill(table, isa) that puts the plain forms in and then,
// level by level up to `isa`, the forms written for that level. The table
// in use is Fill(UsableIsa()), built once on first use (ChosenForms); the
// tests fill one table per level the processor has and compare each form
// with the plain one.
//
// The levels are cumulative: each includes the instruction sets below it.
// SSE2 is the x86-64 baseline, so its forms always run there unless the
// processor mask lowers the choice to the plain forms.
//
// The processor mask: the environment variable KEST_CPU_MASK lowers the
// level chosen, so that every form this machine has can be run by the
// programs and the known-answer tests. Its value is either a level's name
// (c, sse2, sse4.1 or sse41, avx2, avx512, in any case: that level and
// those below it) or a number
// (decimal, or hexadecimal after 0x) whose bits allow sse2 (1), sse4.1 (2),
// avx2 (4) and avx512 (8); a level is allowed with all the levels below it.
// Any other value allows the plain forms only. Unset or empty, it lowers
// nothing.
#pragma once

#include <array>

namespace plat {

enum class Isa : int { kC = 0, kSse2 = 1, kSse41 = 2, kAvx2 = 3, kAvx512 = 4 };
inline constexpr int kIsaCount = 5;

// "c", "sse2", "sse4.1", "avx2", "avx512".
const char* IsaName(Isa isa);

// The widest level the processor and the operating system support (the
// wide registers enabled): kC elsewhere than on x86-64. Asked once.
Isa DetectedIsa();

// The widest level a mask value allows (see above); null or empty allows
// every level.
Isa IsaAllowedByMask(const char* mask);

// The widest level that routines use: the detected one lowered by
// KEST_CPU_MASK, read once.
Isa UsableIsa();

// The levels from kC up to `widest`, lowest first, and their number.
struct IsaLevels {
  std::array<Isa, kIsaCount> levels;
  int count;
  const Isa* begin() const { return levels.data(); }
  const Isa* end() const { return levels.data() + count; }
};
IsaLevels LevelsUpTo(Isa widest);

// The table of forms in use for one group of routines: Fill(table,
// UsableIsa()), built once, on first use, so that no order of start-up can
// find it empty.
template <typename Table, void (*Fill)(Table&, Isa)>
const Table& ChosenForms() {
  static const Table table = [] {
    Table t{};
    Fill(t, UsableIsa());
    return t;
  }();
  return table;
}

}  // namespace plat
