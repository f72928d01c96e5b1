/*
 * Tests pin down the encoder's per-frame correction curve piece by piece. A block-position weight
 * scales a frame's size into a weighted size with rounding by shift. Size ratios fall into classes
 * and modes into rows, and the two index a multiplier table. A 31-entry window smooths the frame
 * stats. ComputeCorrectionCurve is run on FrameStat arrays, optionally reporting each frame's row
 * and class through a callback, over uniform, stepped, short, all-zero and empty inputs, and its
 * multipliers end with mean one.
 */
#include "encoder/correction_curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

using namespace kest;

namespace {

// The table holds the weights at the positions where they step, and the loop that follows checks
// that the weight never drops from one position to the next.
TEST(CorrectionCurve, BlockPositionWeights) {
  const struct {
    int position;
    int weight;
  } cases[] = {{0, 1413},   {1, 1843},   {2, 1905},   {25, 1999},  {26, 2001},  {27, 2001},
               {28, 2003},  {30, 2007},  {31, 2007},  {44, 2025},  {46, 2025},  {47, 2028},
               {62, 2036},  {72, 2036},  {73, 2038},  {120, 2046}, {121, 2048}, {126, 2048},
               {127, 2050}, {172, 2054}, {173, 2056}, {294, 2062}, {295, 2064}, {347, 2064},
               {348, 2066}, {429, 2066}};
  for (const auto& c : cases) EXPECT_EQ(BlockPositionWeight(c.position), c.weight) << c.position;
  // Never falling across the block.
  for (int k = 1; k < static_cast<int>(kBlockFrames); ++k) EXPECT_GE(BlockPositionWeight(k), BlockPositionWeight(k - 1));
}

// Each case traces ((size - hitSize) x weight + 64) >> 7; a hitSize above size makes the product
// negative, and the arithmetic shift floors -20416 / 128 = -159.5 to -160.
TEST(CorrectionCurve, WeightedFrameSizeRoundsWithAnArithmeticShift) {
  const struct {
    int size, hitSize, position, wsize;
  } cases[] = {
      {300, 100, 121, 3200},  // (200 x 2048 + 64) >> 7 = 3200
      {300, 100, 0, 2208},    // (200 x 1413 + 64) >> 7 = 282664 >> 7
      {1, 0, 429, 16},        // (2066 + 64) >> 7
      {0, 10, 121, -160},     // (-20480 + 64) >> 7 rounds towards minus infinity
      {0, 0, 200, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(WeightedFrameSize(c.size, c.hitSize, c.position), c.wsize);
}

// A ratio on a boundary stays in the lower class (0.588 gives 0, 1.7 gives 5) and NaN lands in
// class 0; ModeRow rounds half up (0.5 to 1, 3.5 to 4) and clamps at row 8; multipliers are
// compared exactly, so the table must hold these doubles.
TEST(CorrectionCurve, RatioClassesAndModeRows) {
  const struct {
    double ratio;
    int cls;
  } ratios[] = {{0.0, 0},  {0.588, 0}, {0.5880001, 1}, {0.769, 1}, {0.77, 2},      {0.909, 2},
                {1.0, 3},  {1.1, 3},   {1.2, 4},       {1.3, 4},   {1.7, 5},       {1.7000001, 6},
                {40.0, 6}, {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& r : ratios) EXPECT_EQ(RatioClass(r.ratio), r.cls) << r.ratio;
  const struct {
    double mode;
    int row;
  } modes[] = {{0.0, 0}, {0.49, 0}, {0.5, 1}, {3.49, 3}, {3.5, 4}, {8.4, 8}, {8.6, 8}, {12.0, 8}};
  for (const auto& m : modes) EXPECT_EQ(ModeRow(m.mode), m.row) << m.mode;
  const struct {
    int row, cls;
    double mult;
  } table[] = {{0, 0, 0.75},   {0, 1, 0.875},  {0, 2, 0.9166}, {0, 3, 1.0},    {1, 1, 0.8437},
               {2, 0, 0.625},  {3, 2, 0.8541}, {4, 0, 0.5},    {4, 1, 0.75},   {4, 2, 0.8333},
               {4, 6, 1.0},    {5, 0, 0.5625}, {6, 1, 0.8125}, {7, 2, 0.8958}, {8, 0, 0.75},
               {8, 5, 1.0}};
  for (const auto& t : table) EXPECT_EQ(CurveMultiplier(t.row, t.cls), t.mult) << t.row << "," << t.cls;
}

// ratio and mult start at -1 so a test can tell whether the curve wrote them; every frame shares
// man and wsize.
std::vector<FrameStat> Frames(int n, int man, int wsize) {
  std::vector<FrameStat> s(static_cast<size_t>(n));
  for (FrameStat& f : s) f = FrameStat{-1.0, -1.0, man, wsize};
  return s;
}

// Equal sizes smooth to ratio 1 everywhere, and after normalisation every multiplier is 1, for
// lengths from a single frame up to 431.
TEST(CorrectionCurve, UniformFramesGetMultiplierOne) {
  for (int n : {1, 5, 16, 40, 431}) {
    std::vector<FrameStat> s = Frames(n, 4, 3300);
    ComputeCorrectionCurve(s.data(), n);
    for (const FrameStat& f : s) {
      EXPECT_EQ(f.ratio, 1.0);
      EXPECT_EQ(f.mult, 1.0);
    }
  }
}

TEST(CorrectionCurve, WindowsAreMirroredAtTheStartAndRepeatTheLastFrameAtTheEnd) {
  const int n = 40;
  std::vector<FrameStat> s(n);
  auto w = [](int j) { return int64_t(j) * j + 3 * j + 1; };
  auto m = [](int j) { return int64_t(j % 9); };
  for (int j = 0; j < n; ++j) s[size_t(j)] = FrameStat{0, 0, int32_t(m(j)), int32_t(w(j))};
  int64_t total = 0;
  for (int j = 0; j < n; ++j) total += w(j);
  // SmoothFrameStats returns the plain total of wsize and writes window sums into the stats: ratio
  // x 496 gives the wsize sum and mult x 31 the man sum over entries i - 14 .. i + 16.
  EXPECT_EQ(SmoothFrameStats(s.data(), n), total);
  // Frame 0: its own entry, entries 1..14 twice, entries 15 and 16.
  int64_t w0 = w(0) + w(15) + w(16), m0 = m(0) + m(15) + m(16);
  // Positions -1 .. -14 mirror onto entries 1 .. 14, so each of those is counted twice for frame
  // 0.
  for (int j = 1; j <= 14; ++j) {
    w0 += 2 * w(j);
    m0 += 2 * m(j);
  }
  EXPECT_EQ(s[0].ratio * 496, double(w0));
  EXPECT_DOUBLE_EQ(s[0].mult * 31, double(m0));
  // Frame 20: entries 6..36 plainly.
  int64_t w20 = 0;
  for (int j = 6; j <= 36; ++j) w20 += w(j);
  EXPECT_EQ(s[20].ratio * 496, double(w20));
  // Frames 24..39: positions past 39 repeat entry 39.
  for (int i = 24; i < n; ++i) {
    int64_t wi = 0;
    for (int j = i - 14; j <= 39; ++j) wi += w(j);
    // The window reaches i + 16, so i + 16 - 39 positions repeat entry 39; frame 24 has one repeat
    // and frame 39 has sixteen.
    wi += (i + 16 - 39) * w(39);
    EXPECT_EQ(s[size_t(i)].ratio * 496, double(wi)) << i;
  }
}

TEST(CorrectionCurve, CheapNeighbourhoodsGetAFinerQuantiser) {
  // Frames 0..49 cost a third of frames 50..99: the cheap half sits at half
  // the mean (class 0, multiplier 0.5 in row 4), the dear half at 1.5 (class
  // 5, 1.0); after normalisation the average multiplier is 1.
  const int n = 100;
  std::vector<FrameStat> s = Frames(n, 4, 100);
  for (int i = 50; i < n; ++i) s[size_t(i)].wsize = 300;
  std::vector<int> classes(n), rows(n);
  // The callback captures nothing and reaches both output vectors only through the ctx pointer.
  struct Seen {
    std::vector<int>* classes;
    std::vector<int>* rows;
  } seen{&classes, &rows};
  ComputeCorrectionCurve(
      s.data(), n,
      [](void* ctx, int frame, int row, int cls, const FrameStat&) {
        auto* v = static_cast<Seen*>(ctx);
        (*v->classes)[size_t(frame)] = cls;
        (*v->rows)[size_t(frame)] = row;
      },
      &seen);
  EXPECT_EQ(s[10].ratio, 0.5);
  EXPECT_EQ(s[90].ratio, 1.5);
  EXPECT_EQ(classes[10], 0);
  EXPECT_EQ(classes[90], 5);
  EXPECT_EQ(rows[10], 4);
  // Row 4 gives 0.5 for class 0 and 1.0 for class 5, and normalisation scales all frames alike, so
  // the ratio of 2 survives.
  EXPECT_DOUBLE_EQ(s[90].mult / s[10].mult, 2.0);
  double sum = 0;
  for (const FrameStat& f : s) sum += f.mult;
  EXPECT_NEAR(sum / n, 1.0, 1e-12);
}

// Three frames of different size and mode still give finite multipliers whose sum is 3, a mean of
// 1.
TEST(CorrectionCurve, ShortAndEmptyPassesStayFinite) {
  std::vector<FrameStat> s = Frames(3, 2, 50);
  s[1].wsize = 500;
  s[2].man = 8;
  ComputeCorrectionCurve(s.data(), 3);
  double sum = 0;
  for (const FrameStat& f : s) {
    EXPECT_TRUE(std::isfinite(f.mult));
    sum += f.mult;
  }
  EXPECT_NEAR(sum, 3.0, 1e-12);
  // All sizes zero: the ratios are not numbers and fall into class 0.
  std::vector<FrameStat> z = Frames(20, 4, 0);
  int classZero = 0;
  ComputeCorrectionCurve(
      z.data(), 20,
      [](void* ctx, int, int, int cls, const FrameStat& f) {
        // The callback sees the row 4, class 0 multiplier 0.5 before normalisation, while the
        // stored mult ends at 1.
        if (cls == 0 && std::isnan(f.ratio) && f.mult == 0.5) ++*static_cast<int*>(ctx);
      },
      &classZero);
  EXPECT_EQ(classZero, 20);
  for (const FrameStat& f : z) EXPECT_EQ(f.mult, 1.0);
  // No frames: nothing is touched.
  FrameStat one{7.0, 7.0, 1, 1};
  // A count of zero with a valid pointer leaves the sentinel 7 in place.
  ComputeCorrectionCurve(&one, 0);
  EXPECT_EQ(one.mult, 7.0);
}

}  // namespace
