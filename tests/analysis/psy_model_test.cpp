// The psychoacoustic quantiser: silent frames, the steady-state thresholds of
// a flat spectrum, mode values, post-hit frames, tonal states, one-channel
// mode and the history slots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "analysis/psy_model.h"
#include "analysis/quant_tables.h"
#include "analysis/reference.h"

namespace {

const float kBasePair[2] = {1.4739724f, 0.9118183f};
const float kBandWeights[24] = {0.1125f, 0.281f, 0.394f, 0.451f, 0.564f, 0.62f, 0.676f, 0.761f,
                                0.789f,  0.817f, 0.84f,  0.862f, 0.884f, 0.9f,  0.92f,  1.33f,
                                1.38f,   1.44f,  1.49f,  1.53f,  1.56f,  1.6f,  1.64f,  1.68f};

std::unique_ptr<PsyModel> NewModel(int channels = 2) {
  auto psy = std::make_unique<PsyModel>();
  psy->Begin(channels, kBasePair);
  return psy;
}

// A record with sentinels in the fields the model must not write.
std::unique_ptr<MdctInterfaceData> NewRecord() {
  auto rec = std::make_unique<MdctInterfaceData>();
  std::memset(rec.get(), 0, sizeof(MdctInterfaceData));
  for (int c = 0; c < 2; ++c) {
    for (int b = 24; b < 32; ++b) rec->envelope[c][b] = -9.0f;
    for (int b = 29; b < 32; ++b) rec->quantIndex[c][b] = -99;
  }
  return rec;
}

void FillNoise(MdctInterfaceData& rec, int c, uint32_t seed, float scale) {
  const std::vector<float> n = analysis_test::Noise(1024, seed);
  for (int i = 0; i < 1024; ++i) rec.spectrum[c][i] = n[i] * scale;
}

void ExpectUntouchedTail(const MdctInterfaceData& rec) {
  for (int c = 0; c < 2; ++c) {
    for (int b = 24; b < 32; ++b) EXPECT_EQ(rec.envelope[c][b], -9.0f);
    for (int b = 29; b < 32; ++b) EXPECT_EQ(rec.quantIndex[c][b], -99);
    for (int b = 24; b <= 28; ++b) EXPECT_EQ(rec.quantIndex[c][b], rec.quantIndex[c][23]);
  }
}

TEST(PsyModel, SilentFrameGivesZeroEnvelopeAndFloorIndices) {
  auto psy = NewModel();
  auto rec = NewRecord();
  const int mode = 0;
  psy->ProcessPsy(rec.get(), &mode);
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 24; ++b) {
      EXPECT_EQ(rec->envelope[c][b], 0.0f);
      EXPECT_EQ(rec->quantIndex[c][b], kest::RoundHalfAway(static_cast<float>(std::log2(5.0) / kest::QuantSteps[b])));
    }
  EXPECT_EQ(rec->quantIndex[0][0], 7);
  EXPECT_EQ(rec->quantIndex[1][5], 12);
  ExpectUntouchedTail(*rec);
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(psy->qMid[i], 0);
    ASSERT_EQ(psy->qSide[i], 0);
  }
}

// The mid line u + v = 0.49999997 rounds to 1: the 0.5 is added in single
// precision.
TEST(PsyModel, LinesRoundInSinglePrecision) {
  auto psy = NewModel();
  auto rec = NewRecord();
  constexpr int kLine = 100;
  rec->spectrum[0][kLine] = 0x1.1261bep-13f;
  rec->spectrum[1][kLine] = 0x1.5ed4fap-31f;
  const int mode = 0;
  psy->ProcessPsy(rec.get(), &mode);
  const auto step = [&](int c) {
    return std::ldexp(static_cast<float>(psy->steps.stepMant[c][kLine]), psy->steps.stepExp[c][kLine]);
  };
  const float u = psy->scaled[0][kLine] / step(0) / 4.0f;
  const float v = psy->scaled[1][kLine] / step(1) / 4.0f;
  ASSERT_EQ(u + v, 0.49999997f);
  EXPECT_EQ(psy->qMid[kLine], 1);
  EXPECT_EQ(psy->qSide[kLine], 0);
}

