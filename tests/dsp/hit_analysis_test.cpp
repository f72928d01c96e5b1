// Forward hit analysis: the measured cells, the records and their coding,
// saving into hit data, the pre-correction, and a click found in noise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "decoder/signal/hit_gain.h"
#include "dsp/hit_correction.h"
#include "dsp/hitchain_support.h"

namespace kest {
namespace {

using test::kFrame;

// Three 32x32 sub-band matrices (previous, current, next) of the channel
// and of the mix.
struct Matrices {
  std::vector<float> chan[3], mix[3];
  float* chanSet[3];
  float* mixSet[3];

  Matrices() {
    for (int k = 0; k < 3; ++k) {
      chan[k].assign(1024, 0.0f);
      mix[k].assign(1024, 0.0f);
      chanSet[k] = chan[k].data();
      mixSet[k] = mix[k].data();
    }
  }
  // Sets the magnitude v (with alternating signs) at relative row i (-32..63),
  // band c, of one set.
  static void Set(float* const* set, int i, int c, float v) {
    const int m = i < 0 ? 0 : (i > 31 ? 2 : 1);
    const int row = i - 32 * (m - 1);
    set[m][32 * row + c] = ((row + c) % 2 == 0) ? v : -v;
  }
  // Fills every row of both sets with f(row, band).
  void Fill(const std::function<float(int, int)>& f) {
    for (int i = -32; i < 64; ++i) {
      for (int c = 0; c < 32; ++c) {
        Set(chanSet, i, c, f(i, c));
        Set(mixSet, i, c, f(i, c));
      }
    }
  }
};

// Rows of the background: the first half of the previous matrix and the
// second half of the next one.
bool Background(int row) { return row < -16 || row >= 48; }

struct CellCase {
  const char* name;
  std::function<void(Matrices&)> build;
  int slot;
  int chanOnly;
  std::function<int32_t(int p, int c)> expect;  // raw cell; INT32_MIN: not checked
};

TEST(AnalizeGrid, Cells) {
  const CellCase cases[] = {
      {"complete silence", [](Matrices&) {}, 7, 0, [](int, int) { return 200; }},
      {"a burst in silent surroundings",
       [](Matrices& m) { m.Fill([](int i, int) { return Background(i) ? 0.0f : 5.0f; }); }, 31, 1,
       [](int, int) { return -200; }},
      {"level equal to the trend", [](Matrices& m) { m.Fill([](int, int) { return 3.0f; }); }, 0,
       1, [](int, int) { return 0; }},
      {"twice the trend",
       [](Matrices& m) { m.Fill([](int i, int) { return Background(i) ? 1.0f : 2.0f; }); }, 12, 1,
       [](int, int) { return -60; }},
      {"half the trend",
       [](Matrices& m) { m.Fill([](int i, int) { return Background(i) ? 2.0f : 1.0f; }); }, 20, 1,
       [](int, int) { return 60; }},
      // Level ratios far beyond 32 bits count as the largest level.
      {"a slot far below the trend",
       [](Matrices& m) { m.Fill([](int i, int) { return Background(i) ? 1e9f : 1e-3f; }); }, 3, 1,
       [](int, int) { return 200; }},
      {"a slot far above the trend",
       [](Matrices& m) { m.Fill([](int i, int) { return Background(i) ? 1e-3f : 1e9f; }); }, 3, 1,
       [](int, int) { return -200; }},
      // Band 31 is its own upper neighbour: weights 1, 2, 1 on bands 30, 31,
      // 31; a local level of (4 (3 + 1) + 2 * 4) / 16 = 1.5 against a trend of
      // 1 gives -round(200 log10 1.5) = -35.
      {"band 31",
       [](Matrices& m) {
         m.Fill([](int i, int c) { return (!Background(i) && c == 30) ? 3.0f : 1.0f; });
       },
       9, 1, [](int, int c) { return c == 31 ? -35 : INT32_MIN; }},
      // The mix is silent and the channel level, so the mix columns 8..21 give
      // +200 and the channel columns 0.
      {"columns from the mix",
       [](Matrices& m) {
         for (int i = -32; i < 64; ++i)
           for (int c = 0; c < 32; ++c) Matrices::Set(m.chanSet, i, c, 4.0f);
       },
       16, 0, [](int, int c) { return c >= 8 && c <= 21 ? 200 : 0; }},
      {"columns all from the channel",
       [](Matrices& m) {
         for (int i = -32; i < 64; ++i)
           for (int c = 0; c < 32; ++c) Matrices::Set(m.chanSet, i, c, 4.0f);
       },
       16, 1, [](int, int) { return 0; }},
  };
  for (const CellCase& c : cases) {
    Matrices m;
    c.build(m);
    int32_t grid[8][32];
    std::memset(grid, 0x55, sizeof grid);
    AnalizeGrid(m.chanSet, m.mixSet, c.slot, c.chanOnly, grid);
    for (int p = 0; p < 8; ++p) {
      EXPECT_EQ(grid[p][0], 0) << c.name;
      EXPECT_EQ(grid[p][1], 0) << c.name;
      for (int b = 2; b < 32; ++b) {
        const int32_t e = c.expect(p, b);
        if (e != INT32_MIN) {
          EXPECT_EQ(grid[p][b], e) << c.name << " part " << p << " band " << b;
        }
      }
    }
  }
}

// The local level of each part reads its own rows: a single loud row R of
// the current matrix raises exactly the parts whose kernel covers R.
TEST(AnalizeGrid, PartsReadTheirRows) {
  const int slot = 10;
  for (int R = slot - 7; R <= slot + 6; ++R) {
    Matrices m;
    m.Fill([R](int i, int) { return i == R ? 50.0f : 1.0f; });
    int32_t grid[8][32];
    AnalizeGrid(m.chanSet, m.mixSet, slot, 1, grid);
    for (int p = 0; p < 8; ++p) {
      const int t = slot + p;
      const int first = p == 0 ? t - 7 : (p == 7 ? t - 4 : t - 5);
      const int last = p == 0 ? t - 4 : (p == 7 ? t - 1 : t - 3);
      const bool covered = R >= first && R <= last;
      if (covered) {
        EXPECT_LT(grid[p][15], -100) << "row " << R << " part " << p;
      } else {
        EXPECT_EQ(grid[p][15], 0) << "row " << R << " part " << p;
      }
    }
  }
}

// AnalizeBlok pushes a record whose grid is the coded measurement: its
// streams expand to its grid, and the grid is the measurement coded.
TEST(AnalizeBlok, RecordHoldsTheCodedGrid) {
  std::mt19937 rng(5);
  Matrices m;
  std::uniform_real_distribution<float> mag(0.0f, 100.0f);
  m.Fill([&](int, int) { return mag(rng); });
  PrePostHitCorr corr;
  for (int mode = 0; mode < 2; ++mode) {
    corr.AnalizeBlok(m.chanSet, m.mixSet, 13 + mode, mode, 1 - mode, 0);
    const HitLevelRecord* rec = corr.history[0];
    EXPECT_EQ(corr.analysisCursor, mode + 1);
    EXPECT_EQ(rec->slot, 13 + mode);
    EXPECT_EQ(rec->position, 45 + mode);
    EXPECT_EQ(rec->mode, mode);
    EXPECT_EQ(rec->linked, 1 - mode);
    EXPECT_EQ(rec->analysisMark, 0);
    EXPECT_EQ(rec->mark, -5);
    EXPECT_EQ(rec->compMark, -5);

    int32_t raw[8][32], expanded[8][32];
    AnalizeGrid(m.chanSet, m.mixSet, 13 + mode, 0, raw);
    test::ExpandPart(rec->flags, rec->values, expanded);
    EXPECT_EQ(0, std::memcmp(expanded, rec->grid, sizeof expanded));
    uint8_t flags[512];
    int8_t values[256];
    test::CodeGrid(raw, flags, values);
    test::ExpandPart(flags, values, raw);
    EXPECT_EQ(0, std::memcmp(raw, rec->grid, sizeof raw));
    for (auto& row : rec->grid)
      for (int32_t v : row) EXPECT_LE(std::abs(v), 208);
  }
  // The synthesis-side cursors are not touched.
  EXPECT_EQ(corr.decompCursor, 0);
  EXPECT_EQ(corr.compCursor, 0);
  EXPECT_EQ(corr.saveCursor, 0);
}

TEST(SavePedFiltData, PartsAndCursor) {
  Matrices m;
  m.Fill([](int i, int c) { return 1.0f + ((i * 7 + c * 3) % 11); });
  PrePostHitCorr corr;
  HitData hit;
  std::memset(&hit, 0x33, sizeof hit);

  // Two parts: the first record linked, both saved, the cursor back at 0.
  corr.AnalizeBlok(m.chanSet, m.mixSet, 5, 0, 1, 0);
  corr.AnalizeBlok(m.chanSet, m.mixSet, 20, 1, 0, 0);
  corr.SavePedFiltData(&hit);
  EXPECT_EQ(corr.analysisCursor, 0);
  EXPECT_EQ(hit.hasPart1, 1);
  EXPECT_EQ(hit.hasPart2, 1);
  EXPECT_EQ(hit.slot1, 5);
  EXPECT_EQ(hit.slot2, 20);
  EXPECT_EQ(0, std::memcmp(hit.flags1, corr.history[1]->flags, 512));
  EXPECT_EQ(0, std::memcmp(hit.values1, corr.history[1]->values, 256));
  EXPECT_EQ(0, std::memcmp(hit.flags2, corr.history[0]->flags, 512));
  EXPECT_EQ(0, std::memcmp(hit.values2, corr.history[0]->values, 256));

  // One part.
  corr.AnalizeBlok(m.chanSet, m.mixSet, 31, 1, 0, 0);
  corr.SavePedFiltData(&hit);
  EXPECT_EQ(corr.analysisCursor, 0);
  EXPECT_EQ(hit.hasPart1, 1);
  EXPECT_EQ(hit.hasPart2, 0);
  EXPECT_EQ(hit.slot1, 31);

  // Nothing analysed: no hit, and nothing before the history is read.
  std::memset(&hit, 0x33, sizeof hit);
  corr.SavePedFiltData(&hit);
  EXPECT_EQ(corr.analysisCursor, 0);
  EXPECT_EQ(hit.hasPart1, 0);
  EXPECT_EQ(hit.hasPart2, 0);
  EXPECT_EQ(hit.slot1, 0x33333333);
}

// The pre-correction inverts the post-correction: CodShObrOkn at a record's
// analysis mark followed by DecShObrOkn at the same mark gives the block
// back, for plain and blended records over their three frames.
TEST(CodShObrOkn, InvertsTheDecoderGains) {
  std::mt19937 rng(9);
  struct Case {
    int mode;
    int slot;
    int prevSlot;
    int prevMarkOffset;  // prev mark - rec mark
  };
  const Case cases[] = {{0, 0, 0, 0},   {0, 17, 0, 0},   {0, 31, 0, 0}, {1, 12, 5, 0},
                        {1, 25, 3, 32}, {1, 4, 30, 64}, {1, 20, 20, 7}};
  for (const Case& c : cases) {
    for (int frame = 0; frame < 3; ++frame) {
      HitLevelRecord rec, prev;
      std::memset(&rec, 0, sizeof rec);
      std::memset(&prev, 0, sizeof prev);
      for (auto& row : rec.grid)
        for (int32_t& v : row) v = 16 * std::uniform_int_distribution<int>(-15, 15)(rng);
      for (auto& row : prev.grid)
        for (int32_t& v : row) v = 16 * std::uniform_int_distribution<int>(-15, 15)(rng);
      rec.mode = c.mode;
      rec.slot = c.slot;
      rec.position = c.slot + 32;
      prev.position = c.prevSlot + 32;
      rec.analysisMark = rec.mark = 32 * frame;
      prev.analysisMark = prev.mark = 32 * frame + c.prevMarkOffset;
      const std::vector<float> original = test::Noise(1024, 100 + frame, 1000.0f);
      std::vector<float> block = original;
      CodShObrOkn(block.data(), &rec, &prev, 0, 32);
      EXPECT_GT(test::RelativeError(block.data(), original.data(), 0, 1024), 1e-3)
          << "mode " << c.mode << " frame " << frame;
      DecShObrOkn(block.data(), &rec, &prev, 0, 32);
      EXPECT_LT(test::RelativeError(block.data(), original.data(), 0, 1024), 1e-5)
          << "mode " << c.mode << " frame " << frame;
      for (int t = 0; t < 32; ++t) {
        EXPECT_EQ(block[32 * t], original[32 * t]);
        EXPECT_EQ(block[32 * t + 1], original[32 * t + 1]);
      }
    }
  }
}

// A positive cell raises the sample in the pre-correction (the slot lies
// below the trend) and the decoder lowers it again; a negative one the other
// way round.
TEST(CodShObrOkn, DirectionOfTheGains) {
  const int32_t* gain = HitGainTable();
  for (int32_t g : {160, -160}) {
    HitLevelRecord rec, prev;
    std::memset(&rec, 0, sizeof rec);
    std::memset(&prev, 0, sizeof prev);
    for (auto& row : rec.grid)
      for (int32_t& v : row) v = g;
    rec.position = 40;  // plateau at record-times 36..43
    std::vector<float> block(1024, 1.0f);
    CodShObrOkn(block.data(), &rec, &prev, 0, 32);  // analysis mark 0
    const float expected = g > 0 ? gain[160] / 32.0f : 32.0f / gain[160];
    rec.analysisMark = 32;
    std::fill(block.begin(), block.end(), 1.0f);
    CodShObrOkn(block.data(), &rec, &prev, 0, 32);
    EXPECT_FLOAT_EQ(block[32 * 6 + 5], expected) << g;  // record-time 38
  }
}

// PredFiltrBlok applies the open records only and advances the marks of the
// seven newest.
TEST(PredFiltrBlok, AdvancesTheMarksOfOpenRecords) {
  Matrices m;
  m.Fill([](int i, int) { return Background(i) ? 1.0f : 8.0f; });
  PrePostHitCorr corr;
  std::vector<float> block(1024, 1.0f), untouched(1024, 1.0f);
  // After a reset every record is idle: nothing changes.
  corr.PredFiltrBlok(block.data());
  EXPECT_EQ(block, untouched);
  EXPECT_EQ(corr.history[0]->analysisMark, 160);
  EXPECT_EQ(corr.history[7]->analysisMark, 128);

  corr.AnalizeBlok(m.chanSet, m.mixSet, 8, 0, 0, 1);
  HitData hit;
  corr.SavePedFiltData(&hit);
  for (int call = 0; call < 4; ++call) {
    std::fill(block.begin(), block.end(), 1.0f);
    corr.PredFiltrBlok(block.data());
    EXPECT_EQ(corr.history[0]->analysisMark, 32 * (call + 1));
    // The record reaches record-time 95 in its third frame.
    EXPECT_EQ(block != untouched, call < 3) << call;
  }
}

// A click in noise: the forward analysis at the click's slot gives negative
// cells at its rows, and the pre-correction brings the sub-band energy of
// those rows down towards the level of the noise around them.
TEST(ForvardMdct, ClickInNoise) {
  const int frames = 10, hitCall = 7;
  auto signal = test::NoiseFrames(frames, 61u, 100.0f);
  // The current matrix of the analysis covers chanRing[3] from sample 641
  // and chanRing[4] up to 672; the click sits in chanRing[4] of the hit call.
  signal[hitCall - 2][100] += 30000.0f;

  // Where the click's energy peaks in the current matrix of the analysis.
  int peakRow = -1;
  {
    auto dry = test::Prepared();
    float spectrum[kFrame];
    for (int t = 0; t <= hitCall; ++t) {
      dry->ForvardMdct(signal[t].data(), signal[t].data(), spectrum, t == hitCall ? 0 : -1, -1,
                       nullptr, 1);
    }
    double best = 0;
    for (int r = 0; r < 32; ++r) {
      double e = 0;
      for (int c = 2; c < 32; ++c) e += std::pow(dry->chanQmfRing[1][32 * r + c], 2);
      if (e > best) {
        best = e;
        peakRow = r;
      }
    }
  }
  ASSERT_GE(peakRow, 2);
  ASSERT_LE(peakRow, 29);

  auto m = test::Prepared();
  float spectrum[kFrame];
  HitData hit;
  std::vector<float> before;
  for (int t = 0; t <= hitCall + 1; ++t) {
    m->ForvardMdct(signal[t].data(), signal[t].data(), spectrum, t == hitCall ? peakRow : -1, -1,
                   &hit, 1);
    if (t == hitCall) {
      ASSERT_EQ(hit.hasPart1, 1);
      ASSERT_EQ(hit.hasPart2, 0);
      EXPECT_EQ(hit.slot1, peakRow);
      EXPECT_EQ(m->hitCorr.analysisCursor, 0);
      before.assign(m->chanQmfRing[1], m->chanQmfRing[1] + 1024);
    }
  }
  int32_t grid[8][32];
  test::ExpandPart(hit.flags1, hit.values1, grid);
  for (int p = 3; p <= 5; ++p) {
    for (int c = 2; c < 32; ++c) EXPECT_LT(grid[p][c], 0) << "part " << p << " band " << c;
  }
  // The matrix of the hit's slot was pre-corrected in the next call.
  const float* after = m->chanQmfRing[0];
  auto rowEnergy = [](const float* x, int r) {
    double e = 0;
    for (int c = 2; c < 32; ++c) e += double(x[32 * r + c]) * x[32 * r + c];
    return e;
  };
  double noise = 0;
  for (int r = 0; r < 16; ++r) noise += rowEnergy(m->chanQmfRing[3], 16 + r) / 16;  // far rows
  for (int r = peakRow - 1; r <= peakRow + 1; ++r) {
    const double e0 = rowEnergy(before.data(), r), e1 = rowEnergy(after, r);
    EXPECT_LT(e1, e0 * 0.1) << "row " << r;
    EXPECT_LT(std::fabs(std::log(e1 / noise)), std::fabs(std::log(e0 / noise))) << "row " << r;
  }
}

// Two parts while idle open a correction with two records (the first linked,
// mode 0; the second mode 1) and fill both parts of the hit data; without a
// hit record the analysis cursor still returns to 0.
TEST(ForvardMdct, TwoPartsAndTheMissingHitRecord) {
  const auto signal = test::NoiseFrames(8, 71u, 500.0f);
  for (bool withHit : {true, false}) {
    auto m = test::Prepared();
    float spectrum[kFrame];
    HitData hit;
    for (int t = 0; t < 8; ++t) {
      m->ForvardMdct(signal[t].data(), signal[t].data(), spectrum, t == 6 ? 5 : -1,
                     t == 6 ? 20 : -1, withHit ? &hit : nullptr, 0);
      if (t == 6) {
        const HitLevelRecord* first = m->hitCorr.history[1];
        const HitLevelRecord* second = m->hitCorr.history[0];
        EXPECT_EQ(first->linked, 1);
        EXPECT_EQ(first->mode, 0);
        EXPECT_EQ(second->linked, 0);
        EXPECT_EQ(second->mode, 1);
        EXPECT_EQ(m->hitCorr.analysisCursor, 0);
        if (withHit) {
          EXPECT_EQ(hit.hasPart1, 1);
          EXPECT_EQ(hit.hasPart2, 1);
          EXPECT_EQ(hit.slot1, 5);
          EXPECT_EQ(hit.slot2, 20);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kest
