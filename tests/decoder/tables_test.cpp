// Constant tables of the signal path against their worked values.
#include <gtest/gtest.h>

#include "decoder/signal/hit_gain.h"
#include "decoder/signal/limiter.h"
#include "decoder/signal/pow_tables.h"

namespace kest {
namespace {

struct PowCase {
  int set, band, index;
  int32_t mant, exp;
};

// The mono entry at index 4090 of band 0 is 52429 × 2^-18, about 0.2; the stereo entry is smaller
// by 2√2.
TEST(PowTables, WorkedEntries) {
  const PowTables& t = GetPowTables();
  const PowCase cases[] = {
      {kPowSetMono, 0, 4090, 52429, -18},        // 0.2
      {kPowSetStereo, 0, 4090, 37073, -19},      // 0.2 / (2 sqrt 2)
      {kPowSetStereo, 0, 0, 0, -32},             // far below: step 0
      {kPowSetStereo, 0, 8191, 0x7FFFFFFF, -32}, // beyond the top: about 0.5
      {kPowSetMono, 5, 4095, 52429, -17},        // 0.2 x 2^(0.2 x 5) = 0.4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "set " << c.set << " band " << c.band << " index " << c.index);
    EXPECT_EQ(t.mant[c.set][c.band][c.index], c.mant);
    EXPECT_EQ(t.exp[c.set][c.band][c.index], c.exp);
  }
}

// First index with a non-zero mantissa, last index below the saturated
// entry, first index whose exponent is above -32.
struct RangeCase {
  int set, band;
  int mantFirst, mantLast, expFirst;
};

// Entries with mantissa 0x7FFFFFFF and exponent -32 are the saturated ones and do not count
// towards mantLast.
TEST(PowTables, DataRangesOfRowZero) {
  const PowTables& t = GetPowTables();
  const RangeCase cases[] = {{kPowSetStereo, 0, 4007, 4189, 4056}, {kPowSetMono, 0, 4003, 4185, 4051}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    const int32_t* m = t.mant[c.set][c.band];
    const int32_t* e = t.exp[c.set][c.band];
    int mantFirst = -1, mantLast = -1, expFirst = -1;
    for (int i = 0; i < kPowIndices; ++i) {
      if (mantFirst < 0 && m[i] != 0) mantFirst = i;
      if (m[i] != 0x7FFFFFFF || e[i] != -32) {
        if (m[i] != 0) mantLast = i;
      }
      if (expFirst < 0 && e[i] != -32) expFirst = i;
    }
    EXPECT_EQ(mantFirst, c.mantFirst);
    EXPECT_EQ(mantLast, c.mantLast);
    EXPECT_EQ(expFirst, c.expFirst);
  }
}

// Wherever the exponent lies strictly between -32 and 0, the mantissa must be a 16-bit value with
// its top bit set. Entries at -32 are left out, since they hold 0 or the saturated value.
TEST(PowTables, MantissaNormalisedWhereExponentInside) {
  const PowTables& t = GetPowTables();
  for (int set = 0; set < 2; ++set)
    for (int b = 0; b < kPowBands; ++b)
      for (int i = 0; i < kPowIndices; ++i) {
        const int32_t e = t.exp[set][b][i];
        if (e > -32 && e < 0) {
          ASSERT_GE(t.mant[set][b][i], 32768) << set << " " << b << " " << i;
          ASSERT_LE(t.mant[set][b][i], 65535) << set << " " << b << " " << i;
        }
      }
}

TEST(HitGainTable, WorkedValues) {
  const auto& g = HitGainTable();
  // From 32 at index 0 the gain grows tenfold every 200 indices (320, 3200, 32000), and indices
  // 904 to 911 all hold the top value.
  const std::pair<int, int32_t> cases[] = {{0, 32},     {16, 38},      {200, 320},   {400, 3200},
                                           {600, 32000}, {904, 1059620}, {905, 1059620},
                                           {911, 1059620}};
  for (auto [i, v] : cases) EXPECT_EQ(g[i], v) << i;
  for (int i = 1; i < kHitGainLevels; ++i) EXPECT_GE(g[i], g[i - 1]);
  // Indices out of range, down to INT32_MIN, map to the last entry; -240 maps to 240.
  EXPECT_EQ(HitGainIndex(-2048), kHitGainEntries - 1);
  EXPECT_EQ(HitGainIndex(-240), 240);
  EXPECT_EQ(HitGainIndex(INT32_MIN), kHitGainEntries - 1);
}

TEST(Limiter, TableShape) {
  // The limiter table has 239047 entries, rising from 0 to 767, never falling.
  EXPECT_EQ(LimiterLength(), 239047);
  const int32_t* t = LimiterTable();
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[1], 1);
  EXPECT_EQ(t[LimiterLength() - 1], 767);
  for (int d = 1; d < LimiterLength(); ++d) ASSERT_GE(t[d], t[d - 1]);
}

// The step curve the decoder limits with against the full table, at every
// excess the table covers and past its end.
TEST(Limiter, CurveMatchesTableAtEveryExcess) {
  const int32_t* t = LimiterTable();
  const int32_t n = LimiterLength();
  // The loop runs five excesses past the table's end, where the output must saturate at 32767;
  // negative inputs mirror positive ones.
  for (int32_t d = 1; d < n + 5; ++d) {
    const int16_t want = d < n ? static_cast<int16_t>(kLimiterKnee + t[d]) : 32767;
    ASSERT_EQ(SoftLimit(kLimiterKnee + d), want) << d;
    ASSERT_EQ(SoftLimit(-(kLimiterKnee + d)), -want) << d;
  }
  // INT32_MIN gives -32767, not -32768, keeping the curve symmetric.
  EXPECT_EQ(SoftLimit(INT32_MIN), -32767);
  EXPECT_EQ(SoftLimit(INT32_MAX), 32767);
}

TEST(Limiter, Samples) {
  // Inputs up to the knee of 32000 pass through unchanged. An excess of 239046 gives 32000 + 767 =
  // 32767, the last entry, and an excess of 239047 is past the table, which also gives 32767.
  const std::pair<int32_t, int16_t> cases[] = {
      {0, 0},
      {32000, 32000},
      {-32000, -32000},
      {32001, 32001},
      {-32001, -32001},
      {32000 + 239046, static_cast<int16_t>(32000 + 767)},
      {32000 + 239047, 32767},
      {-(32000 + 239047), -32767},
      {INT32_MAX, 32767},
      {INT32_MIN, -32767},
  };
  for (auto [x, y] : cases) EXPECT_EQ(SoftLimit(x), y) << x;
  // The curve bends below the straight line and never reaches it back.
  EXPECT_LT(SoftLimit(40000), 40000);
  EXPECT_GT(SoftLimit(40000), 32000);
}

}  // namespace
}  // namespace kest
