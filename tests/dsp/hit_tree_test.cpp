// Worked cases of the hit-tree expansion, the plain coder and the re-coder:
// exact streams and grids for small areas, the threshold boundaries, the
// direction tie rule and the look-ahead of the squares.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "decoder/bitstream/hit_tree.h"
#include "dsp/hit_tree_grid.h"

namespace kest {
namespace {

using test::fillCells;
using test::Grid;

// Expand reads flagsIn and valuesIn into the grid; Code writes streams from the grid through the
// same two cursors; Recode reads the old streams from the copy buffers and writes the new ones
// through outFlags and outValues.
enum class Kind { Expand, Code, Recode };

using CellMember = void (DspHitTreeProc::*)(int32_t*);
using RowMember = void (DspHitTreeProc::*)(int32_t*, int32_t);

// One worked case: exact byte sequences in and out, and the grid before and after. cellMember is
// used by Expand and Code, and rowMember by Recode, which also passes the area's row.
struct StreamCase {
  const char* name;
  Kind kind;
  CellMember cellMember;  // Expand and Code
  RowMember rowMember;    // Recode
  // The call receives &cells[row][col]. For Recode, the left edge of the enclosing 8-column block
  // is derived as col & ~7.
  int row;                // top-left cell of the area
  int col;
  std::function<void(Grid&)> before;  // grid before the call (starts all zero)
  std::vector<uint8_t> flagsIn;       // streams read (Expand, Recode)
  std::vector<int8_t> valuesIn;
  std::vector<uint8_t> flagsOut;      // streams written (Code, Recode)
  std::vector<int8_t> valuesOut;
  // For Code cases, a null after checks that the coder leaves the grid untouched.
  std::function<void(Grid&)> after;   // expected grid (starts all zero); null: unchanged
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes, which include
// std::function members.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// Used where the starting grid does not matter, so the area starts all zero.
void noGrid(Grid&) {}

// Checkerboard of +-10 over the first block: 64-cell error exactly 100.
void checker100(Grid& g) {
  // Each cell is 10 away from the mean 0: 64 * 100 = 6400, divided over 64 cells gives 100.
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) g.cells[r][c] = ((r + c) & 1) ? 10 : -10;
  }
}

// The same with one cell -8 in place of -10: error 99, mean still 0.
void checker99(Grid& g) {
  checker100(g);
  // Cell (7,7) has an even r + c, so it was -10. Its square drops from 100 to 64: 6364 / 64 =
  // 99.4, rounded down to 99.
  g.cells[7][7] = -8;
}

// Row pairs of +32 and -32: every half of both divisions has error 1024.
void rowPairs(Grid& g) {
  // Rows 0-1 hold 32, rows 2-3 hold -32, and so on; for example r = 3 gives (3 / 2) % 2 = 1, so
  // -32.
  for (int r = 0; r < 8; ++r) fillCells(g, r, r + 1, 0, 8, (r / 2) % 2 == 0 ? 32 : -32);
}

// A 4x4 area whose better division is the top/bottom one (errors 1792
// against 3072), all four halves above the look-ahead threshold 1369, and
// whose first row and first column are both uniform: equal strip minima.
void equalStrips(Grid& g) {
  // Top half (rows 0-1): mean 16, error (112² + 7 * 16²) / 8 = 1792. Bottom half: mean 48, error
  // 3840. Each left/right half: mean 32, error 3072.
  g.cells[1][3] = 128;
  g.cells[2][1] = 128;
  g.cells[3][1] = 128;
  g.cells[3][3] = 128;
}

// The worked re-coding block: top and bottom halves each split into two 8x2
// strips of one value (0, 10, -10, 5).
void recodeExampleOld(Grid& g) {
  // The four strips are the old values 0, 10, -10 and 5 times 16.
  fillCells(g, 0, 2, 0, 8, 0);
  fillCells(g, 2, 4, 0, 8, 160);
  fillCells(g, 4, 6, 0, 8, -160);
  fillCells(g, 6, 8, 0, 8, 80);
}

const std::vector<StreamCase>& streamCases() {
  static const std::vector<StreamCase> cases = {
      // ---- Expansion ----
      {"expand_2x2_worked_order", Kind::Expand, &DspHitTreeProc::DecompBlok_1_Lev, nullptr, 0, 0, noGrid,
       {0, 0, 255}, {3, -2, 7}, {}, {},
       [](Grid& g) {
         // With flags 0, 0, 255 the top row shares the value 3 (48), while the bottom row splits
         // into -2 (-32) and 7 (112).
         fillCells(g, 0, 1, 0, 2, 48);
         g.cells[1][0] = -32;
         g.cells[1][1] = 112;
       }},
      {"expand_one_value_block", Kind::Expand, &DspHitTreeProc::DecompBlok_3_Lev, nullptr, 0, 8, noGrid,
       {0}, {-5}, {}, {}, [](Grid& g) { fillCells(g, 0, 8, 8, 16, -80); }},
      {"expand_flag_255", Kind::Expand, &DspHitTreeProc::DecompGorBlok_4_1, nullptr, 3, 4, noGrid,
       {255, 0}, {2, 3, -1}, {}, {},
       [](Grid& g) {
         // Flags 255 then 0: cells 4 and 5 get their own values 2 and 3, while cells 6 and 7 share
         // -1.
         g.cells[3][4] = 32;
         g.cells[3][5] = 48;
         fillCells(g, 3, 4, 6, 8, -16);
       }},
      {"expand_flag_1_same_as_255", Kind::Expand, &DspHitTreeProc::DecompGorBlok_4_1, nullptr, 3, 4, noGrid,
       {1, 0}, {2, 3, -1}, {}, {},
       [](Grid& g) {
         g.cells[3][4] = 32;
         g.cells[3][5] = 48;
         fillCells(g, 3, 4, 6, 8, -16);
       }},
      {"expand_value_0x80", Kind::Expand, &DspHitTreeProc::DecompVertBlok_1_2, nullptr, 5, 30, noGrid,
       {}, {-128, 127}, {}, {},
       [](Grid& g) {
         // The 1x2 pair reads no flag. Values are scaled by 16, so -128 gives -2048 and 127 gives
         // 2032.
         g.cells[5][30] = -2048;
         g.cells[6][30] = 2032;
       }},
      {"expand_tall_direction_set_halves_height", Kind::Expand, &DspHitTreeProc::DecompVertBlok_4_8, nullptr, 0,
       16, noGrid, {255, 0, 0}, {1, 2}, {}, {},
       [](Grid& g) {
         // Flags 255, 0, 0 on the 4x8 area: rows 0-3 take the first value and rows 4-7 the second.
         fillCells(g, 0, 4, 16, 20, 16);
         fillCells(g, 4, 8, 16, 20, 32);
       }},
      {"expand_wide_direction_clear_halves_height", Kind::Expand, &DspHitTreeProc::DecompGorBlok_8_4, nullptr, 4,
       24, noGrid, {0, 0, 0}, {1, 2}, {}, {},
       [](Grid& g) {
         // Flags 0, 0, 0 on the 8x4 area also halve the height: rows 4-5 get 1 and rows 6-7 get 2.
         fillCells(g, 4, 6, 24, 32, 16);
         fillCells(g, 6, 8, 24, 32, 32);
       }},

      // ---- Plain coder ----
      {"code_2x2_worked_example", Kind::Code, &DspHitTreeProc::CompBlok_1_Lev, nullptr, 0, 0,
       [](Grid& g) {
         // The bottom row's mean is 144, which gives 9. Each cell is 48 off, so the pair error is
         // 2304 and the row stays merged under the one value.
         g.cells[1][0] = 96;
         g.cells[1][1] = 192;
       },
       {}, {}, {0, 0, 0}, {0, 9}, nullptr},
      {"code_constant_block_minus8_rounds_away", Kind::Code, &DspHitTreeProc::CompBlok_3_Lev, nullptr, 0, 0,
       [](Grid& g) { fillCells(g, 0, 8, 0, 8, -8); }, {}, {}, {0}, {-1}, nullptr},
      {"code_split_pair_rounds_half_up", Kind::Code, &DspHitTreeProc::CompGorBlok_2_1, nullptr, 2, 2,
       [](Grid& g) {
         // Single cells: -8 / 16 = -0.5 gives 0, while -9 gives -1. This differs from a two-cell
         // mean of -8, which rounds to -1.
         g.cells[2][2] = -8;
         g.cells[2][3] = -9;
       },
       {}, {}, {}, {0, -1}, nullptr},
      {"code_block_error_100_splits", Kind::Code, &DspHitTreeProc::CompBlok_3_Lev, nullptr, 0, 0, checker100,
       {}, {}, {255, 255, 0, 0}, {0, 0}, nullptr},
      {"code_block_error_99_merges", Kind::Code, &DspHitTreeProc::CompBlok_3_Lev, nullptr, 0, 0, checker99,
       {}, {}, {0}, {0}, nullptr},
      {"code_pair_error_8836_splits", Kind::Code, &DspHitTreeProc::CompGorBlok_4_1, nullptr, 0, 0,
       [](Grid& g) {
         // The left pair's error is (94² + 94²) / 2 = 8836, so it splits into -6 and 6 (94 / 16 =
         // 5.875). The right pair stays 0.
         g.cells[0][0] = -94;
         g.cells[0][1] = 94;
       },
       {}, {}, {255, 0}, {-6, 6, 0}, nullptr},
      {"code_pair_error_8649_merges", Kind::Code, &DspHitTreeProc::CompGorBlok_4_1, nullptr, 0, 0,
       [](Grid& g) {
         // Here the error is 93² = 8649, so the pair stays merged at mean 0.
         g.cells[0][0] = -93;
         g.cells[0][1] = 93;
       },
       {}, {}, {0, 0}, {0, 0}, nullptr},
      {"code_equal_minima_give_direction_255", Kind::Code, &DspHitTreeProc::CompBlok_1_Lev, nullptr, 0, 0,
       [](Grid& g) { g.cells[1][1] = 96; }, {}, {}, {255, 0, 0}, {0, 3}, nullptr},
      {"code_lookahead_8x8_prefers_row_strips", Kind::Code, &DspHitTreeProc::CompBlok_3_Lev, nullptr, 0, 0,
       rowPairs, {}, {}, {255, 0, 255, 0, 0, 0, 255, 0, 0, 0}, {2, -2, 2, -2}, nullptr},
      {"code_lookahead_equal_strips_give_255", Kind::Code, &DspHitTreeProc::CompBlok_2_Lev, nullptr, 0, 0,
       equalStrips, {}, {}, {255, 255, 255, 0, 255, 255, 0, 0, 255, 0, 0, 255, 0, 0}, {0, 0, 8, 0, 4, 4}, nullptr},
      {"code_lookahead_4x4_prefers_rows", Kind::Code, &DspHitTreeProc::CompBlok_2_Lev, nullptr, 0, 0,
       [](Grid& g) {
         // Rows alternate 40 and -40. Every half of both divisions has error 1600, a tie, yet the
         // first flag written is 0. Each value is 40 / 16 = 2.5, rounded away from zero to ±3.
         for (int r = 0; r < 4; ++r) fillCells(g, r, r + 1, 0, 4, r % 2 == 0 ? 40 : -40);
       },
       {}, {}, {0, 255, 0, 0, 0, 255, 0, 0, 0}, {3, -3, 3, -3}, nullptr},

      // ---- Re-coder ----
      {"recode_worked_example", Kind::Recode, nullptr, &DspHitTreeProc::CompensBlok_3_Lev, 0, 0,
       [](Grid& g) {
         // Rows 2-3 are raised to 300, beyond the 240 limit.
         recodeExampleOld(g);
         fillCells(g, 2, 4, 0, 8, 300);
       },
       {255, 0, 255, 0, 0, 0, 255, 0, 0, 0}, {0, 10, -10, 5}, {255, 0, 255, 0, 0, 0, 255, 0, 0, 0},
       {0, 15, -10, 5},
       [](Grid& g) {
         // The output value 15 is clamped, so rows 2-3 come back as 15 * 16 = 240, and the flags
         // are unchanged.
         recodeExampleOld(g);
         fillCells(g, 2, 4, 0, 8, 240);
       }},
      {"recode_one_value_block_stays_merged", Kind::Recode, nullptr, &DspHitTreeProc::CompensBlok_3_Lev, 0, 16,
       [](Grid& g) {
         // The expected grid restores 48 everywhere, because the block keeps its old single value.
         fillCells(g, 0, 8, 16, 24, 48);
         fillCells(g, 3, 4, 16, 20, 108);  // error against the old value 3: 225 < 256
       },
       {0}, {3}, {0}, {3}, [](Grid& g) { fillCells(g, 0, 8, 16, 24, 48); }},
      {"recode_one_value_block_coded_afresh", Kind::Recode, nullptr, &DspHitTreeProc::CompensBlok_3_Lev, 0, 8,
       [](Grid& g) {
         // Two full rows are 128 off: 16 * 128² / 64 = 4096, far over 225. The block is recoded
         // into 16 flags and six values, and the 176 rows survive because they are whole steps
         // (11).
         fillCells(g, 0, 8, 8, 16, 48);
         fillCells(g, 3, 5, 8, 16, 176);
       },
       {0}, {3}, {255, 0, 255, 0, 0, 255, 0, 0, 0, 255, 0, 255, 0, 0, 0, 0}, {3, 3, 11, 11, 3, 3},
       [](Grid& g) {
         fillCells(g, 0, 8, 8, 16, 48);
         fillCells(g, 3, 5, 8, 16, 176);
       }},
      {"recode_interior_takes_new_mean_border_keeps_old", Kind::Recode, nullptr,
       &DspHitTreeProc::CompensGorBlok_8_4, 0, 0,
       [](Grid& g) {
         // The top half touches row 0 and keeps old value 2 (32). The interior bottom half gets 74
         // / 16 = 4.625, which rounds to 5 (80).
         fillCells(g, 0, 2, 0, 8, 42);
         fillCells(g, 2, 4, 0, 8, 74);
       },
       {0, 0, 0}, {2, 4}, {0, 0, 0}, {2, 5},
       [](Grid& g) {
         fillCells(g, 0, 2, 0, 8, 32);
         fillCells(g, 2, 4, 0, 8, 80);
       }},
      {"recode_border_area_beyond_threshold_splits", Kind::Recode, nullptr, &DspHitTreeProc::CompensGorBlok_8_4,
       0, 0,
       [](Grid& g) {
         // Against old value 2, the top half's error is 8 * 64² / 16 = 2048. It splits: row 0
         // keeps 2 and row 1 gets 96 / 16 = 6.
         fillCells(g, 0, 1, 0, 8, 32);
         fillCells(g, 1, 2, 0, 8, 96);
         fillCells(g, 2, 4, 0, 8, 74);
       },
       {0, 0, 0}, {2, 4}, {0, 255, 0, 0, 0, 0}, {2, 6, 5},
       [](Grid& g) {
         fillCells(g, 0, 1, 0, 8, 32);
         fillCells(g, 1, 2, 0, 8, 96);
         fillCells(g, 2, 4, 0, 8, 80);
       }},
      {"recode_pair_on_row_0_copies_old", Kind::Recode, nullptr, &DspHitTreeProc::CompensVertBlok_1_2, 0, 0,
       [](Grid& g) {
         // Row 0's cell keeps old value 4 (64). Row 1's cell takes 100 / 16 = 6.25, which rounds
         // to 6 (96).
         g.cells[0][0] = 200;
         g.cells[1][0] = 100;
       },
       {}, {4, 1}, {}, {4, 6},
       [](Grid& g) {
         g.cells[0][0] = 64;
         g.cells[1][0] = 96;
       }},
      {"recode_pair_on_row_7_copies_old", Kind::Recode, nullptr, &DspHitTreeProc::CompensVertBlok_1_2, 6, 0,
       [](Grid& g) {
         // The mirror case: row 6 takes 6 (96), while row 7 keeps old value 1 (16).
         g.cells[6][0] = 100;
         g.cells[7][0] = 200;
       },
       {}, {4, 1}, {}, {6, 1},
       [](Grid& g) {
         g.cells[6][0] = 96;
         g.cells[7][0] = 16;
       }},
      {"recode_interior_pair_clamped", Kind::Recode, nullptr, &DspHitTreeProc::CompensGorBlok_2_1, 3, 9,
       [](Grid& g) {
         // ±400 is clamped to ±15, giving ±240 in the grid.
         g.cells[3][9] = 400;
         g.cells[3][10] = -400;
       },
       {}, {0, 0}, {}, {15, -15},
       [](Grid& g) {
         g.cells[3][9] = 240;
         g.cells[3][10] = -240;
       }},
      {"recode_keeps_old_direction_of_uniform_area", Kind::Recode, nullptr, &DspHitTreeProc::CompensBlok_2_Lev, 2,
       4, [](Grid& g) { fillCells(g, 2, 6, 4, 8, 16); }, {255, 0, 0}, {1, 1}, {255, 0, 0}, {1, 1},
       [](Grid& g) { fillCells(g, 2, 6, 4, 8, 16); }},
      {"recode_keeps_old_direction_byte_as_is", Kind::Recode, nullptr, &DspHitTreeProc::CompensBlok_2_Lev, 2, 4,
       [](Grid& g) { fillCells(g, 2, 6, 4, 8, 16); }, {1, 0, 0}, {1, 1}, {1, 0, 0}, {1, 1},
       [](Grid& g) { fillCells(g, 2, 6, 4, 8, 16); }},
  };
  return cases;
}

class HitTreeStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(HitTreeStreams, Case) {
  const StreamCase& tc = GetParam();
  // The grid starts zeroed, so cells outside the area stay 0 unless before sets them.
  Grid grid{};
  tc.before(grid);
  const Grid start = grid;
  int32_t* cell = &grid.cells[tc.row][tc.col];

