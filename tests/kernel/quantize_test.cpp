// Frame quantisation: worked numbers, the stereo balance, the band-energy
// correction, side words and the noise count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "decoder/signal/dequant.h"
#include "kernel/kernel_helpers.h"

namespace kest::test {
namespace {

using kernel::KernelState;

MdctInterfaceData ZeroRecord() {
  MdctInterfaceData r;
  std::memset(&r, 0, sizeof r);
  return r;
}

// Quantises r on k (already set up) and returns the record just written.
const HitFrame& Quantise(KernelState& k, MdctInterfaceData& r) {
  kernel::QuantizeFrame(k, r.spectrum, r.quantIndex, r.cmpUpDown, r.postHit);
  return *k.slots[1];
}

std::unique_ptr<KernelState> StateFor(int channels) {
  auto k = NewKernelState();
  KernelData d{nullptr, nullptr, channels, 0, 0};
  kernel::InitKernelLib(*k, d);
  return k;
}

// ---- worked numbers ----

struct SideWordCase {
  int32_t cmpUpDown;
  int32_t sideWord;
};

TEST(KernelSideWord, FromTheUpDownMeasure) {
  // trunc((1 - c/255) x 44 + 0.5) - 3, clamped to 0..31.
  const SideWordCase cases[] = {{255, 0}, {240, 0}, {230, 1}, {200, 6}, {128, 19},
                                {100, 24}, {64, 30}, {60, 31}, {30, 31}, {0, 31}};
  for (const auto& c : cases) EXPECT_EQ(kernel::SideWordFor(c.cmpUpDown), c.sideWord) << c.cmpUpDown;
}

struct WeightCase {
  int sideWord;
  int32_t A;
  int32_t B;
};

TEST(KernelSideWord, HighBandWeights) {
  const WeightCase cases[] = {{0, 0, 64}, {16, 44, 44}, {31, 62, 3}};
  for (const auto& c : cases) {
    int32_t A = -1, B = -1;
    HighBandWeights(c.sideWord, &A, &B);
    EXPECT_EQ(A, c.A) << c.sideWord;
    EXPECT_EQ(B, c.B) << c.sideWord;
  }
}

struct CorrectionCase {
  float ratio;  // analysed / (reconstructed x 1.004)
  int band;
  int32_t d;
};

TEST(KernelBandCorrection, StepsFromTheEnergyRatio) {
  // d = R(log2(sqrt(ratio)) / QuantSteps[band]).
  const CorrectionCase cases[] = {
      {1.0f, 15, 0},  {4.0f, 15, 5},   {4.0f, 20, 4},  {4.0f, 28, 2},
      {0.25f, 15, -5}, {0.25f, 28, -2}, {16.0f, 27, 4}, {64.0f, 16, 14},
  };
  for (const auto& c : cases) {
    int32_t d = 99;
    ASSERT_TRUE(kernel::BandIndexCorrection(c.ratio * 1.004f, 1.0f, c.band, &d)) << c.ratio;
    EXPECT_EQ(d, c.d) << "ratio " << c.ratio << " band " << c.band;
  }
  int32_t d = 99;
  EXPECT_FALSE(kernel::BandIndexCorrection(0.0f, 1.0f, 20, &d));       // ratio 0
  EXPECT_FALSE(kernel::BandIndexCorrection(1.0f, 0.0f, 20, &d));       // infinite
  EXPECT_FALSE(kernel::BandIndexCorrection(0.0f, 0.0f, 20, &d));       // not a number
  EXPECT_EQ(d, 99);
}

struct LineCase {
  int channels;
  float left;   // scaled line value (spectrum x 32767)
  float right;
  int32_t m;    // coded values
  int32_t s;
  int32_t recLeft;  // reconstructed integer lines
  int32_t recRight;
};

TEST(KernelQuantise, LinesAtTheBaseStep) {
  // All indices 0: every band at the base step, inside a band five times the
  // table entry: one channel (262145, -18), stereo (185365, -19).
  const LineCase cases[] = {
      {1, 1000.0f, 0.0f, 1000, 1000, 1000, 0},
      {1, -37.0f, 0.0f, -37, -37, -38, 0},  // the shift rounds down
      {2, 1000.0f, 0.0f, 707, 707, 499, 0},
      {2, 1000.0f, -1000.0f, 0, 1414, 499, -500},
      {2, 300.0f, 100.0f, 283, 141, 149, 50},
  };
  constexpr int kLine = 100;  // inside band 8 (lines 96..119)
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.left << " / " << c.right);
    auto k = StateFor(c.channels);
    MdctInterfaceData r = ZeroRecord();
    r.spectrum[0][kLine] = c.left / 32767.0f;
    r.spectrum[1][kLine] = c.right / 32767.0f;
    const HitFrame& f = Quantise(*k, r);
    EXPECT_EQ(f.quantLines[0][kLine], c.m);
    if (c.channels == 2) {
      EXPECT_EQ(f.quantLines[1][kLine], c.s);
    }
    EXPECT_EQ(f.bandIndex[0][8], 4090);
    EXPECT_EQ(r.spectrum[0][kLine], static_cast<float>(c.recLeft) / 16383.5f);
    if (c.channels == 2) {
      EXPECT_EQ(r.spectrum[1][kLine], static_cast<float>(c.recRight) / 16383.5f);
    }
  }
}

