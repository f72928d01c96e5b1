// Coding, expansion and re-coding over many random grids: the expansion
// consumes exactly what the coders wrote, re-coding an unchanged grid gives
// back the same streams, and re-coding a changed grid keeps the border rows,
// stays inside the grammar's bounds and leaves the grid equal to the
// expansion of the new streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "decoder/bitstream/hit_tree.h"
#include "dsp/random_grid.h"

namespace kest {
namespace {

using test::randomGrid;
using test::uniform;

constexpr int kGrids = 4000;

// Byte counts per block of one grid's streams.
struct BlockCounts {
  ptrdiff_t flags[4];
  ptrdiff_t values[4];
};

// Runs one root member (coding or expansion) over rec's four column blocks,
// the cursors running on, and returns the bytes each block took.
BlockCounts walkGrid(DspHitTreeProc& t, HitLevelRecord& rec, void (DspHitTreeProc::*root)(int32_t*)) {
  BlockCounts n{};
  t.flagCursor = rec.flags;
  t.valueCursor = rec.values;
  for (int b = 0; b < 4; ++b) {
    const uint8_t* f = t.flagCursor;
    const int8_t* v = t.valueCursor;
    (t.*root)(&rec.grid[0][8 * b]);
    n.flags[b] = t.flagCursor - f;
    n.values[b] = t.valueCursor - v;
  }
  return n;
}

// Codes rec's grid block by block, returning the bytes each block wrote.
BlockCounts codeGrid(DspHitTreeProc& t, HitLevelRecord& rec) {
  return walkGrid(t, rec, &DspHitTreeProc::CompBlok_3_Lev);
}

// Expands rec's streams into rec's grid block by block.
BlockCounts expandGrid(DspHitTreeProc& t, HitLevelRecord& rec) {
  return walkGrid(t, rec, &DspHitTreeProc::DecompBlok_3_Lev);
}

// Re-codes rec over its own streams block by block; returns the new bytes of
// each block and, in `old`, the old bytes each block consumed.
BlockCounts recodeGrid(DspHitTreeProc& t, HitLevelRecord& rec, BlockCounts& old) {
  std::memcpy(t.flagCopy, rec.flags, sizeof rec.flags);
  std::memcpy(t.valueCopy, rec.values, sizeof rec.values);
  t.rowLimit = 8;
  t.flagCursor = t.flagCopy;
  t.valueCursor = t.valueCopy;
  t.outFlags = rec.flags;
  t.outValues = rec.values;
  BlockCounts n{};
  for (int b = 0; b < 4; ++b) {
    const uint8_t* f = t.outFlags;
    const int8_t* v = t.outValues;
    const uint8_t* of = t.flagCursor;
    const int8_t* ov = t.valueCursor;
    t.column = 8 * b;
    t.CompensBlok_3_Lev(&rec.grid[0][8 * b], 0);
    n.flags[b] = t.outFlags - f;
    n.values[b] = t.outValues - v;
    old.flags[b] = t.flagCursor - of;
    old.values[b] = t.valueCursor - ov;
  }
  return n;
}

void expectWithinGrammar(const BlockCounts& n) {
  for (int b = 0; b < 4; ++b) {
    EXPECT_LE(n.flags[b], kHitBlockMaxFlags) << "block " << b;
    EXPECT_LE(n.values[b], kHitBlockMaxValues) << "block " << b;
    EXPECT_GE(n.flags[b], 1) << "block " << b;
    EXPECT_GE(n.values[b], 1) << "block " << b;
  }
}

void expectSameCounts(const BlockCounts& a, const BlockCounts& b) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(a.flags[i], b.flags[i]) << "block " << i;
    EXPECT_EQ(a.values[i], b.values[i]) << "block " << i;
  }
}

bool sameGrid(const int32_t (&a)[8][32], const int32_t (&b)[8][32]) { return std::memcmp(a, b, sizeof a) == 0; }

