// Rate tables, model adaptation, CRC table and line class tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coding_helpers.h"
#include "decoder/bitstream/crc32.h"
#include "decoder/bitstream/line_classes.h"
#include "decoder/bitstream/models.h"
#include "support/random_frames.h"

namespace kest::test {
namespace {

// The expected rates are the low 15 bits of each entry; bit 15 is masked off because it is set on
// most entries (see the layout test). Table 0's rate keeps falling with the count, from 16912 at 2
// to 34 at 4999, while table 31's stays at 16912 from count 5 through 99.
TEST(RateTables, WorkedRates) {
  struct Case {
    int table;
    int count;
    uint16_t rate;
  };
  const Case cases[] = {
      {0, 2, 16912},  {0, 3, 11397},  {0, 4, 8594},   {0, 5, 6898},   {0, 10, 3472},  {0, 4999, 34},
      {31, 2, 21845}, {31, 3, 18724}, {31, 4, 17476}, {31, 5, 16912}, {31, 50, 16912}, {31, 99, 16912},
  };
  const CoderTables& t = GetCoderTables();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "T" << c.table << " count " << c.count);
    EXPECT_EQ(t.t[c.table][c.count] & 0x7FFF, c.rate);
  }
}

// Each table's row is read from index -1: entry -1 holds the table's n, entry 0 holds its limit
// minus one (the same value as limits[i]), and rates start at entry 2.
TEST(RateTables, LayoutOfEveryTable) {
  const CoderTables& t = GetCoderTables();
  for (int i = 0; i < kTTableCount; ++i) {
    SCOPED_TRACE(testing::Message() << "T" << i);
    const TTableParam param = kTTableParams[i];
    EXPECT_EQ(t.t[i][-1], param.n);
    EXPECT_EQ(t.t[i][0], param.limit - 1);
    EXPECT_EQ(t.limits[i], param.limit - 1);
    // From count 2 up to the entry before the limit every rate carries bit 15, and the entry at
    // limit-1 is the only checked one without it.
    for (uint32_t k = 2; k + 1 < param.limit; ++k) ASSERT_NE(t.t[i][k] & 0x8000, 0) << k;
    EXPECT_EQ(t.t[i][param.limit - 1] & 0x8000, 0);
    // Rates fall towards 1/n.
    EXPECT_GE(t.t[i][2] & 0x7FFF, t.t[i][param.limit - 1]);
  }
  // The start counts of the four counted sets.
  EXPECT_EQ(t.t[8][0], 2049);
  EXPECT_EQ(t.t[11][0], 1049);
}

// Table 31 with K 10, starting from p 16384 and count 1: a 0 raises p to 27301 and a 1 lowers it
// to 5468, and both move the count to 2.
TEST(BitModelUpdate, WorkedCases) {
  struct Case {
    BitModel before;
    int table;
    uint32_t K;
    int bit;
    BitModel after;
  };
  const Case cases[] = {
      {{16384, 1}, 31, 10, 0, {27301, 2}},
      {{16384, 1}, 31, 10, 1, {5468, 2}},
      // The count stops at the table's limit.
      {{16384, 99}, 31, 10, 0, {24835, 99}},
  };
  const CoderTables& t = GetCoderTables();
  for (const Case& c : cases) {
    BitModel m = c.before;
    AdaptBitModel(m, t.t[c.table], c.bit, c.K);
    EXPECT_EQ(m.p, c.after.p);
    EXPECT_EQ(m.count, c.after.count);
  }
}

