// Random gain grids for the hit-tree tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>

namespace kest::test {

inline int uniform(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// A grid like the analysis makes: a few plateaus of random levels, with
// noise of varying strength, all within -200..200.
inline void randomGrid(std::mt19937& rng, int32_t (&grid)[8][32]) {
  const int base = uniform(rng, -200, 200);
  for (auto& row : grid) std::fill(std::begin(row), std::end(row), base);
  const int patches = uniform(rng, 0, 12);
  for (int p = 0; p < patches; ++p) {
    const int r0 = uniform(rng, 0, 7), r1 = uniform(rng, r0 + 1, 8);
    const int c0 = uniform(rng, 0, 31), c1 = uniform(rng, c0 + 1, 32);
    const int v = uniform(rng, -200, 200);
    for (int r = r0; r < r1; ++r) {
      for (int c = c0; c < c1; ++c) grid[r][c] = v;
    }
  }
  const int noise = uniform(rng, 0, 3) == 0 ? 0 : uniform(rng, 1, 120);
  for (auto& row : grid) {
    for (int32_t& cell : row) cell = std::clamp(cell + uniform(rng, -noise, noise), -200, 200);
  }
}

}  // namespace kest::test
