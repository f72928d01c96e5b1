/*
 * Tests the single-precision QMF bank and its tables. The prototype is checked against spot
 * values, against the window it shares memory with, and for its symmetry. DCTIV and IDCTIV are
 * checked against their direct sums and as an inverse pair with gain 32. The test also checks how
 * history rows rotate, the round trip delayed by 289 samples at unity gain, and that each stage
 * gives bit-identical results to the same sums written out in order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <vector>

#include "dsp/dsp_tables.h"
#include "dsp/qmf.h"
#include "dsp_test_signal.h"

namespace kest {
namespace {

TEST(PrototypeTables, SpotValuesAndSymmetry) {
  const float* p = QmfPrototype();
  const float* c = KbfWindow();
  // Same address, not equal values: the prototype table is the window array from index 640 on.
  EXPECT_EQ(p, c + 640) << "the real bank's taps lie directly behind the window";

  struct Spot {
    const float* table;
    int index;
    double value;
  };
  const Spot spots[] = {
      {p, 0, 0.0},           {p, 1, -0.000561769237}, {p, 2, -0.000487522804},
      {p, 3, -0.000504071417}, {p, 64, 0.013271822},  {p, 128, 0.361159},
      {p, 160, 0.853738546}, {c, 0, 0.0},             {c, 1, -0.000552528654},
      {c, 2, -0.000561769237}, {c, 3, -0.000494751788}, {c, 4, -0.000487522804},
  };
  for (const Spot& s : spots) {
    EXPECT_NEAR(s.table[s.index], s.value, 5e-7 * std::fabs(s.value) + 1e-12)
        << (s.table == p ? "P[" : "c[") << s.index << "]";
  }

  // Every prototype tap is the window tap of twice its index, and p[160] is the largest of the
  // first 320 taps.
  for (int n = 0; n < 320; ++n) {
    ASSERT_EQ(p[n], c[2 * n]) << n;
    ASSERT_LE(p[n], p[160]) << n;
  }
  // The taps mirror around 160, except that n = 64 and n = 128 change sign: p[256] = -p[64],
  // roughly -0.01327, and p[192] = -p[128].
  for (int n = 1; n <= 159; ++n) {
    if (n == 64 || n == 128) {
      EXPECT_EQ(p[320 - n], -p[n]) << n;
    } else {
      EXPECT_EQ(p[320 - n], p[n]) << n;
    }
  }
}

TEST(QmfBank, CosineTransformSpotCases) {
  auto bank = std::make_unique<DspFloatDctQMF>();
  float y[32];
  for (int second = 0; second < 2; ++second) {
    for (float& v : bank->in) v = 0.0f;
    // A unit impulse at in[0] yields all ones; at in[1] it yields 2 cos(pi (2m + 1)/64), the same
    // in[0] + 2 sum form checked at the end of the file.
    bank->in[second] = 1.0f;
    bank->IDCTIV(y);
    for (int m = 0; m < 32; ++m) {
      const double want = second == 0 ? 1.0 : 2.0 * std::cos(M_PI * (2 * m + 1) / 64.0);
      EXPECT_NEAR(y[m], want, 1e-6) << second << " " << m;
    }
  }
}

TEST(QmfBank, CosineTransformsMatchDefinitionAndInvert) {
  auto bank = std::make_unique<DspFloatDctQMF>();
  const std::vector<float> x = test::WhiteNoise(32, 3u);
  bank->DCTIV(x.data());
  for (int k = 0; k < 32; ++k) {
    double ref = 0;
    for (int m = 0; m < 32; ++m) ref += x[m] * std::cos(M_PI * k * (2 * m + 1) / 64.0);
    // The tolerance grows with the 32 summed terms; DCTIV leaves its result in bank->in.
    EXPECT_NEAR(bank->in[k], ref, 2e-6 * 32) << k;
  }
  float y[32];
  bank->IDCTIV(y);
  // IDCTIV after DCTIV gives 32 x, so the pair has gain 32; Synthesis later scales by 0.03125 to
  // undo it.
  for (int m = 0; m < 32; ++m) EXPECT_NEAR(y[m], 32.0f * x[m], 2e-5) << m;
}

TEST(QmfBank, RotationSharesTheNewestRow) {
  auto bank = std::make_unique<DspFloatDctQMF>();
  for (int step = 0; step < 12; ++step) {
    // After each rotation ptr32[0] and ptr32[9] name the same row, so the ten pointers cover nine
    // distinct rows, all within hist32.
    DspFloatDctQMF::RotateBuf(bank->ptr32);
    EXPECT_EQ(bank->ptr32[0], bank->ptr32[9]);
    const std::set<float*> distinct(bank->ptr32, bank->ptr32 + 10);
    EXPECT_EQ(distinct.size(), 9u);
    for (float* row : distinct) {
      EXPECT_GE(row, &bank->hist32[0][0]);
      EXPECT_LE(row, &bank->hist32[9][0]);
    }
  }
}

// Analysis then synthesis, 32 samples at a time: the input comes back
// delayed by 289 samples with unity gain.
TEST(QmfBank, AnalysisThenSynthesisDelays289) {
  auto bank = std::make_unique<DspFloatDctQMF>();
  // After Reset, silence stays silent.
  for (float& v : bank->hist32[3]) v = 5.0f;
  bank->Reset();
  float zeros[32] = {};
  float sub[32];
  for (int s = 0; s < 12; ++s) {
    bank->Analysis(sub, zeros);
    for (float v : sub) ASSERT_EQ(v, 0.0f);
  }

  constexpr int kSlots = 400;
  const std::vector<float> input = test::WhiteNoise(32 * kSlots, 11u);
  std::vector<float> output(input.size());
  for (int s = 0; s < kSlots; ++s) {
    bank->Analysis(sub, &input[32 * s]);
    bank->Synthesis(sub, &output[32 * s]);
  }
  double err = 0, ref = 0, gainNum = 0;
  // Sums start past the delay plus 320 samples of start-up; 289 + 320 = 609 is subtracted again
  // below to count the terms.
  for (size_t t = 289 + 320; t < input.size(); ++t) {
    const double d = output[t] - input[t - 289];
    err += d * d;
    ref += double(input[t - 289]) * input[t - 289];
    gainNum += double(output[t]) * input[t - 289];
  }
  EXPECT_LT(err / ref, 1e-5);
  EXPECT_NEAR(gainNum / ref, 1.0, 1e-3);
  double lead = 0;
  for (int t = 0; t < 289; ++t) lead += double(output[t]) * output[t];
  // Mean energy of the first 289 outputs must stay under 1e-5 of the mean input energy over the
  // input.size() - 609 summed samples.
  EXPECT_LT(lead / 289, 1e-5 * ref / (input.size() - 609)) << "output before the delay is near zero";
}

// Every output of the bank is one sum taken in order of its terms: the
// transforms over m (or k), the windows over the history rows. The same sums
// written out here must give the same bits, step after step.
TEST(QmfBank, EveryOutputIsItsSumInOrder) {
  const float* p = QmfPrototype();
  auto bank = std::make_unique<DspFloatDctQMF>();
  const std::vector<float> signal = test::WhiteNoise(32 * 24, 77u);
  const auto cosine = [](int k, int m) { return static_cast<float>(std::cos(M_PI * k * (2 * m + 1) / 64.0)); };
  for (int step = 0; step < 24; ++step) {
    SCOPED_TRACE(step);
    float sub[32];
    bank->Analysis(sub, signal.data() + 32 * step);
    for (int k = 0; k < 32; ++k) {
      float even = 0.0f, odd = 0.0f;
      // Even and odd rows go into separate running sums, each taken in increasing row order; float
      // addition in any other order could change the last bits.
      for (int r = 0; r < 10; r += 2) {
        even += bank->ptr32[r][k] * p[32 * r + k];
        odd += bank->ptr32[r + 1][k] * p[32 * (r + 1) + k];
      }
      ASSERT_EQ(bank->work[k], even) << k;
      ASSERT_EQ(bank->work[32 + k], odd) << k;
    }
    for (int m = 0; m < 32; ++m) {
      float sum = 0.0f;
      for (int k = 1; k < 32; ++k) sum += bank->in[k] * cosine(k, m);
      ASSERT_EQ(sub[m], bank->in[0] + 2.0f * sum) << m;
    }

    float back[32];
    bank->Synthesis(sub, back);
    for (int k = 0; k < 32; ++k) {
      float sum = 0.0f;
      for (int m = 0; m < 32; ++m) sum += sub[m] * cosine(k, m);
      ASSERT_EQ(bank->in[k], sum) << k;
    }
    for (int k = 0; k < 32; ++k) {
      float sum = 0.0f;
      // Synthesis windows ptr64 rows, shifting odd rows by 32 columns; the final 0.03125 is 1/32,
      // undoing the transform gain.
      for (int r = 0; r < 10; ++r) sum += bank->ptr64[r][k + 32 * (r & 1)] * p[32 * r + k];
      ASSERT_EQ(back[k], sum * 0.03125f) << k;
    }
  }
}

}  // namespace
}  // namespace kest
