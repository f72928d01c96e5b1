// The inverse path: transform pair, hit timelines of the correction and
// compensation chains and the save point.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <cstring>
#include <set>
#include <vector>

#include "dsp/hitchain_support.h"

namespace kest {
namespace {

using test::kFrame;

// Forward and inverse object of one channel, driven call by call: the
// forward spectrum of call t feeds the inverse step of call t.
struct Pair {
  std::unique_ptr<complex_mdct> fwd = test::Prepared();
  std::unique_ptr<complex_mdct> inv = test::Prepared();
  float spectrum[kFrame];
  float out[kFrame];
  HitData hitOut;

  Pair() { std::memset(&hitOut, 0, sizeof hitOut); }

  void Step(const float* in, const float* timeSignal, const HitData& hitIn) {
    fwd->ForvardMdct(in, in, spectrum, -1, -1, nullptr, 1);
    inv->ReverseMdct(out, spectrum, timeSignal, hitIn, hitOut);
  }
};

const std::vector<float> kSilence(kFrame, 0.0f);

// Without hits the output of call t is the input of call t - 10 at unit gain.
TEST(ReverseMdct, TransformPairGivesBackTheInputTenCallsLater) {
  const auto frames = test::NoiseFrames(24, 11u, 3000.0f);
  Pair p;
  const HitData none = test::NoHit();
  double worst = 0;
  for (int t = 0; t < 24; ++t) {
    p.Step(frames[t].data(), kSilence.data(), none);
    EXPECT_EQ(p.hitOut.hasPart1, 0);
    EXPECT_EQ(p.hitOut.hasPart2, 0);
    if (t < 10) {
      // Spectra 0..3 are empty; 4 and 5 reach into the stream by half a
      // window: the output of calls 8 and 9 holds only their rounding.
      for (int i = 0; i < kFrame; ++i) {
        if (t < 8) {
          ASSERT_EQ(p.out[i], 0.0f) << t;
        } else {
          ASSERT_LT(std::fabs(p.out[i]), 0.05f) << t;  // FFT rounding, of 3000
        }
      }
      continue;
    }
    const double err = test::RelativeError(p.out, frames[t - 10].data(), 0, kFrame);
    worst = std::max(worst, err);
    EXPECT_LT(err, 3e-5) << "call " << t;
  }
  EXPECT_GT(worst, 0.0);
  RecordProperty("worst", std::to_string(worst));
  EXPECT_EQ(p.inv->decompCountdown, 0);
  EXPECT_EQ(p.inv->compCountdown, 0);
}

// Zero spectra on a fresh object give zero output.
TEST(ReverseMdct, SilenceGivesSilence) {
  auto m = test::Prepared();
  float out[kFrame];
  HitData hitOut = test::NoHit();
  const HitData hit = test::UniformHit(10, -64);
  for (int t = 0; t < 14; ++t) {
    m->ReverseMdct(out, kSilence.data(), kSilence.data(), t == 2 ? hit : test::NoHit(), hitOut);
    for (int i = 0; i < kFrame; ++i) ASSERT_EQ(out[i], 0.0f) << t;
  }
}

struct CallState {
  int32_t hasPart1, hasPart2, decompCountdown, compCountdown;
};

// Hit data of call n is saved in call n + 6, when its correction opens; the
// compensation chain opens in call n + 2. A hit arriving two calls after the
// first keeps both chains running (continuation) and restarts the countdowns.
TEST(ReverseMdct, HitTimelines) {
  struct Case {
    const char* name;
    std::vector<int> hitCalls;
    std::vector<int> hitSlots;
    // Expected state after each call 0..17.
    std::array<CallState, 18> states;
  };
  const CallState idle{0, 0, 0, 0};
  const Case cases[] = {
      {"isolated hit in call 1",
       {1},
       {12},
       {{idle, idle, idle, {0, 0, 0, 3}, {0, 0, 0, 2}, {0, 0, 0, 1}, {0, 0, 0, 0}, {1, 0, 3, 0},
         {0, 0, 2, 0}, {0, 0, 1, 0}, {0, 0, 0, 0}, idle, idle, idle, idle, idle, idle, idle}}},
      {"second hit two calls later",
       {1, 3},
       {12, 4},
       {{idle, idle, idle, {0, 0, 0, 3}, {0, 0, 0, 2}, {0, 0, 0, 3}, {0, 0, 0, 2}, {1, 0, 3, 1},
         {0, 0, 2, 0}, {1, 0, 3, 0}, {0, 0, 2, 0}, {0, 0, 1, 0}, {0, 0, 0, 0}, idle, idle, idle,
         idle, idle}}},
  };
  const auto frames = test::NoiseFrames(18, 21u, 2000.0f);
  for (const Case& c : cases) {
    Pair p;
    HitLevelRecord* first = nullptr;
    HitLevelRecord* second = nullptr;
    for (int t = 0; t < 18; ++t) {
      HitData in = test::NoHit();
      for (size_t h = 0; h < c.hitCalls.size(); ++h) {
        if (c.hitCalls[h] == t) in = test::UniformHit(c.hitSlots[h], -48);
      }
      p.hitOut.hasPart1 = p.hitOut.hasPart2 = 77;
      p.Step(frames[t].data(), frames[t].data(), in);
      if (t == c.hitCalls[0]) first = p.inv->hitCorr.history[0];
      if (c.hitCalls.size() > 1 && t == c.hitCalls[1]) second = p.inv->hitCorr.history[0];
      const CallState& e = c.states[t];
      EXPECT_EQ(p.hitOut.hasPart1, e.hasPart1) << c.name << " call " << t;
      EXPECT_EQ(p.hitOut.hasPart2, e.hasPart2) << c.name << " call " << t;
      EXPECT_EQ(p.inv->decompCountdown, e.decompCountdown) << c.name << " call " << t;
      EXPECT_EQ(p.inv->compCountdown, e.compCountdown) << c.name << " call " << t;
      if (e.hasPart1 == 1) {
        EXPECT_EQ(p.hitOut.slot1, t == 7 ? 12 : 4) << c.name;
      }
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->mode, 0) << c.name;
    EXPECT_EQ(first->position, 12 + 32) << c.name;
    if (second != nullptr) {
      // Started while the first one still ran: blended with it.
      EXPECT_EQ(second->mode, 1) << c.name;
      EXPECT_EQ(second->position, 4 + 32) << c.name;
    }
    EXPECT_EQ(p.inv->hitCorr.decompCursor, 0) << c.name;
    EXPECT_EQ(p.inv->hitCorr.compCursor, 0) << c.name;
    EXPECT_EQ(p.inv->hitCorr.saveCursor, 0) << c.name;
  }
}

// Hit data without part 1 adds no record, whatever part 2 says; hit data
// with two parts adds a linked pair that is saved as one frame's two parts.
TEST(ReverseMdct, PartsOfTheHitData) {
  const auto frames = test::NoiseFrames(12, 25u, 2000.0f);
  for (bool part1 : {false, true}) {
    Pair p;
    HitData in = test::UniformHit(6, -32, 22, 48);
    in.hasPart1 = part1 ? 1 : 0;
    for (int t = 0; t < 12; ++t) {
      p.Step(frames[t].data(), frames[t].data(), t == 2 ? in : test::NoHit());
      if (t == 2) {
        EXPECT_EQ(p.inv->hitCorr.saveCursor, part1 ? 2 : 0);
      }
      if (t == 4 && part1) {
        // The compensation chain started the pair: part 1 plain, part 2
        // blended with it.
        EXPECT_EQ(p.inv->hitCorr.history[1]->mode, 0);
        EXPECT_EQ(p.inv->hitCorr.history[1]->linked, 1);
        EXPECT_EQ(p.inv->hitCorr.history[0]->mode, 1);
      }
      const bool saved = part1 && t == 8;
      EXPECT_EQ(p.hitOut.hasPart1, saved ? 1 : 0) << t;
      EXPECT_EQ(p.hitOut.hasPart2, saved ? 1 : 0) << t;
      if (saved) {
        EXPECT_EQ(p.hitOut.slot1, 6);
        EXPECT_EQ(p.hitOut.slot2, 22);
      }
      EXPECT_EQ(p.inv->decompCountdown, part1 && t >= 8 && t <= 10 ? 11 - t : 0) << t;
    }
  }
}

// The correction rewrites the output frame only inside its window: the
// opening from sample 352 on, the closing only samples 192..639.
TEST(ReverseMdct, CorrectionWindowsOfTheOutput) {
  const auto frames = test::NoiseFrames(16, 31u, 2000.0f);
  Pair plain, hit;
  const HitData h = test::UniformHit(9, -96);
  for (int t = 0; t < 16; ++t) {
    plain.Step(frames[t].data(), frames[t].data(), test::NoHit());
    hit.Step(frames[t].data(), frames[t].data(), t == 2 ? h : test::NoHit());
    const int opening = 2 + 6, closing = opening + 3;
    int changedFrom = kFrame, changedTo = kFrame;  // [from, to) may differ
    if (t == opening) changedFrom = 352;
    if (t > opening && t < closing) changedFrom = 0;
    if (t == closing) {
      changedFrom = 0;  // the continuation before rewrote 0..191 in place
      changedTo = 640;
    }
    EXPECT_TRUE(test::SameSamples(hit.out, plain.out, 0, changedFrom)) << t;
    EXPECT_TRUE(test::SameSamples(hit.out, plain.out, changedTo, kFrame)) << t;
    if (changedFrom < changedTo) {
      EXPECT_FALSE(test::SameSamples(hit.out, plain.out, changedFrom, changedTo)) << t;
    }
  }
}

// The timing of the compensation search for a single hit at slot s pushed in
// call n with a zero input signal (so every measured cell rises by 170, to at
// most 240): skipped in call n + 3; rows 1..6 changed in call n + 4 for
// s <= 24 (rows 1..30 - s for s = 25..29, none for s >= 30); for s >= 25 rows
// 4 - min(s - 27, 3)..6 in calls n + 5 and n + 6; the grid is saved in call
// n + 6 after that call's change.
TEST(ReverseMdct, SingleHitCompensationTiming) {
  const int slots[] = {0, 24, 25, 29, 30, 31};
  const auto frames = test::NoiseFrames(14, 41u, 2000.0f);
  const int n = 2;
  for (int s : slots) {
    auto expectedRows = [s](int call) {
      std::set<int> rows;
      if (call == n + 4) {
        const int last = s <= 24 ? 6 : 30 - s;
        for (int r = 1; r <= last; ++r) rows.insert(r);
      }
      if ((call == n + 5 || call == n + 6) && s >= 25) {
        for (int r = 4 - std::min(s - 27, 3); r <= 6; ++r) rows.insert(r);
      }
      return rows;
    };
    Pair p;
    HitLevelRecord* rec = nullptr;
    int32_t before[8][32];
    int32_t expected[8][32] = {};
    for (int t = 0; t < 12; ++t) {
      p.Step(frames[t].data(), kSilence.data(), t == n ? test::UniformHit(s, 0) : test::NoHit());
      if (t == n) {
        rec = p.inv->hitCorr.history[0];
        std::memcpy(before, rec->grid, sizeof before);
        continue;
      }
      if (rec == nullptr) continue;
      const std::set<int> rows = expectedRows(t);
      for (int r : rows) {
        for (int b = 2; b < 32; ++b) expected[r][b] = std::min(expected[r][b] + 170, 240);
      }
      if (t == n + 6) {
        // Saved after this call's change: the saved streams are the re-coding
        // of the expected grid over the streams that came in, and the record
        // holds their expansion.
        ASSERT_EQ(p.hitOut.hasPart1, 1) << s;
        int32_t saved[8][32];
        test::ExpandPart(p.hitOut.flags1, p.hitOut.values1, saved);
        EXPECT_EQ(0, std::memcmp(saved, rec->grid, sizeof saved)) << "slot " << s;
        const HitData in = test::UniformHit(s, 0);
        HitLevelRecord recoded;
        std::memset(&recoded, 0, sizeof recoded);
        std::memcpy(recoded.flags, in.flags1, sizeof recoded.flags);
        std::memcpy(recoded.values, in.values1, sizeof recoded.values);
        std::memcpy(recoded.grid, expected, sizeof expected);
        DspHitTreeProc tree;
        tree.CompensBlok(&recoded);
        EXPECT_EQ(0, std::memcmp(saved, recoded.grid, sizeof saved)) << "slot " << s;
        EXPECT_EQ(0, std::memcmp(p.hitOut.values1, recoded.values, sizeof recoded.values));
        std::memcpy(expected, rec->grid, sizeof expected);
      } else {
        EXPECT_EQ(0, std::memcmp(rec->grid, expected, sizeof expected)) << "slot " << s << " call " << t;
      }
      EXPECT_EQ(p.hitOut.hasPart1, t == n + 6 ? 1 : 0) << "slot " << s << " call " << t;
    }
    EXPECT_EQ(0, std::memcmp(before, std::array<int32_t, 256>{}.data(), sizeof before));
  }
}

// The step without the output's correction re-codes the same hit data as
// the whole step, call for call, through openings, runs and closings of the
// correction (hits in two parts, close hits, a hit after a pause).
TEST(ReverseMdct, HitDataOfTheStepWithoutOutputIsTheSame) {
  const auto frames = test::NoiseFrames(40, 77u, 3000.0f);
  auto fwd = test::Prepared();
  auto whole = test::Prepared();
  auto hitsOnly = test::Prepared();
  float spectrum[kFrame], out[kFrame];
  HitData fwdHit, fromWhole = test::NoHit(), fromHitsOnly = test::NoHit();
  int saved = 0;
  for (int t = 0; t < 40; ++t) {
    SCOPED_TRACE(t);
    const int slot1 = (t == 3 || t == 5 || t == 6 || t == 9 || t == 13 || t == 21 || t == 30) ? 9 + t % 7 : -1;
    const int slot2 = (t == 3 || t == 21) ? 27 : -1;
    fwd->ForvardMdct(frames[t].data(), frames[t].data(), spectrum, slot1, slot2, &fwdHit, 0);
    whole->ReverseMdct(out, spectrum, frames[t].data(), fwdHit, fromWhole);
    hitsOnly->ReverseMdctHits(spectrum, frames[t].data(), fwdHit, fromHitsOnly);
    ASSERT_EQ(0, std::memcmp(&fromWhole, &fromHitsOnly, sizeof fromWhole));
    saved += fromWhole.hasPart1;
  }
  EXPECT_EQ(saved, 7);
}

}  // namespace
}  // namespace kest
