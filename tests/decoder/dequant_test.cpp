// Dequantiser and noise fill: worked numbers, draw counts and the agreement
// of the decoder's and the library's builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "decoder/signal/dequant.h"
#include "decoder/signal/pow_tables.h"

namespace kest {
namespace {

// Runs the generator `steps` times on a copy of x and returns the resulting state, so a test can
// predict the seed after a known number of draws.
uint32_t Advance(uint32_t x, int steps) {
  for (int i = 0; i < steps; ++i) noiseWhite(&x);
  return x;
}

// Test-side frame: band indices for two channels (29 of the 32 used), 1024 lines per channel, one
// side word per channel and the postHit flag.
struct Frame {
  int32_t bandIndex[2][32];
  int32_t lines[2][1024];
  int32_t sideWord[2];
  int postHit;
};

std::unique_ptr<Frame> RandomFrame(std::mt19937& rng, int indexBase) {
  auto f = std::make_unique<Frame>();
  std::memset(f.get(), 0, sizeof(Frame));
  std::uniform_int_distribution<int> idx(-40, 40), val(-20, 20), sparse(0, 3), sw(0, 31);
  for (int c = 0; c < 2; ++c) {
    for (int b = 0; b < 29; ++b) f->bandIndex[c][b] = indexBase + idx(rng);
    for (int i = 0; i < 704; ++i) f->lines[c][i] = sparse(rng) == 0 ? val(rng) : 0;
    f->sideWord[c] = sw(rng);
  }
  f->postHit = sparse(rng) & 1;
  return f;
}

// Each step sets s = s·1664525 + 1013904223 (mod 2^32) and returns the low 16 bits of the new
// state. From 0 the state becomes 0x3C6EF35F, so the result is 0xF35F = 62303.
TEST(NoiseWhite, Step) {
  uint32_t s = 0;
  EXPECT_EQ(noiseWhite(&s), 62303u);
  EXPECT_EQ(s, 1013904223u);
  s = 0xFFFFFFFFu;
  EXPECT_EQ(noiseWhite(&s), (0xFFFFFFFFu * 1664525u + 1013904223u) & 0xFFFFu);
}

TEST(HighBandWeights, CrossFade) {
  // Side word 0 gives (0, 64) and 16 gives (44, 44). Side words 1 and 31 give the same two weights
  // swapped, apart from 31's 3 against 1's 3.
  const struct { int sw; int32_t a, b; } cases[] = {{0, 0, 64}, {16, 44, 44}, {31, 62, 3}, {1, 3, 62}};
  for (const auto& c : cases) {
    int32_t a = -1, b = -1;
    HighBandWeights(c.sw, &a, &b);
    EXPECT_EQ(a, c.a) << c.sw;
    EXPECT_EQ(b, c.b) << c.sw;
  }
}

TEST(DequantQuants, SmoothedStepInsideABand) {
  DequantTables t;
  int32_t idx[2][32] = {};
  for (int b = 0; b < 29; ++b) idx[0][b] = idx[1][b] = 4090;
  DequantQuants(t, idx, 1, 0);
  // Line 40 lies inside band 4 (36..49): five times the entry (52429, -18).
  EXPECT_EQ(t.stepMant[0][40], 262145);
  EXPECT_EQ(t.stepExp[0][40], -18);
  // One channel: row 1 takes the same entries but only row 0 is smoothed.
  EXPECT_EQ(t.stepMant[1][40], 52429);
  // With two channels, row 1 uses its own stereo entry (37073, -19) and is smoothed as well.
  DequantQuants(t, idx, 2, 0);
  EXPECT_EQ(t.stepMant[1][40], 5 * 37073);
  EXPECT_EQ(t.stepExp[1][40], -19);
}

// The per-line steps written out line by line from the full pow tables: the
// band's entry on each of its lines, then every line of the smoothed rows
// replaced by the exponent-aligned sum of its five unsmoothed neighbours.
void PlainSteps(DequantTables& t, const int32_t bandIndex[2][32], int channels, int offset) {
  const PowTables& pt = GetPowTables();
  // Index plus offset is clamped to the table: -200 with offset -90 takes entry 0, and 8400 takes
  // 8191.
  auto q = [offset](int32_t v) { return static_cast<int>(std::clamp<int64_t>(int64_t{v} + offset, 0, 8191)); };
  for (int b = 0; b < kPowBands; ++b)
    for (int i = BandEdges[b]; i < BandEdges[b + 1]; ++i)
      for (int c = 0; c < 2; ++c) {
        // With fewer than two channels (0 or 1), both rows take the mono set and channel 0's
        // indices.
        const int set = channels < 2 ? kPowSetMono : kPowSetStereo;
        const int src = channels < 2 ? 0 : c;
        t.stepMant[c][i] = pt.mant[set][b][q(bandIndex[src][b])];
        t.stepExp[c][i] = pt.exp[set][b][q(bandIndex[src][b])];
      }
  // Only min(channels, 2) rows are smoothed: none for 0 channels and row 0 alone for 1.
  for (int c = 0; c < std::min(channels, 2); ++c) {
    int32_t m0[1024], e0[1024];
    // Sums must use the unsmoothed neighbours, so the rows are read from copies while being
    // overwritten.
    std::memcpy(m0, t.stepMant[c], sizeof m0);
    std::memcpy(e0, t.stepExp[c], sizeof e0);
    for (int i = 0; i < 1024; ++i) {
      int32_t emax = -32;
      for (int k = -2; k <= 2; ++k) emax = std::max(emax, e0[std::clamp(i + k, 0, 1023)]);
      uint32_t sum = 0;
      for (int k = -2; k <= 2; ++k) {
        const int j = std::clamp(i + k, 0, 1023);
        // Each mantissa is shifted right by its exponent gap to the largest one in the window. A
        // gap of 32 or more drops the term, since a 32-bit shift that wide is undefined.
        if (emax - e0[j] < 32) sum += static_cast<uint32_t>(m0[j]) >> (emax - e0[j]);
      }
      t.stepMant[c][i] = static_cast<int32_t>(sum);
      t.stepExp[c][i] = emax;
    }
  }
}

// Steps built from per-band entries (filled inside bands, smoothed only at
// band edges) equal the line-by-line form for every channel count, with
// indices spread over the whole table, clamped at both ends and equal or
// very different in neighbouring bands.
TEST(DequantQuants, EqualsLineByLineSmoothing) {
  std::mt19937 rng(1616);
  std::uniform_int_distribution<int32_t> any(-200, 8400), near(4000, 4180);
  for (int trial = 0; trial < 60; ++trial) {
    int32_t bands[2][32] = {};
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < 29; ++b) bands[c][b] = (trial % 3 == 0) ? any(rng) : near(rng);
    if (trial % 7 == 2)
      for (int b = 0; b < 29; ++b) bands[1][b] = bands[0][b];
    // Channels are 1 when trial % 4 == 3, otherwise 0 when trial % 13 == 5 (trials 5 and 18),
    // otherwise 2. Odd trials use offset 0 and even ones -90.
    const int channels = trial % 4 == 3 ? 1 : (trial % 13 == 5 ? 0 : 2);
    const int offset = trial % 2 ? 0 : -90;
    auto got = std::make_unique<DequantTables>();
    auto want = std::make_unique<DequantTables>();
    DequantQuants(*got, bands, channels, offset);
    PlainSteps(*want, bands, channels, offset);
    ASSERT_EQ(0, std::memcmp(got->stepMant, want->stepMant, sizeof got->stepMant)) << trial;
    ASSERT_EQ(0, std::memcmp(got->stepExp, want->stepExp, sizeof got->stepExp)) << trial;
  }
}

// The noise gain of every line of 256..703 equals the count of non-zero
// values of channel 0 in its window, counted line by line: windows at both
// ends held still, densities from empty to full, non-zero values placed at
// the lines that enter and leave a window.
TEST(Dequant, NoiseGainEqualsWindowCount) {
  // Count of non-zero lines in a 32-line window mapped to a gain: 0, 1 and 2 map to themselves, 3
  // gives 4, and 4 or more give 8.
  constexpr int32_t kGain[33] = {0, 1, 2, 4, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
                                 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
  std::mt19937 rng(2016);
  for (int trial = 0; trial < 40; ++trial) {
    auto f = std::make_unique<Frame>();
    std::memset(f.get(), 0, sizeof(Frame));
    const int density = trial % 8;  // 0: none, 7: every line
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 704; ++i)
        f->lines[c][i] = static_cast<int>(rng() % 7) < density ? static_cast<int32_t>(rng() % 9) - 4 : 0;
    // Every fifth trial sets the lines where windows enter and leave the range to non-zero values.
    if (trial % 5 == 1)
      for (int i : {256, 271, 272, 287, 288, 303, 672, 687, 688, 703}) f->lines[0][i] = 3;
    // Dequant overwrites the lines, so channel 0's quantised values are saved to count them
    // afterwards.
    int32_t q[704];
    std::memcpy(q, f->lines[0], sizeof q);
    auto t = std::make_unique<DequantTables>();
    uint32_t seed = 9;
    DequantQuants(*t, f->bandIndex, 2, 4090);
    // Every third trial decodes as one channel; the gains must still follow channel 0.
    Dequant(*t, f->lines, trial % 3 == 0 ? 1 : 2, &seed, 1);
    for (int i = 256; i < 704; ++i) {
      const int w = std::clamp(i - 15, 256, 672);
      int count = 0;
      for (int j = w; j < w + 32; ++j) count += q[j] != 0 ? 1 : 0;
      ASSERT_EQ(t->noiseGain[i], kGain[count]) << trial << " " << i;
    }
  }
}

TEST(DequantQuants, OffsetAndClamp) {
  DequantTables a, b;
  int32_t zero[2][32] = {}, base[2][32] = {}, low[2][32] = {}, high[2][32] = {};
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 29; ++k) {
      base[c][k] = 4090;
      low[c][k] = -5000;
      high[c][k] = 100000;
    }
  // The library's indices with offset 4090 match the decoder's indices with offset 0 once 4090 is
  // added to them, so the offset is added to each index.
  lib::DequantQuants(a, zero, 2, 4090);
  DequantQuants(b, base, 2, 0);
  EXPECT_EQ(0, std::memcmp(a.stepMant, b.stepMant, sizeof a.stepMant));
  EXPECT_EQ(0, std::memcmp(a.stepExp, b.stepExp, sizeof a.stepExp));
  // Below 0 after the offset: entry 0 (step 0); above 8191: entry 8191.
  DequantQuants(a, low, 2, 0);
  // -5000 clamps to entry 0, whose mantissa is 0.
  EXPECT_EQ(a.stepMant[0][500], 0);
  DequantQuants(a, high, 2, 0);
  const PowTables& pt = GetPowTables();
  EXPECT_EQ(pt.mant[kPowSetStereo][3][8191], 0x7FFFFFFF);
  EXPECT_EQ(a.stepExp[0][30], -32);
}

