#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "dsp/psy_short.h"

namespace kest {
namespace {

// Energies that score 3, 2 or 1 steps against the empty background
// (0.001): the recent window is 4 b + 0.001 against 5, 10 and 20 times 0.001.
constexpr float kLevel3 = 1.0f;
constexpr float kLevel2 = 0.003f;
constexpr float kLevel1 = 0.0015f;

struct Burst {
  std::vector<std::pair<int, float>> a;  // (band, energy) of the first input
  std::vector<std::pair<int, float>> b;  // of the second input
};

void Fill(complex_t* x, const std::vector<std::pair<int, float>>& bands) {
  for (int k = 0; k < 32; ++k) x[k] = complex_t();
  for (const auto& [band, energy] : bands) x[band] = complex_t(std::sqrt(energy), 0.0f);
}

std::vector<std::pair<int, float>> Bands(int from, int to, float energy) {
  std::vector<std::pair<int, float>> v;
  for (int k = from; k <= to; ++k) v.emplace_back(k, energy);
  return v;
}

template <typename... Lists>
std::vector<std::pair<int, float>> Join(Lists... lists) {
  std::vector<std::pair<int, float>> v;
  (v.insert(v.end(), lists.begin(), lists.end()), ...);
  return v;
}

// One burst after Init, silence otherwise; the results after `checkStep`
// steps (step 1 is the first after Init). A burst at step j enters the recent
// window at step j + 42 and the background at step j + 45.
struct PsyCase {
  const char* name;
  int burstStep;
  Burst burst;
  int checkStep;
  int wantDiff, wantA, wantB;
};

TEST(PsyShort, DetectionCases) {
  const PsyCase cases[] = {
      {"burst not yet in the recent window", 1, {Bands(7, 12, kLevel3), {}}, 42, 0, 0, 0},
      {"first burst scores 9 per band (6 bands: 54)", 1, {Bands(7, 12, kLevel3), {}}, 43, 0, 1, 0},
      {"still in the recent window", 1, {Bands(7, 12, kLevel3), {}}, 45, 0, 1, 0},
      {"burst reaches the background", 1, {Bands(7, 12, kLevel3), {}}, 46, 0, 0, 0},
      {"score exactly 45 does not count", 1, {Bands(7, 11, kLevel3), {}}, 43, 0, 0, 0},
      {"score 45 in the second input", 1, {{}, Bands(7, 11, kLevel3)}, 43, 0, 0, 0},
      {"score 54 in the second input", 1, {{}, Bands(7, 12, kLevel3)}, 43, 0, 0, 1},
      {"difference 63 counts", 1, {Bands(7, 13, kLevel3), {}}, 43, 1, 1, 0},
      {"difference exactly 60 does not count", 1,
       {Join(Bands(7, 12, kLevel3), Bands(13, 13, kLevel2)), {}}, 43, 0, 1, 0},
      {"difference 61 counts", 1,
       {Join(Bands(7, 12, kLevel3), Bands(13, 13, kLevel2), Bands(2, 2, kLevel1)), {}}, 43, 1, 1,
       0},
      {"identical inputs never differ", 1, {Bands(7, 31, kLevel3), Bands(7, 31, kLevel3)}, 43, 0,
       1, 1},
      {"bands 0 and 1 never contribute", 1,
       {Join(Bands(0, 1, 100.0f), Bands(7, 11, kLevel3)), {}}, 43, 0, 0, 0},
      {"band weights 1 and 2: 3 + 24 + 18 = 45", 1,
       {Join(Bands(2, 6, kLevel3), Bands(7, 8, kLevel3)), {}}, 43, 0, 0, 0},
      {"band weights 1 and 2 plus one step more", 1,
       {Join(Bands(2, 6, kLevel3), Bands(7, 8, kLevel3), Bands(9, 9, kLevel1)), {}}, 43, 0, 1, 0},
      {"detection across the block move", 240, {Bands(7, 12, kLevel3), {}}, 282, 0, 1, 0},
      {"not early across the block move", 240, {Bands(7, 12, kLevel3), {}}, 281, 0, 0, 0},
  };
  auto psy = std::make_unique<psy_short>();
  for (const PsyCase& c : cases) {
    psy->Init();
    complex_t a[32], b[32];
    int32_t returned = -1;
    for (int step = 1; step <= c.checkStep; ++step) {
      if (step == c.burstStep) {
        Fill(a, c.burst.a);
        Fill(b, c.burst.b);
      } else {
        Fill(a, {});
        Fill(b, {});
      }
      returned = psy->process_s(a, b);
    }
    EXPECT_EQ(psy->resultDiff, c.wantDiff) << c.name;
    EXPECT_EQ(returned, c.wantDiff) << c.name;
    EXPECT_EQ(psy->resultA, c.wantA) << c.name;
    EXPECT_EQ(psy->resultB, c.wantB) << c.name;
  }
}

// The floor 0.001 is added to the window sums in double precision and the
// comparisons see the unrounded values. Rounding G and E to float first
// moves both of these cases across a threshold (band weights 3, bands 7..31:
// one step each is 75).
TEST(PsyShort, ThresholdsCompareUnroundedSums) {
  struct Case {
    const char* name;
    float background;  // one background row
    float recent;      // one recent row
    int wantA;
  };
  const Case cases[] = {
      // 4 x 1.251000047 + 0.001 lies just above 5 x 1.001.
      {"just above five times the background", 1.0f, 0x1.40418ap+0f, 1},
      // 4 x 3.750999928 + 0.001 lies just below 5 x 3.001.
      {"just below five times the background", 3.0f, 0x1.e020c4p+1f, 0},
  };
  auto psy = std::make_unique<psy_short>();
  for (const Case& c : cases) {
    psy->Init();
    // After the next step n = 257: row 207 lies in the background window
    // only, row 213 in the recent window only.
    for (int k = 7; k < 32; ++k) {
      psy->energyA[207][k] = c.background;
      psy->energyA[213][k] = c.recent;
    }
    complex_t zero[32];
    psy->process_s(zero, zero);
    EXPECT_EQ(psy->resultA, c.wantA) << c.name;
    EXPECT_EQ(psy->resultDiff, c.wantA) << c.name;
    EXPECT_EQ(psy->resultB, 0) << c.name;
  }
}

TEST(PsyShort, BlockMoveEvery256Steps) {
  auto psy = std::make_unique<psy_short>();
  psy->Init();
  EXPECT_EQ(psy->size, 256);
  complex_t a[32], b[32];
  for (int step = 1; step <= 256; ++step) {
    for (int k = 0; k < 32; ++k) {
      a[k] = complex_t(static_cast<float>(step), 0.0f);
      b[k] = complex_t(0.0f, static_cast<float>(step + 1000));
    }
    psy->process_s(a, b);
    ASSERT_EQ(psy->size, step < 256 ? 256 + step : 256) << step;
  }
  // Rows 256..511 moved down to 0..255.
  EXPECT_EQ(psy->energyA[0][3], 1.0f);
  EXPECT_EQ(psy->energyA[255][3], 256.0f * 256.0f);
  EXPECT_EQ(psy->energyB[255][3], 1256.0f * 1256.0f);
  psy->process_s(a, b);
  EXPECT_EQ(psy->size, 257);
  EXPECT_EQ(psy->energyA[256][0], 256.0f * 256.0f);

  // Init clears the histories, restarts at row 256 and keeps the results.
  psy->resultA = 7;
  psy->Init();
  EXPECT_EQ(psy->size, 256);
  EXPECT_EQ(psy->energyA[0][3], 0.0f);
  EXPECT_EQ(psy->energyB[300][3], 0.0f);
  EXPECT_EQ(psy->resultA, 7);
}

TEST(PsyShort, OneInputFormReturnsTheExcessScore) {
  auto psy = std::make_unique<psy_short>();
  complex_t a[32];
  int32_t returned = -1;
  for (int step = 1; step <= 43; ++step) {
    Fill(a, step == 1 ? Bands(7, 13, kLevel3) : std::vector<std::pair<int, float>>{});
    returned = psy->process(a);
    if (step < 43) {
      ASSERT_EQ(returned, 0) << step;
    }
  }
  EXPECT_EQ(returned, 63 - 45);
  EXPECT_EQ(psy->resultDiff, 18);
  EXPECT_EQ(psy->energyB[256][7], 0.0f) << "the one-input form leaves the second history alone";
}

}  // namespace
}  // namespace kest