TEST(KernelQuantise, LinesRoundInSinglePrecision) {
  // Stereo at the base step (185365, -19): this line's sum and difference
  // are both 0.49999997, which rounds to 1 once 0.5 is added in float.
  auto k = StateFor(2);
  MdctInterfaceData r = ZeroRecord();
  constexpr int kLine = 100;
  r.spectrum[0][kLine] = 0x1.6a0d52p-16f;
  const float a = r.spectrum[0][kLine] * 32767.0f * 1073741824.0f / static_cast<float>(int64_t{185365} << 13);
  ASSERT_EQ(a, 0.49999997f);
  const HitFrame& f = Quantise(*k, r);
  EXPECT_EQ(f.quantLines[0][kLine], 1);
  EXPECT_EQ(f.quantLines[1][kLine], 1);
}

TEST(KernelQuantise, SideWordZeroPassesReplicatedLinesUnchanged) {
  // One channel, all indices 0 (no correction with one channel): lines
  // 704 + k are rebuilt from lines 128 + k with the same step.
  auto k = StateFor(1);
  MdctInterfaceData r = ZeroRecord();
  TestRng rng(5);
  for (int i = 0; i < 704; ++i) r.spectrum[0][i] = static_cast<float>(rng.Range(-400, 400)) / 32767.0f;
  r.cmpUpDown[0] = 255;  // side word 0
  const HitFrame& f = Quantise(*k, r);
  EXPECT_EQ(f.sideWord[0], 0);
  for (int j = 0; j < 64; ++j) {
    EXPECT_EQ(r.spectrum[0][704 + j], r.spectrum[0][128 + j]) << j;
    EXPECT_EQ(r.spectrum[0][768 + j], r.spectrum[0][192 + j]) << j;
    EXPECT_EQ(r.spectrum[0][832 + j], r.spectrum[0][64 + j]) << j;
  }
}

// ---- edge cases ----

TEST(KernelQuantise, SilentStereoFrame) {
  auto k = StateFor(2);
  MdctInterfaceData r = ZeroRecord();
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 24; ++b) r.quantIndex[c][b] = b < 10 ? 7 : -5;
  r.cmpUpDown[0] = 0;
  r.cmpUpDown[1] = 100;
  const uint32_t seed = k->noiseSeed;
  const HitFrame& f = Quantise(*k, r);
  EXPECT_EQ(k->noiseSeed, AdvanceGenerator(seed, 3072));
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(f.quantLines[c][i], 0);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(r.spectrum[c][i], 0.0f);
    for (int b = 0; b < 10; ++b) EXPECT_EQ(f.bandIndex[c][b], 4097);
    for (int b = 10; b < 15; ++b) EXPECT_EQ(f.bandIndex[c][b], 4085);  // below band 15: as analysed
    for (int b = 15; b < 29; ++b) EXPECT_EQ(f.bandIndex[c][b], 4091);  // not corrected, at least 1
  }
  for (int b = 0; b < 29; ++b) EXPECT_EQ(k->jointEnergy[b], 0.0f);
  EXPECT_EQ(f.sideWord[0], 31);
  EXPECT_EQ(f.sideWord[1], 24);
}