// The library build takes indices relative to 4090 through the offset, and the decoder build takes
// them already shifted.
void DecodeLines(DequantTables& t, Frame& f, uint32_t* seed, bool library) {
  if (library) {
    lib::DequantQuants(t, f.bandIndex, 2, 4090);
    lib::Dequant(t, f.lines, 2, seed, f.postHit);
  } else {
    DequantQuants(t, f.bandIndex, 2, 0);
    Dequant(t, f.lines, 2, seed, f.postHit);
  }
}

TEST(Dequant, LibraryBuildEqualsDecoderBuild) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    auto lib = RandomFrame(rng, 0);
    // The copy's indices are raised by 4090, so both builds look up the same entries.
    auto dec = std::make_unique<Frame>(*lib);
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < 29; ++b) dec->bandIndex[c][b] += 4090;
    DequantTables t1, t2;
    uint32_t s1 = 0x12345678u + trial, s2 = s1;
    DecodeLines(t1, *lib, &s1, true);
    DecodeLines(t2, *dec, &s2, false);
    // Equal seeds mean both builds drew the generator the same number of times.
    ASSERT_EQ(s1, s2) << trial;
    ASSERT_EQ(0, std::memcmp(lib->lines, dec->lines, sizeof lib->lines)) << trial;
  }
}

