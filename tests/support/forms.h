// The tables of routine forms of every level this processor runs, for the
// tests that compare each fast form with the plain one (the plain level
// first). The processor mask does not narrow them: every form the machine
// has is checked in every run.
#pragma once

#include <cstring>
#include <vector>

#include "platform/cpu_features.h"

namespace kest::test {

template <typename Table>
struct LevelForms {
  plat::Isa isa;
  Table forms;
};

template <typename Table>
std::vector<LevelForms<Table>> FormsOfEveryLevel(void (*fill)(Table&, plat::Isa)) {
  std::vector<LevelForms<Table>> out;
  for (plat::Isa isa : plat::LevelsUpTo(plat::DetectedIsa())) {
    LevelForms<Table> l{isa, {}};
    fill(l.forms, isa);
    out.push_back(l);
  }
  return out;
}

// True when two tables hold the same routines.
template <typename Table>
bool SameForms(const Table& a, const Table& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace kest::test