TEST(KernelQuantise, NoiseCountDoesNotDependOnTheData) {
  for (int channels = 1; channels <= 2; ++channels) {
    auto k = StateFor(channels);
    auto records = MakeRecords(40 + channels, 3, {});
    uint32_t seed = k->noiseSeed;
    for (auto& r : records) {
      Quantise(*k, r);
      seed = AdvanceGenerator(seed, channels == 2 ? 3072 : 1536);
      EXPECT_EQ(k->noiseSeed, seed) << channels << " channels";
    }
  }
}

TEST(KernelQuantise, SilentRightChannelInAnUpperBand) {
  // Band 20 (lines 449..502): left loud, right silent. The right channel's
  // rebuilt band carries noise while its analysed energy is 0, so its index
  // becomes 1; the left index moves by the energy ratio.
  auto k = StateFor(2);
  MdctInterfaceData r = ZeroRecord();
  TestRng rng(6);
  for (int i = 0; i < 704; ++i) r.spectrum[0][i] = static_cast<float>(rng.Range(-3000, 3000)) / 32767.0f;
  for (int i = 0; i < 704; ++i)
    if (i < 449 || i > 502) r.spectrum[1][i] = r.spectrum[0][i] * 0.5f;
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 24; ++b) r.quantIndex[c][b] = 20;
  const HitFrame& f = Quantise(*k, r);
  EXPECT_EQ(k->origEnergy[1][20], 0.0f);
  EXPECT_GT(k->recEnergy[1][20], 0.0f);
  EXPECT_EQ(f.bandIndex[1][20], 4091);
  int32_t d = 0;
  ASSERT_TRUE(kernel::BandIndexCorrection(k->origEnergy[0][20], k->recEnergy[0][20], 20, &d));
  EXPECT_EQ(f.bandIndex[0][20], 4090 + std::max(20 + d, 1));
  EXPECT_NE(f.bandIndex[0][20], 4090 + 20);  // the correction did act
}

TEST(KernelQuantise, PostHitDecidesTheCodedDifferenceLines) {
  MdctInterfaceData base = ZeroRecord();
  TestRng rng(7);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 704; ++i) base.spectrum[c][i] = static_cast<float>(rng.Range(-2000, 2000)) / 32767.0f;
  for (int postHit = 0; postHit <= 1; ++postHit) {
    auto k = StateFor(2);
    MdctInterfaceData r = base;
    r.postHit = postHit;
    const HitFrame& f = Quantise(*k, r);
    EXPECT_EQ(f.postHit, postHit);
    int upperNonZero = 0;
    for (int i = 256; i < 1024; ++i) upperNonZero += f.quantLines[1][i] != 0;
    if (postHit) {
      EXPECT_GT(upperNonZero, 100);
    } else {
      EXPECT_EQ(upperNonZero, 0);
    }
  }
}

TEST(KernelQuantise, DominantDifferenceIsCodedInTheSumRow) {
  // Frame 1 in anti-phase (right = -left): the sum vanishes and the balance
  // of every band turns negative. Frame 2 has a weak sum only: its balance
  // is still negative, so above line 255 the sum row carries the (zero)
  // difference. After InitKernelLib the same frame codes its sum.
  MdctInterfaceData anti = ZeroRecord();
  MdctInterfaceData weak = ZeroRecord();
  TestRng rng(8);
  for (int i = 0; i < 704; ++i) {
    anti.spectrum[0][i] = static_cast<float>(rng.Range(-3000, 3000)) / 32767.0f;
    anti.spectrum[1][i] = -anti.spectrum[0][i];
    weak.spectrum[0][i] = weak.spectrum[1][i] = static_cast<float>(rng.Range(-30, 30)) / 32767.0f;
  }
  auto k = StateFor(2);
  MdctInterfaceData r = anti;
  const HitFrame a = Quantise(*k, r);
  // The reference: the same frame with the post-hit flag keeps both rows.
  auto kRef = StateFor(2);
  MdctInterfaceData rRef = anti;
  rRef.postHit = 1;
  const HitFrame ref = Quantise(*kRef, rRef);
  for (int i = 0; i < 704; ++i) {
    ASSERT_EQ(ref.quantLines[0][i], 0) << i;
    ASSERT_EQ(a.quantLines[0][i], i < 256 ? 0 : ref.quantLines[1][i]) << i;
  }
  for (int b = 0; b < 24; ++b) EXPECT_LT(k->balance[b], 0) << b;

  r = weak;
  const HitFrame w = Quantise(*k, r);
  int nonZero = 0;
  for (int i = 0; i < 704; ++i) nonZero += w.quantLines[0][i] != 0;
  for (int i = 256; i < 704; ++i) ASSERT_EQ(w.quantLines[0][i], 0) << i;

  KernelData d{nullptr, nullptr, 2, 0, 0};
  kernel::InitKernelLib(*k, d);
  r = weak;
  const HitFrame fresh = Quantise(*k, r);
  int freshUpper = 0;
  for (int i = 256; i < 704; ++i) freshUpper += fresh.quantLines[0][i] != 0;
  EXPECT_GT(freshUpper, 10);
  EXPECT_GT(nonZero, 0);
}