// With the same flat spectrum in both channels, every band's energy equals
// its neighbours' and the previous frames', so the threshold is the band
// amplitude itself; what remains is the tonal divisor, the band weight and
// the scale factor. Bands 15..23 carry the energy of both channels.
TEST(PsyModel, FlatSpectrumGivesAmplitudeTimesWeightAndScale) {
  struct Case {
    int modeValue;
    float thrA;
    float thrB;
  };
  const Case cases[] = {
      {0, kBasePair[0], kBasePair[1]},
      {64, kBasePair[0] - 0.2f, kBasePair[1] - 0.2f},
      {-64, kBasePair[0], kBasePair[1] + 0.2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modeValue);
    auto psy = NewModel();
    auto rec = NewRecord();
    const float line = 0.01f;
    for (int ch = 0; ch < 2; ++ch)
      for (int i = 0; i < 1024; ++i) rec->spectrum[ch][i] = (i & 1) ? line : -line;
    const double amp = 32767.0 * line;
    for (int frame = 0; frame < 3; ++frame) {
      psy->ProcessPsy(rec.get(), &c.modeValue);
      for (int b = 0; b < 24; ++b) {
        const int state = psy->bandState[b];
        const double divisor = state == 0 ? 1.0 : state == 1 ? 1.3 : 1.7;
        const double bandAmp = b < 15 ? amp : amp * std::sqrt(2.0);
        const double factor = kBandWeights[b] * (b < 15 ? c.thrA : c.thrB);
        const double expected = bandAmp / divisor * factor;
        for (int ch = 0; ch < 2; ++ch) {
          EXPECT_NEAR(rec->envelope[ch][b], expected, 1e-5 * expected) << "frame " << frame << " band " << b;
          EXPECT_EQ(rec->quantIndex[ch][b], kest::BandQuantIndex(rec->envelope[ch][b], b));
        }
      }
      ExpectUntouchedTail(*rec);
    }
    // Identical channels: no side signal at all.
    for (int i = 0; i < 704; ++i) ASSERT_EQ(psy->qSide[i], 0) << i;
  }
}

TEST(PsyModel, ModeValueShiftsThresholds) {
  // Zero keeps the base pair, a positive value lowers both factors, a
  // negative one raises only the high-band factor.
  struct Case {
    int modeValue;
    double lowRatio;
    double highRatio;
  };
  const Case cases[] = {
      {0, 1.0, 1.0},
      {32, (kBasePair[0] - 0.1) / kBasePair[0], (kBasePair[1] - 0.1) / kBasePair[1]},
      {127, (kBasePair[0] - 0.396875) / kBasePair[0], (kBasePair[1] - 0.396875) / kBasePair[1]},
      {-32, 1.0, (kBasePair[1] + 0.1) / kBasePair[1]},
      {-128, 1.0, (kBasePair[1] + 0.4) / kBasePair[1]},
  };
  auto reference = NewModel();
  auto base = NewRecord();
  FillNoise(*base, 0, 1u, 0.02f);
  FillNoise(*base, 1, 2u, 0.015f);
  const int zero = 0;
  reference->ProcessPsy(base.get(), &zero);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modeValue);
    auto psy = NewModel();
    auto rec = NewRecord();
    std::memcpy(rec->spectrum, base->spectrum, sizeof rec->spectrum);
    psy->ProcessPsy(rec.get(), &c.modeValue);
    for (int ch = 0; ch < 2; ++ch)
      for (int b = 0; b < 24; ++b) {
        const double ratio = rec->envelope[ch][b] / base->envelope[ch][b];
        EXPECT_NEAR(ratio, b < 15 ? c.lowRatio : c.highRatio, 2e-6) << ch << " " << b;
      }
  }
}

TEST(PsyModel, PostHitUsesPerChannelHighBandsAndKeepsSideLines) {
  // Channel 0 carries noise, channel 1 is silent.
  struct Case {
    int postHit;
  };
  for (const Case c : {Case{0}, Case{1}}) {
    SCOPED_TRACE(c.postHit);
    auto psy = NewModel();
    auto rec = NewRecord();
    FillNoise(*rec, 0, 7u, 0.05f);
    rec->postHit = c.postHit;
    const int mode = 0;
    psy->ProcessPsy(rec.get(), &mode);
    for (int b = 15; b < 24; ++b) {
      EXPECT_GT(rec->envelope[0][b], 0.0f);
      if (c.postHit)
        EXPECT_EQ(rec->envelope[1][b], 0.0f) << b;  // the silent channel's own threshold
      else
        EXPECT_EQ(rec->envelope[1][b], rec->envelope[0][b]) << b;  // shared threshold
    }
    int sideAbove = 0;
    for (int i = 256; i < 704; ++i) sideAbove += psy->qSide[i] != 0;
    if (c.postHit)
      EXPECT_GT(sideAbove, 0);
    else
      EXPECT_EQ(sideAbove, 0);
    int sideBelow = 0;
    for (int i = 0; i < 256; ++i) sideBelow += psy->qSide[i] != 0;
    EXPECT_GT(sideBelow, 0);
  }
}