TEST(Dequant, SeedAfterOneStereoFrameAndZeroFrame) {
  auto f = std::make_unique<Frame>();
  std::memset(f.get(), 0, sizeof(Frame));
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 29; ++b) f->bandIndex[c][b] = 4200;
  f->sideWord[0] = 31;
  f->sideWord[1] = 17;
  DequantTables t;
  uint32_t seed = 0x12345678u;
  DequantQuants(t, f->bandIndex, 2, 0);
  Dequant(t, f->lines, 2, &seed, 1);
  EXPECT_EQ(seed, Advance(0x12345678u, 4 * 448));
  // The two fills add 1280 draws (640 per channel) for 3072 in all, and they leave zero lines at
  // zero even at side words 31 and 17.
  for (int c = 0; c < 2; ++c) HighBandNoiseFill(t, f->lines[c], f->sideWord[c], &seed);
  EXPECT_EQ(seed, Advance(0x12345678u, 3072));
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(f->lines[c][i], 0) << c << " " << i;
}

TEST(Dequant, SeedChangesOnlyNoisyLines) {
  std::mt19937 rng(11);
  auto a = RandomFrame(rng, 4090);
  auto b = std::make_unique<Frame>(*a);
  DequantTables t;
  uint32_t s1 = 1, s2 = 99;
  // One DequantTables serves both frames because DequantQuants refills it each time.
  for (auto* f : {a.get(), b.get()}) {
    uint32_t* s = f == a.get() ? &s1 : &s2;
    DequantQuants(t, f->bandIndex, 2, 0);
    Dequant(t, f->lines, 2, s, f->postHit);
    for (int c = 0; c < 2; ++c) HighBandNoiseFill(t, f->lines[c], f->sideWord[c], s);
  }
  bool noisyDiffer = false;
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 256; ++i) ASSERT_EQ(a->lines[c][i], b->lines[c][i]);
    for (int i = 256; i < 1024; ++i) noisyDiffer |= a->lines[c][i] != b->lines[c][i];
  }
  EXPECT_TRUE(noisyDiffer);
}

