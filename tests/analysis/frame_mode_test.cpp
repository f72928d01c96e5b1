// Frame-mode choice: class of a group of counts, the mode table's corners and
// worked cells, and the mode values.
#include <gtest/gtest.h>

#include "analysis/frame_mode.h"

namespace {

// Each count group maps to 64 times the index of its largest count, so 0, 64, 128 or 192; on a tie
// the later index wins, e.g. {5, 5, 3, 3} gives 64 and {4, 4, 4, 4} gives 192, and all-zero counts
// also give 192.
TEST(FrameMode, ClassOfCountsTiesGoToTheHigherIndex) {
  struct Case {
    int32_t counts[4];
    int32_t cls;
  };
  const Case cases[] = {
      {{16, 0, 0, 0}, 0},   {{0, 0, 0, 16}, 192}, {{4, 4, 4, 4}, 192}, {{5, 5, 3, 3}, 64},
      {{1, 7, 7, 1}, 128},  {{0, 0, 0, 0}, 192},  {{9, 2, 3, 2}, 0},   {{2, 3, 9, 2}, 128},
  };
  // Streaming counts[0] only tells failing cases apart where that first count differs.
  for (const Case& c : cases) EXPECT_EQ(kest::ClassOfCounts(c.counts), c.cls) << c.counts[0];
}

TEST(FrameMode, TableCells) {
  struct Case {
    int a, b, bw, mode, value;
  };
  const Case cases[] = {
      {192, 0, 0, 5, 32},     // the same codes in all 16 windows: c1 = 192, c2 = 0
      {192, 192, 0, 8, 127},  {192, 192, 64, 8, 127}, {192, 192, 128, 8, 127}, {192, 192, 192, 8, 127},
      {0, 0, 0, 2, -64},      // silence
      {0, 0, 128, 0, -128},   {0, 0, 192, 0, -128},   {0, 192, 0, 6, 64},
      {128, 128, 0, 7, 96},   {128, 128, 192, 6, 64}, {64, 128, 64, 5, 32},
      {128, 64, 192, 3, -32}, {64, 0, 128, 1, -96},   {192, 64, 64, 6, 64},
  };
  for (const Case& c : cases) {
    // The mode of each (a, b, bw) cell is checked first, then its value through the table, so one
    // row tests both.
    const int mode = Pellum__ManageFile_Mem_Mixer_v12(c.a, c.b, c.bw);
    EXPECT_EQ(mode, c.mode) << c.a << " " << c.b << " " << c.bw;
    EXPECT_EQ(kest::ModeValueTable[mode], c.value);
  }
}

TEST(FrameMode, ModeValuesRiseWithTheMode) {
  EXPECT_EQ(kest::ModeValueTable[0], -128);
  EXPECT_EQ(kest::ModeValueTable[4], 0);
  EXPECT_EQ(kest::ModeValueTable[8], 127);
  // Checks every adjacent pair, so values rise strictly from -128 through 0 at mode 4 to 127.
  for (int m = 1; m < kest::kFrameModes; ++m)
    EXPECT_GT(kest::ModeValueTable[m], kest::ModeValueTable[m - 1]);
}

}  // namespace
