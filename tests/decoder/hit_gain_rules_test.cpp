// The shared gain rules: the level map and its segment tables, ramps,
// plain and blended factors.
#include <gtest/gtest.h>

#include <cmath>

#include "decoder/signal/hit_gain.h"
#include "decoder/signal/hit_gain_rules.h"

namespace kest {
namespace {

TEST(VuchLogMetr, Values) {
  struct Case {
    int32_t q;
    int32_t level;
  };
  const Case cases[] = {
      {INT32_MIN, 0}, {-5, 0},     {0, 0},       {31, 0},      {32, 0},          {33, 3},
      {64, 60},       {255, 180},  {256, 181},   {2047, 361},  {2048, 361},      {16383, 542},
      {16384, 542},   {131071, 722}, {131072, 722}, {1048575, 903}, {1048576, 904}, {INT32_MAX, 904},
  };
  for (const Case& c : cases) EXPECT_EQ(VuchLogMetr(c.q), c.level) << c.q;
}

TEST(VuchLogMetr, SegmentEntries) {
  struct Case {
    int segment, index, level;
  };
  const Case cases[] = {
      {0, 0, 181}, {1, 0, 361}, {2, 0, 542}, {3, 0, 722}, {3, 223, 903},
      // The last entry of each segment equals the next segment's start.
      {0, 224, 361}, {1, 224, 542}, {2, 224, 722}, {3, 224, 903},
  };
  for (const Case& c : cases) EXPECT_EQ(HitLevelSegment(c.segment, c.index), c.level) << c.segment << " " << c.index;
  // The highest ratios of each segment index its last entry.
  EXPECT_EQ(VuchLogMetr(2044), 361);
  EXPECT_EQ(VuchLogMetr(16383), 542);
  EXPECT_EQ(VuchLogMetr(131071), 722);
  EXPECT_EQ(VuchLogMetr(1048575), 903);
}

// Over the whole range the map never falls and stays within the resolution
// of its segments of 200 log10(q / 32).
TEST(VuchLogMetr, MonotoneAndCloseToTheLogarithm) {
  int32_t last = 0;
  for (int32_t q = 32; q < 1100000; q += (q < 4096 ? 1 : 97)) {
    const int32_t v = VuchLogMetr(q);
    ASSERT_GE(v, last) << q;
    last = v;
    const double exact = std::min(200.0 * std::log10(q / 32.0), 904.0);
    ASSERT_NEAR(v, exact, 2.0) << q;
  }
}

TEST(HitGainRules, PlainRamp) {
  struct Case {
    int32_t q, p;
    int32_t row, weight;
  };
  const Case cases[] = {
      {-3, 44, 0, 0},    // before the record
      {0, 44, 0, 0},     // ramp-in starts at 0
      {20, 44, 0, 128},  // 256 * 20 / 40
      {39, 44, 0, 249},
      {40, 44, 0, 256},  // plateau: rows 0..7
      {44, 44, 4, 256},
      {47, 44, 7, 256},
      {48, 44, 7, 250},  // ramp-out: 256 * 47 / 48
      {95, 44, 7, 0},
  };
  for (const Case& c : cases) {
    const HitRamp r = HitPlainRamp(c.q, c.p);
    EXPECT_EQ(r.row, c.row) << c.q;
    EXPECT_EQ(r.weight, c.weight) << c.q;
  }
}

TEST(HitGainRules, Factors) {
  const int32_t* gain = HitGainTable();
  // Plain Q5 factors: unity for a zero cell or a zero weight, the table's gain
  // at full weight, half-way between at half weight.
  EXPECT_EQ(HitPlainFactor(0, 256), 32);
  EXPECT_EQ(HitPlainFactor(160, 0), 32);
  EXPECT_EQ(HitPlainFactor(160, 256), gain[160]);
  EXPECT_EQ(HitPlainFactor(-160, 256), gain[160]);
  EXPECT_EQ(HitPlainFactor(-160, 128), ((128 * (gain[160] - 32) + 128) >> 8) + 32);
  EXPECT_EQ(HitPlainFactor(5000, 256), gain[911]);  // beyond the table
  // Blend Q10 factors.
  EXPECT_EQ(HitBlendFactor(0), 1024);
  EXPECT_EQ(HitBlendFactor(160), 32768 / gain[160]);
  EXPECT_EQ(HitBlendFactor(-160), gain[160] * 32);
  EXPECT_EQ(HitBlendMix(0, 700, 2000), 700);
  EXPECT_EQ(HitBlendMix(256, 700, 2000), 2000);
  EXPECT_EQ(HitBlendMix(128, 700, 2000), 1350);
}

TEST(HitGainRules, BlendWeights) {
  // The older record (mark 27, position 40) in its plateau seen from a record
  // started in this frame (mark -5, position 50): steady, linear weight.
  HitBlend b = HitBlendWeights(10, -5, 50, 27, 40);
  EXPECT_TRUE(b.olderSteady);
  EXPECT_EQ(b.w, (256 * (10 + 27 - 40) - 768) / (27 - 40 + 50 + 5 - 7));
  // Ramping out (pm - m = 50 > pp + 3): both weights.
  b = HitBlendWeights(12, -5, 50, 45, 40);
  EXPECT_FALSE(b.olderSteady);
  EXPECT_EQ(b.w, 256 * 7 / 46);
  EXPECT_EQ(b.wp, (256 * (-50) + 24320) / 52);
  const int32_t* gain = HitGainTable();
  EXPECT_EQ(HitBlendPrevFactor(-160, b), ((b.wp * gain[160] + 128) >> 8) * 32);
  EXPECT_EQ(HitBlendPrevFactor(160, b), 32768 / ((b.wp * gain[160] + 128) >> 8));
}

// Divisors of the blend are never zero: coinciding ramp ends take the new
// factor alone, and a vanishing ramped older gain divides by 1.
TEST(HitGainRules, BlendDivisorsAreNeverZero) {
  // pm - pp + p - m - 7 = 0 with the older record steady.
  const HitBlend same = HitBlendWeights(3, 0, 39, 0, 32);
  EXPECT_TRUE(same.olderSteady);
  EXPECT_EQ(same.w, 256);
  // wp = 0: the ramped older factor of a positive cell.
  HitBlend ending{false, 100, 0};
  EXPECT_EQ(HitBlendPrevFactor(160, ending), 32768);
  EXPECT_EQ(HitBlendPrevFactor(-160, ending), 0);
}

}  // namespace
}  // namespace kest