TEST(PsyModel, SideHeavyBandKeepsSideAsMid) {
  // Opposite channels: the mid is 0 and the side carries everything, so the
  // balance goes negative and lines from 256 up take the side value as mid.
  auto psy = NewModel();
  auto rec = NewRecord();
  FillNoise(*rec, 0, 9u, 0.05f);
  for (int i = 0; i < 1024; ++i) rec->spectrum[1][i] = -rec->spectrum[0][i];
  const int mode = 0;
  psy->ProcessPsy(rec.get(), &mode);
  int moved = 0;
  for (int b = 0; b < 24; ++b) EXPECT_LE(psy->balance[b], 0) << b;
  for (int i = 256; i < 704; ++i) {
    ASSERT_EQ(psy->qSide[i], 0) << i;
    moved += psy->qMid[i] != 0;
  }
  EXPECT_GT(moved, 0);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(psy->qMid[i], 0) << i;
}

TEST(PsyModel, TonalStatesOverSilentFrames) {
  // First frame: no counter has reached 3 yet, so every band from 2 up drops
  // from 1 to 0. From then on all lines stay zero and the states climb to 3.
  // Bands 0 and 1 lie below line 6 and never change.
  const int expectedBand2[] = {0, 1, 2, 3, 3, 3};
  auto psy = NewModel();
  auto rec = NewRecord();
  const int mode = 0;
  for (int frame = 0; frame < 6; ++frame) {
    psy->ProcessPsy(rec.get(), &mode);
    EXPECT_EQ(psy->bandState[0], 1);
    EXPECT_EQ(psy->bandState[1], 1);
    for (int b = 2; b < 24; ++b) EXPECT_EQ(psy->bandState[b], expectedBand2[frame]) << frame << " " << b;
    EXPECT_EQ(psy->zeroRun[0], 3 + frame);
    EXPECT_EQ(psy->zeroRun[704], 2);  // beyond the analysed lines
  }
  // Begin starts the states afresh.
  psy->Begin(2, nullptr);
  for (int b = 0; b < 24; ++b) EXPECT_EQ(psy->bandState[b], 1);
  EXPECT_EQ(psy->basePair[0], kBasePair[0]);
}

TEST(PsyModel, LoudLinesResetZeroRunsAndLowerStates) {
  auto psy = NewModel();
  auto rec = NewRecord();
  const int mode = 0;
  for (int frame = 0; frame < 4; ++frame) psy->ProcessPsy(rec.get(), &mode);  // states climb
  EXPECT_EQ(psy->bandState[10], 3);
  FillNoise(*rec, 0, 21u, 0.3f);
  FillNoise(*rec, 1, 22u, 0.3f);
  for (int frame = 0; frame < 5; ++frame) psy->ProcessPsy(rec.get(), &mode);
  int nonzero = 0;
  for (int i = 0; i < 704; ++i) {
    nonzero += psy->qMid[i] != 0;
    if (psy->qMid[i] != 0) {
      ASSERT_EQ(psy->zeroRun[i], 0);
    }
  }
  EXPECT_GT(nonzero, 352);
  for (int b = 2; b < 24; ++b) EXPECT_LT(psy->bandState[b], 3) << b;
}

TEST(PsyModel, FirstFrameFillsEveryHistorySlot) {
  auto psy = NewModel();
  auto rec = NewRecord();
  FillNoise(*rec, 0, 31u, 0.02f);
  FillNoise(*rec, 1, 32u, 0.02f);
  const int mode = 0;
  psy->ProcessPsy(rec.get(), &mode);
  EXPECT_EQ(psy->historySlot, 1);
  EXPECT_EQ(psy->firstCall, 0);
  for (int c = 0; c < 2; ++c)
    for (int k = 1; k < 8; ++k)
      for (int b = 0; b < 24; ++b) {
        ASSERT_EQ(psy->spread[c][k][b], psy->spread[c][0][b]);
        if (b >= 15) {
          ASSERT_EQ(psy->spread2[c][k][b], psy->spread2[c][0][b]);
        }
      }
  float first[24];
  std::memcpy(first, psy->spread[0][0], sizeof first);
  FillNoise(*rec, 0, 33u, 0.04f);
  psy->ProcessPsy(rec.get(), &mode);
  EXPECT_EQ(psy->historySlot, 2);
  for (int k = 0; k < 8; ++k)
    for (int b = 0; b < 24; ++b) {
      if (k == 1)
        ASSERT_NE(psy->spread[0][k][b], first[b]);
      else
        ASSERT_EQ(psy->spread[0][k][b], first[b]);
    }
}

