// Post-hit correction: gains of one record, and the sample ranges that the
// correction state machine rewrites against a run without hits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "decoder/signal/hit_gain.h"
#include "decoder/signal/post_hit.h"

namespace kest {
namespace {

HitLevelRecord Record(int32_t mark, int32_t slot, int32_t mode, int32_t gridValue) {
  HitLevelRecord r;
  std::memset(&r, 0, sizeof r);
  r.mark = mark;
  r.slot = slot;
  r.position = slot + 32;
  r.mode = mode;
  for (auto& row : r.grid)
    for (auto& v : row) v = gridValue;
  return r;
}

using Block = int32_t[32][32];

void FillBlock(Block b) {
  for (int t = 0; t < 32; ++t)
    for (int j = 0; j < 32; ++j) b[t][j] = (t * 37 + j * 11) % 2001 - 1000 + (j << 12);
}

TEST(DecShObrOkn, ZeroGridLeavesBlockUnchanged) {
  const HitLevelRecord prev = Record(20, 10, 0, 0);
  for (int mode : {0, 1}) {
    const HitLevelRecord rec = Record(-5, 14, mode, 0);
    Block b, ref;
    FillBlock(b);
    std::memcpy(ref, b, sizeof b);
    DecShObrOkn(b, &rec, &prev, 0, 32);
    EXPECT_EQ(0, std::memcmp(b, ref, sizeof b)) << mode;
  }
}

TEST(DecShObrOkn, PlateauGains) {
  const HitLevelRecord prev = Record(128, 0, 0, 0);
  // Plateau rows of a record at slot 10 with mark 20: q = 38..45, rows 18..25.
  struct Case { int32_t g; double factor; } cases[] = {
      {160, 1.0 / (HitGainTable()[160] / 32.0)},  // positive: divide
      {-160, HitGainTable()[160] / 32.0},         // negative: multiply
      {2048, 1.0 / (HitGainTable()[911] / 32.0)}, // damaged: clamped to the table
  };
  for (const auto& c : cases) {
    const HitLevelRecord rec = Record(20, 10, 0, c.g);
    Block b, ref;
    FillBlock(b);
    std::memcpy(ref, b, sizeof b);
    DecShObrOkn(b, &rec, &prev, 0, 32);
    for (int t = 18; t <= 25; ++t) {
      for (int j = 0; j < 2; ++j) EXPECT_EQ(b[t][j], ref[t][j]);
      for (int j = 2; j < 32; ++j) EXPECT_NEAR(b[t][j], ref[t][j] * c.factor, 2 + std::abs(ref[t][j] * c.factor) * 0.02);
    }
    // Bands 0 and 1 are never changed.
    for (int t = 0; t < 32; ++t) EXPECT_EQ(b[t][1], ref[t][1]);
  }
}

TEST(DecShObrOkn, RowsPastTheRecordAreUntouched) {
  const HitLevelRecord prev = Record(128, 0, 0, 0);
  const HitLevelRecord rec = Record(80, 5, 0, -320);
  Block b, ref;
  FillBlock(b);
  std::memcpy(ref, b, sizeof b);
  DecShObrOkn(b, &rec, &prev, 0, 32);
  for (int t = 16; t < 32; ++t)  // q >= 96
    for (int j = 0; j < 32; ++j) ASSERT_EQ(b[t][j], ref[t][j]);
  EXPECT_NE(b[0][5], ref[0][5]);
}

TEST(DecShObrOkn, DamagedBlendPositionsStayDefined) {
  // Slots chosen so the steady blend's divisor pm - pp + p - m - 7 is 0: the
  // new record's factor is taken whole.
  const HitLevelRecord prev = Record(27, 28, 0, 160);  // pp = 60
  const HitLevelRecord rec = Record(-5, 3, 1, -160);   // p = 35: 27 - 60 + 35 + 5 - 7 = 0
  Block b, ref;
  FillBlock(b);
  std::memcpy(ref, b, sizeof b);
  DecShObrOkn(b, &rec, &prev, 0, 32);
  const int64_t fc = HitGainTable()[160] * 32;
  for (int t = 0; t < 32; ++t)
    for (int j = 2; j < 32; ++j) ASSERT_EQ(b[t][j], static_cast<int32_t>((ref[t][j] * fc) >> 10)) << t << " " << j;
}

// Drives PerformCorrection over a stream of frames (written into the ring
// as the overlap-add would) and collects the PCM of channel 0.
std::vector<int16_t> RunFrames(const std::vector<int>& hitFrames, int frames, int8_t value) {
  auto cs = std::make_unique<CorrectionState>();
  auto syn = std::make_unique<SynthesisState>();
  auto frame = std::make_unique<HitFrame>();
  std::memset(frame.get(), 0, sizeof(HitFrame));
  std::vector<int16_t> pcm(2048), out;
  for (int k = 0; k < frames; ++k) {
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 1024; ++i) {
        const double n = 1024.0 * k + i;
        syn->outRing[c][i] = static_cast<int32_t>(std::lround(9000 * std::sin(0.02 * n + c) + 5000 * std::sin(0.77 * n)));
      }
    bool hit = false;
    for (int h : hitFrames) hit |= h == k;
    for (int c = 0; c < 2; ++c) {
      HitData& hd = frame->hitData[c];
      std::memset(&hd, 0, sizeof hd);
      hd.hasPart1 = hit;
      hd.slot1 = 12;
      for (int b = 0; b < 4; ++b) hd.values1[b] = value;  // four unsplit blocks
    }
    PerformCorrection(*cs, *syn, pcm.data(), *frame);
    for (int i = 0; i < 1024; ++i) out.push_back(pcm[2 * i]);
  }
  return out;
}

// PCM of call k is stream frame k - 1; the range [first, last] of stream
// samples that may change, and the changed samples found.
void ExpectChangedRange(const std::vector<int16_t>& a, const std::vector<int16_t>& b, long first, long last) {
  ASSERT_EQ(a.size(), b.size());
  long lo = -1, hi = -1;
  for (size_t i = 0; i < a.size(); ++i) {
    const long s = static_cast<long>(i) - 1024;  // stream index
    if (a[i] != b[i]) {
      ASSERT_GE(s, first) << "changed before the range";
      ASSERT_LE(s, last) << "changed after the range";
      if (lo < 0) lo = s;
      hi = s;
    }
  }
  EXPECT_LT(lo - first, 8);
  EXPECT_LT(last - hi, 8);
}

TEST(PerformCorrection, IsolatedHitRewritesItsRange) {
  const int k0 = 3;
  const auto plain = RunFrames({}, 10, 0);
  for (int8_t value : {0, 3, -3}) {
    SCOPED_TRACE(value);
    const auto hit = RunFrames({k0}, 10, value);
    // Opening: P from 864, N up to 703; two continuations; closing: N up to 127.
    ExpectChangedRange(plain, hit, 1024L * (k0 - 1) + 864, 1024L * (k0 + 3) + 127);
    if (value == 0) {
      // Unity gains: analysis and resynthesis are near-perfect.
      int maxDiff = 0;
      for (size_t i = 0; i < plain.size(); ++i) maxDiff = std::max(maxDiff, std::abs(plain[i] - hit[i]));
      EXPECT_LT(maxDiff, 0.01 * 14000);
    }
  }
}

TEST(PerformCorrection, SecondHitExtendsTheCorrection) {
  const auto plain = RunFrames({}, 12, 0);
  const auto hit = RunFrames({3, 5}, 12, 2);
  ExpectChangedRange(plain, hit, 1024L * 2 + 864, 1024L * 8 + 127);
}

TEST(PerformCorrection, NoHitsIsThePlainLimitedFrame) {
  auto cs = std::make_unique<CorrectionState>();
  auto syn = std::make_unique<SynthesisState>();
  auto frame = std::make_unique<HitFrame>();
  std::memset(frame.get(), 0, sizeof(HitFrame));
  int32_t* p0 = syn->outRing[2];
  const int32_t values[] = {0, 1, -1, 32000, -32000, 32001, 40000, -40000, INT32_MAX, INT32_MIN};
  for (int i = 0; i < 1024; ++i) p0[i] = values[i % 10];
  std::vector<int16_t> pcm(2048);
  PerformCorrection(*cs, *syn, pcm.data(), *frame);
  for (int i = 0; i < 1024; ++i) {
    const int32_t v = values[i % 10];
    if (std::abs(static_cast<long>(v)) <= 32001) {
      ASSERT_EQ(pcm[2 * i], v);
    } else {
      ASSERT_EQ(std::abs(pcm[2 * i]), v == INT32_MAX || v == INT32_MIN ? 32767 : std::abs(pcm[2 * i]));
      ASSERT_GT(std::abs(pcm[2 * i]), 32000);
      ASSERT_EQ(pcm[2 * i] < 0, v < 0);
    }
  }
  // The ring moved on: the frame written now is output next.
  EXPECT_EQ(syn->outRing[0], p0);
}

TEST(ReadHitData, TwoPartsAreLinkedAndStartedInOrder) {
  auto h = std::make_unique<PostHitCorr>();
  HitData hd;
  std::memset(&hd, 0, sizeof hd);
  hd.hasPart1 = 1;
  hd.hasPart2 = 1;
  hd.slot1 = 4;
  hd.slot2 = 40;  // damaged: kept within 0..31
  for (int b = 0; b < 4; ++b) {
    hd.values1[b] = static_cast<int8_t>(b + 1);
    hd.values2[b] = -7;
  }
  InitDecomp(*h, hd);
  EXPECT_EQ(h->decompCursor, 0);
  const HitLevelRecord* part2 = h->history[0];
  const HitLevelRecord* part1 = h->history[1];
  EXPECT_EQ(part1->linked, 1);
  EXPECT_EQ(part1->mode, 0);
  EXPECT_EQ(part1->position, 36);
  EXPECT_EQ(part1->mark, -5);
  EXPECT_EQ(part2->mode, 1);
  EXPECT_EQ(part2->slot, 31);
  EXPECT_EQ(part2->position, 63);
  EXPECT_EQ(part2->mark, -5);
  EXPECT_EQ(part1->grid[7][9], 2 * 16);
  EXPECT_EQ(part1->grid[0][31], 4 * 16);
  EXPECT_EQ(part2->grid[3][3], -7 * 16);
}

}  // namespace
}  // namespace kest
