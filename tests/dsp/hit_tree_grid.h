// Grid helpers shared by the hit-tree tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>

namespace kest::test {

struct Grid {
  int32_t cells[8][32];

  bool operator==(const Grid& o) const { return std::memcmp(cells, o.cells, sizeof cells) == 0; }
};

inline std::ostream& operator<<(std::ostream& os, const Grid& g) {
  for (int r = 0; r < 8; ++r) {
    os << "\n";
    for (int c = 0; c < 32; ++c) os << g.cells[r][c] << (c % 8 == 7 ? " | " : " ");
  }
  return os;
}

// Sets rows r0..r1-1, columns c0..c1-1 to v.
inline void fillCells(Grid& g, int r0, int r1, int c0, int c1, int32_t v) {
  for (int r = r0; r < r1; ++r) {
    for (int c = c0; c < c1; ++c) g.cells[r][c] = v;
  }
}

}  // namespace kest::test