  DspHitTreeProc t{};
  // Input arrays are sized like a full record's streams and zero-padded past the case's bytes.
  uint8_t inFlags[512] = {};
  int8_t inValues[256] = {};
  std::copy(tc.flagsIn.begin(), tc.flagsIn.end(), inFlags);
  std::copy(tc.valuesIn.begin(), tc.valuesIn.end(), inValues);
  uint8_t outFlags[512];
  int8_t outValues[256];
  // Sentinel fills; any byte the call writes past its output shows up in the checks below.
  std::fill(std::begin(outFlags), std::end(outFlags), 0xAA);
  std::fill(std::begin(outValues), std::end(outValues), int8_t{0x55});

  size_t flagsWritten = 0;
  size_t valuesWritten = 0;
  switch (tc.kind) {
    case Kind::Expand:
      // Expansion reads through the cursors, and each cursor's advance must equal the bytes the
      // case supplies.
      t.flagCursor = inFlags;
      t.valueCursor = inValues;
      (t.*tc.cellMember)(cell);
      EXPECT_EQ(t.flagCursor - inFlags, static_cast<ptrdiff_t>(tc.flagsIn.size()));
      EXPECT_EQ(t.valueCursor - inValues, static_cast<ptrdiff_t>(tc.valuesIn.size()));
      break;
    case Kind::Code:
      // The coder writes through the same cursor pair, so its advance is the number of bytes
      // written.
      t.flagCursor = outFlags;
      t.valueCursor = outValues;
      (t.*tc.cellMember)(cell);
      flagsWritten = static_cast<size_t>(t.flagCursor - outFlags);
      valuesWritten = static_cast<size_t>(t.valueCursor - outValues);
      break;
    case Kind::Recode:
      // The re-coder reads the old streams from its own copy buffers. The whole padded arrays are
      // copied there, not just the case's bytes.
      std::copy(std::begin(inFlags), std::end(inFlags), t.flagCopy);
      std::copy(std::begin(inValues), std::end(inValues), t.valueCopy);
      // For example, col 9 gives block column 8.
      t.column = tc.col & ~7;
      t.rowLimit = 8;
      t.flagCursor = t.flagCopy;
      t.valueCursor = t.valueCopy;
      t.outFlags = outFlags;
      t.outValues = outValues;
      (t.*tc.rowMember)(cell, tc.row);
      // The old cursors must advance by exactly the old area's bytes.
      EXPECT_EQ(t.flagCursor - t.flagCopy, static_cast<ptrdiff_t>(tc.flagsIn.size())) << "old flags consumed";
      EXPECT_EQ(t.valueCursor - t.valueCopy, static_cast<ptrdiff_t>(tc.valuesIn.size())) << "old values consumed";
      flagsWritten = static_cast<size_t>(t.outFlags - outFlags);
      valuesWritten = static_cast<size_t>(t.outValues - outValues);
      break;
  }
  // Expansion writes no streams, so output comparison applies only to Code and Recode.
  if (tc.kind != Kind::Expand) {
    EXPECT_EQ(std::vector<uint8_t>(outFlags, outFlags + flagsWritten), tc.flagsOut);
    EXPECT_EQ(std::vector<int8_t>(outValues, outValues + valuesWritten), tc.valuesOut);
    // The byte just past the written range must still hold its sentinel.
    EXPECT_EQ(outFlags[flagsWritten], 0xAA) << "nothing written past the flags";
    EXPECT_EQ(outValues[valuesWritten], int8_t{0x55}) << "nothing written past the values";
  }
  Grid expected{};
  // With no after, the grid must equal its starting state.
  if (tc.after) {
    tc.after(expected);
  } else {
    expected = start;
  }
  EXPECT_EQ(grid, expected);
}

// gtest requires parameter names that are unique and built only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Worked, HitTreeStreams, ::testing::ValuesIn(streamCases()),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// The arithmetic of the family at its rounding edges.
TEST(HitTreeArithmetic, MeanRoundsHalfAwayFromZeroAndErrorRoundsDown) {
  Grid g{};
  g.cells[0][0] = 8;
  g.cells[0][1] = 8;
  // The mean is 8, half a step of 16, so it rounds away from zero to 1.
  EXPECT_EQ(CompSquareQuantAv(&g.cells[0][0], 2, 1, 1), 1);  // sum 16 over two cells
  g.cells[0][0] = -8;
  g.cells[0][1] = -8;
  // -8 and -7 give a mean of -7.5 (-0.47 of a step), which rounds to 0.
  EXPECT_EQ(CompSquareQuantAv(&g.cells[0][0], 2, 1, 1), -1);
  g.cells[0][1] = -7;
  EXPECT_EQ(CompSquareQuantAv(&g.cells[0][0], 2, 1, 1), 0);
  // (8 - 16)^2 + (-7 - 16)^2 = 593, halved and rounded down.
  g.cells[0][0] = 8;
  EXPECT_EQ(CompDeltaMetric(&g.cells[0][0], 2, 1, 1, 1), 296);
  // Cells far outside the coded range saturate instead of overflowing.
  fillCells(g, 0, 8, 0, 8, INT32_MAX);
  // Each squared difference alone would overflow int32_t.
  EXPECT_EQ(CompDeltaMetric(&g.cells[0][0], 8, 8, -128, 6), INT32_MAX);
}

TEST(HitTreeArithmetic, MinimumIndexPrefersLowestAmongEquals) {
  const int32_t four[4] = {7, 3, 3, 9};
  // The minimum 3 appears at indices 1 and 2; the lower index wins.
  EXPECT_EQ(FindMinDelta_4(four), 1);
  const int32_t equal[2] = {5, 5};
  EXPECT_EQ(FindMinDelta_2(equal), 0);
  const int32_t second[2] = {5, 4};
  EXPECT_EQ(FindMinDelta_2(second), 1);
}

// Expansion of whole grids: the byte counts the grammar allows.
TEST(HitTreeExpansion, FourOneValueBlocksTakeFourBytesEach) {
  HitLevelRecord rec{};
  // Any value is accepted when the flag is 0. The last one checks -128 * 16 = -2048.
  const int8_t values[4] = {1, -2, 13, -128};
  std::copy(values, values + 4, rec.values);
  DspHitTreeProc t{};
  // All flags are zero, so each of the four blocks reads one flag and one value.
  t.DecompressBlok(&rec);
  EXPECT_EQ(t.flagCursor - rec.flags, 4);
  EXPECT_EQ(t.valueCursor - rec.values, 4);
  for (int b = 0; b < 4; ++b) {
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 8; ++c) ASSERT_EQ(rec.grid[r][8 * b + c], values[b] * 16);
    }
  }
}