// However long a run of equal or random bits, p stays in 1..32767 and the
// weights in 0..32768, for the extreme margins and rates in use.
TEST(BitModelUpdate, ProbabilitiesStayInRange) {
  const CoderTables& t = GetCoderTables();
  TestRng rng(7);
  for (int table : {2, 5, 31}) {
    for (uint32_t K : {4u, 10u, 5792u}) {
      for (int pattern = 0; pattern < 3; ++pattern) {
        // Every model starts at the midpoint 16384. Pattern 0 feeds only zeros, pattern 1 only
        // ones, and pattern 2 random bits, so p is pushed against both ends for 3000 steps.
        BitModel m{16384, 1};
        uint16_t fixed = 16384;
        uint16_t fixedHard = 16384;
        uint16_t w = 16384;
        for (int i = 0; i < 3000; ++i) {
          const int bit = pattern == 2 ? static_cast<int>(rng.Below(2)) : pattern;
          AdaptBitModel(m, t.t[table], bit, K);
          fixed = AdaptFixed(fixed, bit, 26214, 40);
          // fixedHard passes 32768 and 0 as its last two arguments, and it must still keep p
          // inside 1..32767.
          fixedHard = AdaptFixed(fixedHard, bit, 32768, 0);
          // The two middle inputs are random over 1..32767 and -32766..32766. w is unsigned
          // 16-bit, so only its upper bound needs checking.
          w = LearnWeight(w, 1 + static_cast<int32_t>(rng.Below(32767)), static_cast<int32_t>(rng.Below(65533)) - 32766,
                          1068, bit ? 199 : 32569, 226);
          ASSERT_GE(m.p, 1);
          ASSERT_LE(m.p, 32767);
          ASSERT_GE(fixed, 1);
          ASSERT_LE(fixed, 32767);
          ASSERT_GE(fixedHard, 1);
          ASSERT_LE(fixedHard, 32767);
          ASSERT_LE(w, 32768);
        }
      }
    }
  }
}

TEST(Crc, KnownValuesAndZlib) {
  const std::string digits = "123456789";
  // 0xCBF43926 is the standard CRC-32 check value for "123456789", the same CRC that zlib
  // computes. An empty input gives 0.
  EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xCBF43926u);
  EXPECT_EQ(Crc32(nullptr, 0), 0u);
  TestRng rng(3);
  for (size_t n : {1u, 2u, 255u, 4096u}) {
    std::vector<uint8_t> buf(n);
    for (auto& b : buf) b = static_cast<uint8_t>(rng.Next());
    EXPECT_EQ(Crc32(buf.data(), n), ZlibCrc(buf.data(), n));
    // Running in two pieces gives the same.
    EXPECT_EQ(Crc32(buf.data() + n / 2, n - n / 2, Crc32(buf.data(), n / 2)), ZlibCrc(buf.data(), n));
  }
  // The buffer routine takes eight bytes a step: every length around the
  // step, from every alignment, continuing from every split, against zlib
  // and against the single-byte step that the range coders use.
  std::vector<uint8_t> buf(96);
  for (auto& b : buf) b = static_cast<uint8_t>(rng.Next());
  // Bytes 5 and 6 are set to 0 and 0xFF, so runs that start before them cover both extreme byte
  // values.
  buf[5] = 0;
  buf[6] = 0xFF;
  const uint32_t* table = CrcTable();
  // Starts 0 to 7 cover each alignment modulo eight, and n runs from 0 to the buffer's end, so
  // every length below, at and past the step is tried.
  for (size_t start = 0; start < 8; ++start) {
    for (size_t n = 0; start + n <= buf.size(); ++n) {
      const uint8_t* p = buf.data() + start;
      uint32_t bytewise = 0;
      for (size_t i = 0; i < n; ++i) bytewise = CrcStep(table, bytewise, p[i]);
      ASSERT_EQ(Crc32(p, n), bytewise) << start << " " << n;
      ASSERT_EQ(Crc32(p, n), ZlibCrc(p, n)) << start << " " << n;
      for (size_t split = 0; split <= n; split += 3) {
        ASSERT_EQ(Crc32(p + split, n - split, Crc32(p, split)), bytewise) << start << " " << n << " " << split;
      }
    }
  }
}

TEST(LineClasses, BoundariesAndCounts) {
  struct Case {
    int table;
    int line;
    int cls;
  };
  const Case cases[] = {
      {0, 0, 0},   {0, 40, 40},  {0, 41, 40},  {0, 46, 44},  {0, 704, 606},
      {1, 1, 0},   {1, 2, 1},    {1, 7, 4},    {1, 704, 132},
      {2, 121, 0}, {2, 122, 1},  {2, 704, 35},
      {3, 27, 27}, {3, 28, 27},  {3, 29, 28},  {3, 412, 269}, {3, 704, 269},
  };
  for (const Case& c : cases) EXPECT_EQ(kLineClass[c.table][c.line], c.cls) << c.table << " " << c.line;
  // For each of the four tables, the class of the last line plus one equals that table's class
  // count.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(kLineClass[t][kLineClassLines - 1] + 1, kLineClassCount[t]);
}

}  // namespace
}  // namespace kest::test
