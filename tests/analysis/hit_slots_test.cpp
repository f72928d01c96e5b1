// Hit placement of the transform front end: the slot search over runs of
// transient flags, and the front end's candidate window, joint and
// per-channel searches and post-hit frames, driven by flags set in its rows.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "analysis/mdct_predfiltr.h"

namespace {

struct FlagRun {
  int from;  // first flagged position
  int to;    // one past the last
};

kest::HitSlots Search(const std::vector<FlagRun>& runs, int start) {
  int32_t rows[3][32] = {};
  for (const FlagRun& r : runs)
    for (int p = r.from; p < r.to; ++p) {
      const int row = p < 0 ? 0 : p < 32 ? 1 : 2;
      rows[row][p < 0 ? p + 32 : p < 32 ? p : p - 32] = 1;
    }
  return kest::SearchHitSlots(rows, nullptr, start);
}

TEST(HitSlotSearch, Table) {
  struct Case {
    const char* what;
    std::vector<FlagRun> runs;
    int start;
    int first;  // kNone: negative
    int second;
    int state;
  };
  constexpr int kNone = -1000;
  const Case cases[] = {
      {"no flags: no hit, state falls by 32", {}, -32, kNone, kNone, -64},
      {"no flags further back", {}, -64, kNone, kNone, -96},
      {"one run 10..13", {{10, 14}}, -32, 12, kNone, -20},
      {"run centred at 28 leaves -4", {{27, 30}}, -32, 28, kNone, -4},
      {"run at 1 after a hit at 28 moves to 4", {{0, 3}}, -4, 4, kNone, -31},
      {"runs at 5 and 9: second moved to 13", {{4, 7}, {8, 11}}, -100, 5, 13, -23},
      {"runs at 24 and 30: second beyond 31 dropped", {{22, 27}, {29, 32}}, -100, 24, kNone, -8},
      {"longest run last: slots swapped, state from it", {{2, 4}, {11, 14}, {18, 23}}, -100, 12, 20, -12},
      {"a shorter third run does not move the state", {{1, 4}, {9, 12}, {20, 21}}, -100, 2, 10, -22},
      {"centre before the frame ignored", {{-16, -9}}, -32, kNone, kNone, -64},
      {"centre -1 by arithmetic shift ignored", {{-3, 2}}, -32, kNone, kNone, -64},
      {"centre 0 accepted", {{-2, 2}}, -32, 0, kNone, -32},
      {"run up to the window's end ignored", {{30, 48}}, -32, kNone, kNone, -64},
      {"centre 31 accepted", {{31, 32}}, -32, 31, kNone, -1},
      {"two runs eight apart kept", {{3, 4}, {11, 12}}, -100, 3, 11, -21},
  };
  for (const Case& c : cases) {
    const kest::HitSlots s = Search(c.runs, c.start);
    if (c.first == kNone) {
      EXPECT_LT(s.first, 0) << c.what;
    } else {
      EXPECT_EQ(s.first, c.first) << c.what;
    }
    if (c.second == kNone) {
      EXPECT_LT(s.second, 0) << c.what;
    } else {
      EXPECT_EQ(s.second, c.second) << c.what;
    }
    EXPECT_EQ(s.newState, c.state) << c.what;
  }
}

TEST(HitSlotSearch, JointSearchTakesEitherChannelsFlags) {
  int32_t a[3][32] = {};
  int32_t b[3][32] = {};
  a[1][10] = a[1][11] = 1;
  b[1][12] = b[1][13] = 1;
  const kest::HitSlots joint = kest::SearchHitSlots(a, b, -32);
  EXPECT_EQ(joint.first, 12);  // one run 10..13
  EXPECT_LT(joint.second, 0);
  const kest::HitSlots own = kest::SearchHitSlots(a, nullptr, -32);
  EXPECT_EQ(own.first, 11);
}

TEST(HitSlotSearch, StateFarBackIsHeldAboveTheFloor) {
  const kest::HitSlots s = Search({}, kest::kSlotStateFloor);
  EXPECT_EQ(s.newState, kest::kSlotStateFloor);
  EXPECT_LT(s.first, 0);
  const kest::HitSlots hit = Search({{10, 14}}, kest::kSlotStateFloor);
  EXPECT_EQ(hit.first, 12);
  EXPECT_EQ(hit.newState, -20);
}

// The front end on silence: the detector flags nothing itself, so flags set
// in its rows before a frame (they move one row back when the frame starts)
// decide the frame's search.
class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fe = std::make_unique<S_Mdct_Predfiltr>();
    record = std::make_unique<MdctInterfaceData>();
  }
  void Frame() {
    const float* in[2] = {silence.data(), silence.data()};
    std::memset(record.get(), 0x5A, sizeof(MdctInterfaceData));
    fe->Process(in, record.get());
  }
  // Sets a flag that the next frame sees at search position p (-32..31).
  static void Mark(int32_t (&rows)[3][32], int p) { rows[p < 0 ? 1 : 2][p < 0 ? p + 32 : p] = 1; }

  std::vector<float> silence = std::vector<float>(1024, 0.0f);
  std::unique_ptr<S_Mdct_Predfiltr> fe;
  std::unique_ptr<MdctInterfaceData> record;
};