TEST(HitTreeRandom, CodeExpandRecodeRoundTrips) {
  std::mt19937 rng(0x4b657374u);
  DspHitTreeProc t{};
  for (int g = 0; g < kGrids; ++g) {
    SCOPED_TRACE(g);
    HitLevelRecord coded{};
    randomGrid(rng, coded.grid);
    std::memset(coded.flags, 0xAA, sizeof coded.flags);
    std::memset(coded.values, 0x55, sizeof coded.values);
    HitLevelRecord original = coded;

    // The coder writes only the streams, within the grammar's bounds.
    const BlockCounts written = codeGrid(t, coded);
    expectWithinGrammar(written);
    ASSERT_TRUE(sameGrid(coded.grid, original.grid));
    ptrdiff_t flagTotal = 0, valueTotal = 0;
    for (int b = 0; b < 4; ++b) {
      flagTotal += written.flags[b];
      valueTotal += written.values[b];
    }
    for (ptrdiff_t i = flagTotal; i < 512; ++i) ASSERT_EQ(coded.flags[i], 0xAA);
    for (ptrdiff_t i = valueTotal; i < 256; ++i) ASSERT_EQ(coded.values[i], 0x55);
    for (ptrdiff_t i = 0; i < flagTotal; ++i) ASSERT_TRUE(coded.flags[i] == 0 || coded.flags[i] == 255);
    for (ptrdiff_t i = 0; i < valueTotal; ++i) ASSERT_LE(std::abs(int{coded.values[i]}), 13);

    // The expansion reads back exactly the bytes of each block.
    HitLevelRecord expanded = coded;
    expectSameCounts(expandGrid(t, expanded), written);
    // Expanded cells are whole value steps.
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 32; ++c) ASSERT_EQ(expanded.grid[r][c] % 16, 0);
    }

    // Re-coding the expansion over its own streams changes nothing.
    HitLevelRecord same = expanded;
    BlockCounts consumed{};
    expectSameCounts(recodeGrid(t, same, consumed), written);
    expectSameCounts(consumed, written);
    ASSERT_EQ(std::memcmp(same.flags, expanded.flags, sizeof same.flags), 0);
    ASSERT_EQ(std::memcmp(same.values, expanded.values, sizeof same.values), 0);
    ASSERT_TRUE(sameGrid(same.grid, expanded.grid));

    // Change interior cells the way the compensation search does (within
    // -240..240), then re-code.
    HitLevelRecord changed = expanded;
    const int edits = uniform(rng, 1, 40);
    const int spread = uniform(rng, 1, 240);
    for (int e = 0; e < edits; ++e) {
      int32_t& cell = changed.grid[uniform(rng, 1, 6)][uniform(rng, 0, 31)];
      cell = std::clamp(cell + uniform(rng, -spread, spread), -240, 240);
    }
    if (uniform(rng, 0, 3) == 0) {
      // Sometimes also garbage in the border rows: they are pinned anyway.
      for (int c = 0; c < 32; ++c) {
        changed.grid[0][c] = uniform(rng, -240, 240);
        changed.grid[7][c] = uniform(rng, -240, 240);
      }
    }
    const BlockCounts recoded = recodeGrid(t, changed, consumed);
    expectWithinGrammar(recoded);
    expectSameCounts(consumed, written);  // old streams consumed exactly
    for (int c = 0; c < 32; ++c) {
      ASSERT_EQ(changed.grid[0][c], expanded.grid[0][c]) << "row 0, column " << c;
      ASSERT_EQ(changed.grid[7][c], expanded.grid[7][c]) << "row 7, column " << c;
    }
    ptrdiff_t newValues = 0;
    for (int b = 0; b < 4; ++b) newValues += recoded.values[b];
    for (ptrdiff_t i = 0; i < newValues; ++i) ASSERT_LE(std::abs(int{changed.values[i]}), 15);

    // The new streams expand to the adjusted grid, byte for byte.
    HitLevelRecord check = changed;
    std::memset(check.grid, 0, sizeof check.grid);
    expectSameCounts(expandGrid(t, check), recoded);
    ASSERT_TRUE(sameGrid(check.grid, changed.grid));
  }
}

// The record-level entry points run the same code as the per-block loops.
TEST(HitTreeRandom, RecordMembersMatchBlockLoops) {
  std::mt19937 rng(77);
  DspHitTreeProc t{};
  for (int g = 0; g < 50; ++g) {
    HitLevelRecord a{};
    randomGrid(rng, a.grid);
    HitLevelRecord b = a;
    codeGrid(t, a);
    t.CompressBlok(&b);
    ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    t.DecompressBlok(&b);
    expandGrid(t, a);
    ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    a.grid[3][5] = b.grid[3][5] = uniform(rng, -240, 240);
    BlockCounts ignored{};
    recodeGrid(t, a, ignored);
    t.CompensBlok(&b);
    ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  }
}

}  // namespace
}  // namespace kest