TEST(HitTreeExpansion, FullySplitBlockTakesBetween70And94Flags) {
  // All direction flags set: every two-dimensional area down to 2x2 reads
  // one, the most flags a block can take.
  HitLevelRecord rec{};
  // Every flag is 255: each block takes 94 flags and one value per cell, 4 * 64 = 256 in all.
  std::fill(std::begin(rec.flags), std::end(rec.flags), 255);
  // The values cycle through -15..15.
  for (int i = 0; i < 256; ++i) rec.values[i] = static_cast<int8_t>(i % 31 - 15);
  DspHitTreeProc t{};
  t.DecompressBlok(&rec);
  EXPECT_EQ(t.flagCursor - rec.flags, 4 * 94);
  EXPECT_EQ(t.valueCursor - rec.values, 256);

  // Direction flags cleared where they lead to strips as early as possible:
  // 8x8 -> 8x4 -> 8x2 -> 8x1 strips, the fewest flags of a full split.
  // Stream: split, D=0, then per 8x4 half: flag, D=0, per 8x2: flag, D=0,
  // per 8x1: flag, per 4x1: flag, per pair: flag, then two values.
  std::vector<uint8_t> fewest = {255, 0};
  // Count: each 8x1 strip takes 7, each 8x2 takes 2 + 2 * 7 = 16, each 8x4 takes 2 + 2 * 16 = 34,
  // and the block takes 2 + 2 * 34 = 70.
  for (int h4 = 0; h4 < 2; ++h4) {
    fewest.insert(fewest.end(), {255, 0});
    for (int h2 = 0; h2 < 2; ++h2) {
      fewest.insert(fewest.end(), {255, 0});
      for (int h1 = 0; h1 < 2; ++h1) fewest.insert(fewest.end(), 7, 255);
    }
  }
  ASSERT_EQ(fewest.size(), 70u);
  HitLevelRecord low{};
  std::copy(fewest.begin(), fewest.end(), low.flags);
  // Each of the 64 cells gets a distinct slot in the stream; the values are i % 16.
  for (int i = 0; i < 64; ++i) low.values[i] = static_cast<int8_t>(i % 16);
  // Only the first block is expanded, with the cursors set by hand.
  t.flagCursor = low.flags;
  t.valueCursor = low.values;
  t.DecompBlok_3_Lev(&low.grid[0][0]);
  EXPECT_EQ(t.flagCursor - low.flags, 70);
  EXPECT_EQ(t.valueCursor - low.values, 64);
  // Values run row by row, left to right.
  for (int r = 0; r < 8; ++r) {
    // For example, cell (1,2) takes value index 10, giving 160; cell (2,0) takes index 16, and 16
    // % 16 = 0 gives 0.
    for (int c = 0; c < 8; ++c) ASSERT_EQ(low.grid[r][c], ((r * 8 + c) % 16) * 16) << r << "," << c;
  }
}

}  // namespace
}  // namespace kest
