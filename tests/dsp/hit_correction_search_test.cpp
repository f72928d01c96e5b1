// The compensation search: the measurement of one record (limits, steps,
// rows), the choice of records by their compensation marks, and the idle
// behaviour of OprCom.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "decoder/signal/hit_gain_rules.h"
#include "dsp/hit_correction.h"
#include "dsp/hitchain_support.h"

namespace kest {
namespace {

using Rows = std::vector<complex_t>;  // 32 rows of 32 bands

Rows Uniform(float magnitude) { return Rows(1024, complex_t(magnitude * 0.6f, -magnitude * 0.8f)); }

// One cell moved by one measurement at full rows (t = 4: rows 1..6).
TEST(CompensShBl, CellLimits) {
  struct Case {
    const char* name;
    float input, recon;
    int32_t cell, expected;
  };
  const Case cases[] = {
      {"both zero: not lowered", 0, 0, 100, 100},
      {"both zero: raised to -240", 0, 0, -250, -240},
      {"only the input zero: +170", 0, 1, 0, 170},
      {"only the input zero: at most 240", 0, 1, 200, 240},
      {"reconstruction 6 dB louder", 1, 2, 0, 60},
      {"reconstruction 6 dB softer", 2, 1, 0, -60},
      {"equal", 3, 3, 48, 48},
      {"never more than 170 up", 1, 1000, -100, 70},
      {"never more than 170 down", 1000, 1, 100, -70},
      {"never below -240", 1000, 1, -200, -240},
      {"zero reconstruction changes nothing", 5, 0, -37, -37},
      // Magnitudes far beyond 128 (whose Q20 products leave 32 bits) measure
      // like small ones.
      {"large and 6 dB louder", 100000, 200000, 0, 60},
      {"large against zero", 0, 1e6f, 0, 170},
  };
  for (const Case& c : cases) {
    const Rows input = Uniform(c.input), recon = Uniform(c.recon);
    int32_t grid[8][32];
    for (auto& row : grid)
      for (int32_t& v : row) v = c.cell;
    CompensShBl(input.data(), recon.data(), &grid[0][0], 4);
    for (int r = 0; r < 8; ++r) {
      for (int b = 0; b < 32; ++b) {
        const bool measured = r >= 1 && r <= 6 && b >= 2;
        EXPECT_EQ(grid[r][b], measured ? c.expected : c.cell) << c.name << " row " << r << " band " << b;
      }
    }
  }
}

// Random magnitudes and cells within -240..240: no cell leaves the range and
// none moves by more than 170 in one measurement.
TEST(CompensShBl, NeverPastTheLimits) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> cell(-240, 240);
  std::uniform_real_distribution<float> exponent(-12.0f, 12.0f);
  for (int trial = 0; trial < 50; ++trial) {
    Rows input(1024), recon(1024);
    for (int i = 0; i < 1024; ++i) {
      input[i] = complex_t(std::exp2(exponent(rng)) * (trial % 5 == 0 ? 0.0f : 1.0f), 0.0f);
      recon[i] = complex_t(0.0f, std::exp2(exponent(rng)));
    }
    int32_t grid[8][32], start[8][32];
    for (auto& row : grid)
      for (int32_t& v : row) v = cell(rng);
    std::memcpy(start, grid, sizeof grid);
    CompensShBl(input.data(), recon.data(), &grid[0][0], (trial % 37) - 2);
    for (int r = 0; r < 8; ++r) {
      for (int b = 0; b < 32; ++b) {
        ASSERT_GE(grid[r][b], -240);
        ASSERT_LE(grid[r][b], 240);
        ASSERT_LE(std::abs(grid[r][b] - start[r][b]), 170);
      }
    }
  }
}

// The rows that one measurement changes, by the row offset t, and the
// sub-band row each grid row reads (t + r - 4).
TEST(CompensShBl, RowsByOffset) {
  struct Case {
    int t;
    int firstRow, lastRow;  // changed grid rows; first > last: none
  };
  const Case cases[] = {{-2, 6, 6}, {-1, 5, 6}, {0, 4, 6}, {3, 1, 6}, {24, 1, 6},
                        {29, 1, 6}, {30, 1, 5}, {33, 1, 2}, {34, 1, 1}};
  for (const Case& c : cases) {
    // Only sub-band row t + r - 4 of the reconstruction is loud for grid row r.
    Rows input = Uniform(1.0f);
    Rows recon = Uniform(1.0f);
    for (int r = 0; r < 8; ++r) {
      const int row = c.t + r - 4;
      if (row < 0 || row > 31) continue;
      for (int b = 0; b < 32; ++b) recon[32 * row + b] = complex_t(1.0f + 0.5f * r, 0.0f);
    }
    int32_t grid[8][32] = {};
    CompensShBl(input.data(), recon.data(), &grid[0][0], c.t);
    for (int r = 0; r < 8; ++r) {
      const int32_t expected = (r >= c.firstRow && r <= c.lastRow) ? VuchLogMetr(32 + 16 * r) : 0;
      EXPECT_EQ(grid[r][10], expected) << "t " << c.t << " row " << r;
    }
  }
}

TEST(HitMagnitudeQ20, RoundsAndSaturates) {
  EXPECT_EQ(HitMagnitudeQ20(complex_t(0.0f, 0.0f)), 0u);
  EXPECT_EQ(HitMagnitudeQ20(complex_t(3.0f, 4.0f)), 5u * 1048576u);
  EXPECT_EQ(HitMagnitudeQ20(complex_t(0.0f, -1.0f / 1048576.0f)), 1u);
  EXPECT_EQ(HitMagnitudeQ20(complex_t(1000.0f, 0.0f)), 1000ull * 1048576ull);
  EXPECT_EQ(HitMagnitudeQ20(complex_t(3e38f, 3e38f)), 1ull << 56);
  // The 0.5 is added in single precision: a tie above 2^23 goes to the even
  // neighbour, and 0.49999997 + 0.5 gives 1.
  EXPECT_EQ(HitMagnitudeQ20(complex_t(8.0f + 1.0f / 1048576.0f, 0.0f)), 8388610u);
  EXPECT_EQ(HitMagnitudeQ20(complex_t(0.49999997f / 1048576.0f, 0.0f)), 1u);
}

// VichCorr measures the records at compCursor + 0..4 whose row offset
// t = position - compMark + 64 lies in -2..34, and no others.
TEST(VichCorr, ChoosesRecordsByTheirMarks) {
  PrePostHitCorr corr;
  const Rows input = Uniform(0.0f), recon = Uniform(1.0f);  // every measured cell +170
  struct Rec {
    int index;
    int position, compMark;
    bool inReach;  // among compCursor + 0..4
  };
  const Rec recs[] = {
      {1, 40, 59, true},    // t = 45: not yet due
      {2, 40, 91, true},    // t = 13
      {3, 40, 123, true},   // t = -19: done
      {4, 63, 123, true},   // t = 4
      {5, 35, 101, true},   // t = -2
      {6, 40, 91, false},   // t = 13, beyond the reach
  };
  corr.compCursor = 1;
  for (const Rec& r : recs) {
    HitLevelRecord* rec = corr.history[r.index];
    std::memset(rec->grid, 0, sizeof rec->grid);
    rec->position = r.position;
    rec->compMark = r.compMark;
  }
  corr.VichCorr(input.data(), recon.data());
  for (const Rec& r : recs) {
    const int t = r.position - r.compMark + 64;
    const bool changes = r.inReach && t >= -2 && t < 35;
    EXPECT_EQ(corr.history[r.index]->grid[6][9], changes ? 170 : 0) << "record " << r.index;
  }
  EXPECT_EQ(corr.history[0]->grid[6][9], 0);
}

// The compensation step is the decompensation step run over the
// compensation marks: same samples, `mark` left alone, compMark advanced on
// the ten records read; the decompensation step advances `mark` on seven.
TEST(ChainSteps, CompensationRunsOverItsOwnMarks) {
  PrePostHitCorr comp, decomp;
  for (PrePostHitCorr* c : {&comp, &decomp}) {
    c->ReadHitData(test::UniformHit(10, -64));
    c->InitCompDecomp();
  }
  comp.history[0]->mark = 77;
  decomp.history[0]->mark = -5;
  decomp.InitDecomp();
  const std::vector<float> original = test::Noise(1024, 5u, 100.0f);
  std::vector<float> a = original, b = original;
  comp.SkaleCompBlok(a.data());
  decomp.SkaleBlok(b.data());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, original);
  EXPECT_EQ(comp.history[0]->mark, 77);
  EXPECT_EQ(comp.history[0]->compMark, 27);
  EXPECT_EQ(comp.history[9]->compMark, 160);
  EXPECT_EQ(comp.history[10]->compMark, 128);
  EXPECT_EQ(comp.history[9]->mark, 128);
  EXPECT_EQ(decomp.history[0]->mark, 27);
  EXPECT_EQ(decomp.history[6]->mark, 160);
  EXPECT_EQ(decomp.history[7]->mark, 128);
  EXPECT_EQ(decomp.history[0]->compMark, -5);
}

// Without hits OprCom leaves the reconstruction ring as plain copies of the
// completed halves and compares nothing.
TEST(OprCom, IdleKeepsPlainCopies) {
  auto m = test::Prepared();
  const auto frames = test::NoiseFrames(6, 91u, 1000.0f);
  for (int t = 0; t < 6; ++t) {
    std::memcpy(m->synthRing[4], frames[t].data(), sizeof(float) * 1024);
    std::memcpy(m->synthRing[5], frames[(t + 1) % 6].data(), sizeof(float) * 1024);
    m->OprCom();
    EXPECT_TRUE(test::SameSamples(m->reconRing[1], frames[t].data(), 512, 1024));
    EXPECT_TRUE(test::SameSamples(m->reconRing[2], frames[(t + 1) % 6].data(), 0, 512));
    EXPECT_EQ(m->compCountdown, 0);
    EXPECT_EQ(m->compareCount, 0);
    EXPECT_EQ(m->kbfPrimed, 0);
  }
  for (const complex_t& v : m->kbfInput[5]) EXPECT_EQ(v.re, 0.0f);
}

}  // namespace
}  // namespace kest