TEST(Dequant, PostHitZeroIgnoresChannelOneNoiseRegion) {
  std::mt19937 rng(3);
  auto a = RandomFrame(rng, 4090);
  a->postHit = 0;
  auto b = std::make_unique<Frame>(*a);
  for (int i = 256; i < 704; ++i) b->lines[1][i] = 17;
  DequantTables t;
  uint32_t s1 = 5, s2 = 5;
  DecodeLines(t, *a, &s1, false);
  DecodeLines(t, *b, &s2, false);
  EXPECT_EQ(0, std::memcmp(a->lines, b->lines, sizeof a->lines));
}

TEST(Dequant, StereoReconstructionAndReplication) {
  auto f = std::make_unique<Frame>();
  std::memset(f.get(), 0, sizeof(Frame));
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 29; ++b) f->bandIndex[c][b] = 4090;
  f->lines[0][40] = 300;  // a
  f->lines[1][40] = 100;  // b
  f->lines[0][130] = 200;  // replicated to 706 and 898
  DequantTables t;
  uint32_t seed = 0;
  DequantQuants(t, f->bandIndex, 2, 0);
  Dequant(t, f->lines, 2, &seed, 0);
  const int64_t step = 5 * 37073;  // smoothed stereo step, 2^-19
  EXPECT_EQ(f->lines[0][40], (400 * step) >> 19);
  EXPECT_EQ(f->lines[1][40], (200 * step) >> 19);
  EXPECT_EQ(f->lines[0][130], (200 * step) >> 19);
  EXPECT_NE(f->lines[0][706], 0);
  EXPECT_NE(f->lines[0][898], 0);
  EXPECT_EQ(f->lines[0][705], 0);
}

TEST(HighBandNoiseFill, SideWordZeroKeepsLinesAndDraws) {
  std::mt19937 rng(5);
  int32_t lines[1024];
  for (auto& v : lines) v = static_cast<int32_t>(rng() % 20001) - 10000;
  int32_t copy[1024];
  std::memcpy(copy, lines, sizeof lines);
  DequantTables t;
  uint32_t seed = 42;
  // Side word 0 leaves the lines as they were but still advances the generator by 640 draws.
  HighBandNoiseFill(t, lines, 0, &seed);
  EXPECT_EQ(0, std::memcmp(lines, copy, sizeof lines));
  EXPECT_EQ(seed, Advance(42, 640));
  HighBandNoiseFill(t, lines, 31, &seed);
  // Side word 31 changes the high band 704..1023 (320 lines).
  EXPECT_NE(0, std::memcmp(lines + 704, copy + 704, 320 * sizeof(int32_t)));
}

}  // namespace
}  // namespace kest