TEST(PsyModel, OneChannelCopiesChannelZeroToBothRecordChannels) {
  auto mono = NewModel(1);
  auto rec = NewRecord();
  FillNoise(*rec, 0, 41u, 0.03f);
  FillNoise(*rec, 1, 42u, 0.5f);  // ignored with one channel
  const int mode = 0;
  mono->ProcessPsy(rec.get(), &mode);
  auto quiet = NewRecord();
  std::memcpy(quiet->spectrum[0], rec->spectrum[0], sizeof quiet->spectrum[0]);
  auto mono2 = NewModel(1);
  mono2->ProcessPsy(quiet.get(), &mode);
  for (int b = 0; b < 24; ++b) {
    EXPECT_EQ(rec->envelope[0][b], rec->envelope[1][b]);
    EXPECT_EQ(rec->quantIndex[0][b], rec->quantIndex[1][b]);
    EXPECT_EQ(rec->envelope[0][b], quiet->envelope[0][b]);
    EXPECT_GT(rec->envelope[0][b], 0.0f);
  }
  for (int i = 0; i < 704; ++i) ASSERT_EQ(mono->qMid[i], mono->qSide[i]);
  ExpectUntouchedTail(*rec);
}

}  // namespace

namespace {

// A model past its first frame with all tonal states 0 (divisor 1), so that
// RKT_make_quants leaves the bare thresholds in noise[0].
std::unique_ptr<PsyModel> SteppedModel(int slot) {
  auto psy = NewModel();
  psy->firstCall = 0;
  psy->historySlot = slot;
  for (int b = 0; b < 24; ++b) psy->bandState[b] = 0;
  return psy;
}

TEST(PsyModel, SpreadOverBandsAndSmoothingWorkedValues) {
  auto psy = SteppedModel(3);
  // Energy in band 10 only, scaled so the spread divisor cancels.
  psy->energy[0][10] = 3.527848f;
  psy->smooth[0][11] = 2.0f;
  psy->RKT_make_quants(0);
  for (int b = 0; b < 24; ++b) {
    const float expected = b == 8 ? 0.38192397f : b == 12 ? 0.145924f : (b >= 9 && b <= 11) ? 1.0f : 0.0f;
    EXPECT_NEAR(psy->spread[0][3][b], expected, 1e-6) << b;
    EXPECT_EQ(psy->spread[0][2][b], 0.0f) << b;  // other slots untouched
  }
  // Band 10 smooths with band 11's old value; band 11 with its own.
  const double k = (1.0 - static_cast<double>(0.05f)) / std::sqrt(1.25);
  EXPECT_NEAR(psy->smooth[0][10], k * 1.0, 1e-6);
  EXPECT_NEAR(psy->smooth[0][11], k * 2.0, 1e-6);
  EXPECT_EQ(psy->smooth[0][12], 0.0f);
}

TEST(PsyModel, ThresholdBranchesTable) {
  struct Case {
    const char* name;
    int slot;
    float energy;      // every band: the current spread value
    float previous;    // spread one frame back
    float older;       // spread two frames back
    float amp;         // band amplitude
    float smooth;      // previous smoothed amplitude
    double expected;
  };
  // p = sqrt((0.145924 now + 0.38192397 previous + older) / 1.52784797549).
  const double w = 1.5278479754924774;
  const Case cases[] = {
      {"steady band keeps its amplitude", 2, 10000.0f, 10000.0f, 10000.0f, 100.0f, 100.0f, 100.0},
      {"very quiet band in loud context: 4 a", 2, 10000.0f, 10000.0f, 10000.0f, 0.9f, 0.9f, 3.6},
      {"quiet band in loud context: 2 a", 2, 10000.0f, 10000.0f, 10000.0f, 1.5f, 1.5f, 3.0},
      {"loud band limited to 1.4 p", 2, 10000.0f, 10000.0f, 10000.0f, 500.0f, 100.0f, 140.0},
      {"very loud band keeps a fifth", 2, 10000.0f, 10000.0f, 10000.0f, 1000.0f, 100.0f, 200.0},
      {"weight of the previous frame", 2, 0.0f, 100.0f, 0.0f, 10.0f, 10.0f,
       1.4 * std::sqrt(static_cast<double>(0.38192397f) * 100.0 / w)},
      {"weight of the frame before, across the wrap", 1, 0.0f, 0.0f, 100.0f, 20.0f, 20.0f,
       1.4 * std::sqrt(100.0 / w)},
      {"weight of the current frame", 2, 100.0f, 0.0f, 0.0f, 20.0f, 20.0f,
       1.4 * std::sqrt(static_cast<double>(0.145924f) * 100.0 / w)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto psy = SteppedModel(c.slot);
    for (int b = 0; b < 24; ++b) {
      psy->energy[0][b] = c.energy;
      psy->amp[0][b] = c.amp;
      psy->smooth[0][b] = c.smooth;
      psy->spread[0][(c.slot + 7) & 7][b] = c.previous;
      psy->spread[0][(c.slot + 6) & 7][b] = c.older;
    }
    psy->RKT_make_quants(0);
    for (int b = 0; b < 24; ++b) EXPECT_NEAR(psy->noise[0][b], c.expected, 2e-5 * c.expected) << b;
  }
}

}  // namespace