TEST(KernelQuantise, UpperQuantIndexEntriesAreNotRead) {
  auto records = MakeRecords(50, 1, {});
  MdctInterfaceData other = records[0];
  for (int c = 0; c < 2; ++c)
    for (int b = 24; b < 32; ++b) other.quantIndex[c][b] = -123456 * (b + 1);
  auto k1 = StateFor(2);
  auto k2 = StateFor(2);
  const HitFrame f1 = Quantise(*k1, records[0]);
  const HitFrame f2 = Quantise(*k2, other);
  EXPECT_EQ(std::memcmp(&f1, &f2, offsetof(HitFrame, hitData)), 0);
  EXPECT_EQ(std::memcmp(records[0].spectrum, other.spectrum, sizeof other.spectrum), 0);
}

TEST(KernelQuantise, SameInputSameStateSameResult) {
  auto records = MakeRecords(51, 3, {});
  auto k1 = StateFor(2);
  auto k2 = StateFor(2);
  for (auto& r : records) {
    MdctInterfaceData copy = r;
    const HitFrame f1 = Quantise(*k1, r);
    const HitFrame f2 = Quantise(*k2, copy);
    EXPECT_EQ(std::memcmp(&f1, &f2, offsetof(HitFrame, hitData)), 0);
    EXPECT_EQ(std::memcmp(r.spectrum, copy.spectrum, sizeof r.spectrum), 0);
  }
  // A different seed changes only the noise-filled lines 256..1023.
  auto k3 = StateFor(2);
  k3->noiseSeed ^= 0x5555u;
  auto again = MakeRecords(51, 1, {});
  auto base = MakeRecords(51, 1, {});
  auto k4 = StateFor(2);
  Quantise(*k3, again[0]);
  Quantise(*k4, base[0]);
  EXPECT_EQ(std::memcmp(again[0].spectrum[0], base[0].spectrum[0], 256 * sizeof(float)), 0);
  EXPECT_NE(std::memcmp(again[0].spectrum[0] + 256, base[0].spectrum[0] + 256, 768 * sizeof(float)), 0);
}

TEST(KernelQuantise, LinesBeyondTheCodersRangeAreLimited) {
  // A band whose step is 0 (index far below the table) would quantise to
  // an infinite value; the coded line and the kernel's model both hold the
  // largest magnitude the coder carries.
  auto k = StateFor(1);
  MdctInterfaceData r = ZeroRecord();
  for (int b = 0; b < 24; ++b) r.quantIndex[0][b] = b == 8 ? -5000 : 0;
  r.spectrum[0][100] = 0.5f;
  r.spectrum[0][101] = -0.5f;
  const HitFrame& f = Quantise(*k, r);
  EXPECT_EQ(f.quantLines[0][100], kernel::ClampLine(INT32_MAX));
  EXPECT_EQ(f.quantLines[0][101], kernel::ClampLine(INT32_MIN));
  EXPECT_EQ(kernel::ClampLine(INT32_MAX), (1 << 25) + 2);
  EXPECT_EQ(r.spectrum[0][100], 0.0f);  // rebuilt with the zero step
}

}  // namespace
}  // namespace kest::test
