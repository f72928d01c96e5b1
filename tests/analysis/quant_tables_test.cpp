// Rounding of band indices, the band index rule, and the per-line step tables
// of the psychoacoustic model with their worked values.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <cstring>
#include <algorithm>

#include "analysis/line_steps.h"
#include "analysis/quant_tables.h"
#include "analysis/sonamer.h"

namespace {

TEST(RoundHalfAway, Table) {
  struct Case {
    double y;
    int32_t expected;
  };
  const Case cases[] = {
      {0.0, 0},          {2.5, 3},           {-2.5, -3},         {2.4999, 2},         {-2.4999, -2},
      {0.5, 1},          {-0.5, -1},         {0.49999997f, 0},   {-0.49999997f, 0},   {7.0, 7},
      {-7.0, -7},        {1e10, INT32_MAX},  {-1e10, INT32_MIN}, {2147483646.6, INT32_MAX},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), INT32_MAX},
      {-std::numeric_limits<double>::infinity(), INT32_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(kest::RoundHalfAway(c.y), c.expected) << c.y;
}

TEST(BandQuantIndex, Table) {
  struct Case {
    float x;
    int band;
    int32_t expected;
  };
  const Case cases[] = {
      {0.0f, 0, 7},     // log2 5 / 0.35 = 6.63
      {0.0f, 5, 12},    // log2 5 / 0.2 = 11.6
      {0.0f, 23, 7},
      {-100.0f, 3, 9},  // floor of 5: log2 5 / 0.27 = 8.6
      {11.0f, 0, 11},   // 4 / 0.35 = 11.43
      {27.0f, 5, 25},   // 5 / 0.2
      {1019.0f, 15, 50},  // 10 / 0.2
      {59.0f, 18, 26},  // 6 / 0.235 = 25.53
  };
  for (const Case& c : cases) EXPECT_EQ(kest::BandQuantIndex(c.x, c.band), c.expected) << c.x << " " << c.band;
}

TEST(StepTables, WorkedEntriesAndRanges) {
  struct Entry {
    bool stereo;
    int band;
    int index;
    int32_t mant;
    int32_t exp;
  };
  const Entry entries[] = {
      {false, 0, 4090, 52429, -18}, {true, 0, 4090, 37073, -19},
      {false, 0, 0, 0, -32},        {true, 28, 0, 0, -32},
      {false, 0, 8191, 0x7FFFFFFF, -32}, {true, 12, 8191, 0x7FFFFFFF, -32},
  };
  for (const Entry& e : entries) {
    int32_t m = 0, x = 0;
    kest::AnalysisStepEntry(e.stereo, e.band, e.index, &m, &x);
    EXPECT_EQ(m, e.mant) << e.band << " " << e.index;
    EXPECT_EQ(x, e.exp) << e.band << " " << e.index;
  }

  // Where band 0's entries leave their fills: the mantissa leaves 0 and
  // reaches 0x7FFFFFFF, the exponent leaves -32.
  struct Range {
    bool stereo;
    int mantFirst, mantLast, expFirst, expLast;
  };
  const Range ranges[] = {{true, 4007, 4189, 4056, 4189}, {false, 4003, 4185, 4051, 4185}};
  for (const Range& r : ranges) {
    int mantFirst = -1, mantLast = -1, expFirst = -1, expLast = -1;
    for (int i = 0; i < kest::kStepIndices; ++i) {
      int32_t m = 0, x = 0;
      kest::AnalysisStepEntry(r.stereo, 0, i, &m, &x);
      if (m != 0 && mantFirst < 0) mantFirst = i;
      if (m != 0x7FFFFFFF) mantLast = i;
      if (x != -32 && expFirst < 0) expFirst = i;
      if (x != -32) expLast = i;
      if (x > -32 && x < 0) {
        ASSERT_GE(m, 32768) << i;
        ASSERT_LE(m, 65535) << i;
      }
    }
    EXPECT_EQ(mantFirst, r.mantFirst);
    EXPECT_EQ(mantLast, r.mantLast);
    EXPECT_EQ(expFirst, r.expFirst);
    EXPECT_EQ(expLast, r.expLast);
  }
}

TEST(LineSteps, SmoothedInsideBandsBlendedAtEdgesClampedOutside) {
  kest::LineStepTables steps;
  int32_t idx[2][32] = {};
  // Offset 4090 on index 0 is the base step everywhere: five times it after
  // smoothing.
  kest::FillLineSteps(idx, 1, 4090, steps);
  EXPECT_EQ(steps.stepMant[0][100], 262145);
  EXPECT_EQ(steps.stepExp[0][100], -18);
  kest::FillLineSteps(idx, 2, 4090, steps);
  EXPECT_EQ(steps.stepMant[1][500], 5 * 37073);
  EXPECT_EQ(steps.stepExp[1][500], -19);

  // The offset is added before the lookup.
  kest::LineStepTables direct;
  int32_t shifted[2][32];
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 32; ++b) idx[c][b] = shifted[c][b] = (b * 7 + c * 3) % 40 - 10;
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 32; ++b) shifted[c][b] += 4090;
  kest::FillLineSteps(idx, 2, 4090, steps);
  kest::FillLineSteps(shifted, 2, 0, direct);
  EXPECT_EQ(0, std::memcmp(&steps, &direct, sizeof steps));

  // Line 2 is the last of band 0: three band-0 steps and two band-1 steps,
  // aligned to the larger exponent.
  int32_t two[2][32] = {};
  two[0][0] = 10;
  two[1][0] = 10;
  kest::FillLineSteps(two, 2, 4090, steps);
  int32_t m0, e0, m1, e1;
  kest::AnalysisStepEntry(true, 0, 4100, &m0, &e0);
  kest::AnalysisStepEntry(true, 1, 4090, &m1, &e1);
  const int emax = std::max(e0, e1);
  EXPECT_EQ(steps.stepExp[0][2], emax);
  EXPECT_EQ(steps.stepMant[0][2], 3 * (m0 >> (emax - e0)) + 2 * (m1 >> (emax - e1)));

  // Indices far below the table give step 0; far above, the top entry.
  int32_t extreme[2][32];
  for (int b = 0; b < 32; ++b) {
    extreme[0][b] = -100000;
    extreme[1][b] = 100000;
  }
  kest::FillLineSteps(extreme, 2, 4090, steps);
  EXPECT_EQ(steps.stepMant[0][300], 0);
  EXPECT_EQ(steps.stepExp[1][300], -32);

  // One channel: both rows come from channel 0; only row 0 is smoothed.
  int32_t mono[2][32] = {};
  for (int b = 0; b < 32; ++b) mono[1][b] = 500;
  kest::FillLineSteps(mono, 1, 4090, steps);
  int32_t m, e;
  kest::AnalysisStepEntry(false, 5, 4090, &m, &e);
  EXPECT_EQ(steps.stepMant[1][55], m);
  EXPECT_EQ(steps.stepMant[0][55], 5 * m);
}

TEST(Sonamer, FrameModeUsesLowThreeBitsAndScaleAddressIsStable) {
  auto s = std::make_unique<CSonamer>();
  for (int k = 0; k < 8; ++k) s->quantMode[k] = k + 1;
  EXPECT_EQ(s->Ret_man(9), s->Ret_man(1));
  EXPECT_EQ(s->Ret_man(9), 2);
  EXPECT_EQ(s->Ret_man(-1), 8);
  EXPECT_EQ(s->GetQants(), s->scale);
  s->globalQuant = 3.89061;
  EXPECT_EQ(s->GetM_Corrquant(), 3.89061);
}

}  // namespace
