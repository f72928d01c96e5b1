// Bitrate correction between passes: the scale pair, the model step after
// the first pass, the line step after later passes, restarts and the end of
// the search.
#include <gtest/gtest.h>

#include <vector>

#include "analysis/second_corr.h"

namespace {

TEST(ScalePair, WorkedValues) {
  float pair[2];
  kest::ScalePair(3.89061, pair);
  EXPECT_FLOAT_EQ(pair[0], 1.4739724f);
  EXPECT_FLOAT_EQ(pair[1], 0.9118183f);
  kest::ScalePair(4.0, pair);  // e = 0: A = 1.6, B = 0.95
  EXPECT_EQ(pair[0], 1.6f);
  EXPECT_EQ(pair[1], 0.95f);
}

struct History {
  std::vector<double> quant;    // quant[0..n]
  std::vector<double> bitrate;  // bitrate[0..n-1]; the measurement of pass n is passed in
};

SecondCorr Prepared(const History& h, double meanModeValue = 0.0) {
  SecondCorr s;
  s.FullInit(70100, 70900);
  for (size_t i = 0; i < h.quant.size(); ++i) s.quant[i] = h.quant[i];
  for (size_t i = 0; i < h.bitrate.size(); ++i) s.bitrate[i] = h.bitrate[i];
  s.pass = static_cast<int32_t>(h.quant.size()) - 1;
  s.meanModeValue = meanModeValue;
  return s;
}

TEST(CorrectMan, ModelStepAfterTheFirstPass) {
  struct Case {
    const char* what;
    double meanModeValue;
    double measured;
    double expected;
    double tolerance;
  };
  const Case cases[] = {
      // Column 4, between rows 4 and 5: 4 + (70500 - 72893) / (50694 - 72893).
      {"measurement on the model", 0.0, 76148.2, 4.1078, 5e-5},
      // Column 0, the model value 67522.3 at 3.89061 lies below the target:
      // between rows 3 and 4, 3 + (70500 - 90313) / (64723 - 90313).
      {"below the target: smaller quantiser", -128.0, 67522.3, 3.7742, 5e-5},
      {"far above: the shifted model never reaches the target", 0.0, 500000.0, 0.0, 0.0},
      {"far below: the shifted model starts below the target", 0.0, -200000.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SecondCorr s = Prepared({{3.89061}, {}}, c.meanModeValue);
    const double q = s.CorrectMan(c.measured);
    EXPECT_NEAR(q, c.expected, c.tolerance) << c.what;
    EXPECT_EQ(s.pass, 1) << c.what;
    EXPECT_EQ(s.quant[1], q) << c.what;
    EXPECT_EQ(s.bitrate[0], c.measured) << c.what;
  }
}

TEST(CorrectMan, HighestModeValueStaysInsideTheModel) {
  SecondCorr s = Prepared({{3.89061}, {}}, 127.0);
  // Column 7 with fc = 0.96875: the model at 3.89061 lies near 100,750
  // bit/s; 93,000, still above the target, moves the quantiser up to about
  // 4.47 (the shifted model crosses the target between rows 4 and 5).
  const double q = s.CorrectMan(93000.0);
  EXPECT_NEAR(q, 4.467, 0.002);
}

TEST(CorrectMan, LineStepAfterLaterPasses) {
  struct Case {
    const char* what;
    History h;
    double measured;
    double expected;
  };
  // Expected values: the quantiser where the line through the two chosen
  // measurements (q1, b1), (q2, b2) reaches 70500.
  const auto cross = [](double q1, double b1, double q2, double b2) {
    return q1 + (70500.0 - b1) * (q2 - q1) / (b2 - b1);
  };
  const Case cases[] = {
      {"one on each side", {{3.89061, 4.5}, {90000}}, 65000, cross(3.89061, 90000, 4.5, 65000)},
      {"all above: the two closest", {{3.0, 3.5, 4.0}, {100000, 90000}}, 80000,
       cross(4.0, 80000, 3.5, 90000)},
      {"mixed: closest on the other side", {{3.0, 5.0, 4.0, 4.6}, {100000, 60000, 80000}}, 69000,
       cross(4.6, 69000, 4.0, 80000)},
      {"equal quantisers repeat the last", {{4.0, 4.0}, {72000}}, 71000, 4.0},
      // Both lie 1,000,000 or more from the target: index 0 stands as the
      // closest, and its partner is the closest other one, however far.
      {"no measurement near enough: index 0 with the closest other", {{3.0, 3.1}, {1.2e6}}, 1.1e6,
       cross(3.0, 1.2e6, 3.1, 1.1e6)},
      // The partner is the closest other measurement even 1,000,000 or more
      // away, not index 0.
      {"far partner: the closest other", {{3.0, 3.5, 4.0}, {2.5e6, 2.2e6}}, 71000,
       cross(4.0, 71000, 3.5, 2.2e6)},
  };
  for (const Case& c : cases) {
    SecondCorr s = Prepared(c.h);
    const int n = s.pass;
    const double q = s.CorrectMan(c.measured);
    EXPECT_NEAR(q, c.expected, 1e-9) << c.what;
    EXPECT_EQ(s.pass, n + 1) << c.what;
    EXPECT_EQ(s.quant[n + 1], q) << c.what;
  }
}

TEST(CorrectMan, RestartsAndEnd) {
  // A larger quantiser that gave a larger bitrate: the search restarts.
  SecondCorr s = Prepared({{3.0, 4.0}, {80000}});
  EXPECT_EQ(s.CorrectMan(90000), kest::kInitialQuant);
  EXPECT_EQ(s.pass, 0);
  EXPECT_EQ(s.quant[0], kest::kInitialQuant);

  // A proposal beyond 10 restarts it too.
  s = Prepared({{3.0, 3.1}, {80000}});
  EXPECT_EQ(s.CorrectMan(79999), kest::kInitialQuant);
  EXPECT_EQ(s.pass, 0);

  // Equal bitrates under different quantisers: a flat line ends the search,
  // nothing is stored.
  s = Prepared({{3.0, 4.0}, {80000}});
  EXPECT_EQ(s.CorrectMan(80000), kest::kSearchOver);
  EXPECT_EQ(s.pass, 1);
  EXPECT_EQ(s.quant[1], 4.0);
}

TEST(CorrectMan, FullHistoryEndsTheSearch) {
  History h;
  for (int i = 0; i < kest::kCorrHistory; ++i) h.quant.push_back(3.0 + 0.1 * i);
  for (int i = 0; i + 1 < kest::kCorrHistory; ++i) h.bitrate.push_back(100000 - 1000 * i);
  SecondCorr s = Prepared(h);
  ASSERT_EQ(s.pass, kest::kCorrHistory - 1);
  EXPECT_EQ(s.CorrectMan(84000), kest::kSearchOver);
  EXPECT_EQ(s.pass, kest::kCorrHistory - 1);
  EXPECT_EQ(s.bitrate[kest::kCorrHistory - 1], 84000);

  // An inconsistent last measurement still restarts.
  s = Prepared(h);
  EXPECT_EQ(s.CorrectMan(200000), kest::kInitialQuant);
  EXPECT_EQ(s.pass, 0);
}

TEST(SecondCorr, WindowAndLastValue) {
  SecondCorr s;
  s.FullInit(70100, 70900);
  EXPECT_EQ(s.GetLastArg(), kest::kInitialQuant);
  EXPECT_EQ(s.IsInRange(70100), 0);
  EXPECT_EQ(s.IsInRange(70100.5), 1);
  EXPECT_EQ(s.IsInRange(70900), 0);
  s.CorrectMan(76148.2);
  s.Init(60000, 61000);  // the window moves, the history stays
  EXPECT_EQ(s.pass, 1);
  EXPECT_NEAR(s.GetLastArg(), 4.1078, 5e-5);
  EXPECT_EQ(s.IsInRange(60500), 1);
}

}  // namespace