TEST_F(FrontEnd, SilenceGivesNoCandidateAndFallingState) {
  for (int f = 1; f <= 3; ++f) {
    Frame();
    EXPECT_EQ(record->hitCandidate, 0);
    EXPECT_EQ(record->postHit, 0);
    EXPECT_EQ(record->hitData[0].hasPart1, 0);
    EXPECT_EQ(record->hitData[1].hasPart2, 0);
    EXPECT_EQ(fe->slotState[0], -32 - 32 * f);
    EXPECT_EQ(fe->slotState[1], -32 - 32 * f);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(record->spectrum[0][i], 0.0f);
  }
}

TEST_F(FrontEnd, CandidateWindowIsMinusEightToThirtyNine) {
  const std::pair<int, int> cases[] = {{-9, 0}, {-8, 1}, {0, 1}, {31, 1}, {-32, 0}};
  for (const auto& [p, expected] : cases) {
    SetUp();
    Mark(fe->flagsC, p);
    Frame();
    EXPECT_EQ(record->hitCandidate, expected) << p;
  }
}

TEST_F(FrontEnd, PerChannelHitStartsThreePostHitFrames) {
  Mark(fe->flagsC, 0);  // a candidate: searches per channel
  for (int p = 10; p < 14; ++p) Mark(fe->flagsA, p);
  Frame();
  EXPECT_EQ(record->hitCandidate, 1);
  EXPECT_EQ(record->postHit, 0);
  EXPECT_EQ(fe->slotState[0], -20);  // channel 0 placed a hit at 12
  EXPECT_EQ(fe->slotState[1], -64);  // channel 1 had none
  const int expected[] = {1, 1, 1, 0, 0};
  for (int f = 0; f < 5; ++f) {
    Frame();
    EXPECT_EQ(record->postHit, expected[f]) << f;
  }
}

TEST_F(FrontEnd, JointHitStartsNoPostHitFrames) {
  for (int p = 10; p < 14; ++p) Mark(fe->flagsB, p);
  Frame();
  EXPECT_EQ(record->hitCandidate, 0);
  EXPECT_EQ(fe->slotState[0], -20);  // the joint search writes both states
  EXPECT_EQ(fe->slotState[1], -20);
  for (int f = 0; f < 4; ++f) {
    Frame();
    EXPECT_EQ(record->postHit, 0) << f;
  }
}

TEST_F(FrontEnd, NewHitRestartsTheCountdown) {
  Mark(fe->flagsC, 0);
  for (int p = 10; p < 14; ++p) Mark(fe->flagsA, p);
  Frame();
  Frame();
  Frame();  // postHit 1, 1 so far; one frame left
  Mark(fe->flagsC, 0);
  for (int p = 20; p < 24; ++p) Mark(fe->flagsB, p);
  Frame();
  EXPECT_EQ(record->postHit, 1);
  const int expected[] = {1, 1, 1, 0};
  for (int f = 0; f < 4; ++f) {
    Frame();
    EXPECT_EQ(record->postHit, expected[f]) << f;
  }
}

}  // namespace
