// The encoder's single-precision QMF bank and the decoder's fixed-point bank
// are one transform at two scales: on the same input the fixed-point analysis
// gives four times the float analysis.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "decoder/signal/qmf_fixed.h"
#include "dsp/qmf.h"

namespace {

TEST(QmfFloatFixed, FixedPointAnalysisIsFourTimesTheFloatAnalysis) {
  auto flt = std::make_unique<kest::DspFloatDctQMF>();
  auto fix = std::make_unique<kest::DspFixedDctQMF>();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> sample(-(1 << 18), 1 << 18);

  double worst = 0, peak = 0;
  for (int step = 0; step < 400; ++step) {
    int32_t xi[32];
    float xf[32];
    for (int n = 0; n < 32; ++n) {
      // Alternate loud noise and a quiet tone so both ends of the range count.
      xi[n] = (step / 50) % 2 ? sample(rng)
                              : static_cast<int32_t>(2000 * std::sin(0.05 * (step * 32 + n)));
      xf[n] = static_cast<float>(xi[n]);
    }
    int32_t yi[32];
    float yf[32];
    fix->Analysis(yi, xi);
    flt->Analysis(yf, xf);
    for (int k = 0; k < 32; ++k) {
      double expected = 4.0 * yf[k];
      worst = std::max(worst, std::fabs(yi[k] - expected));
      peak = std::max(peak, std::fabs(expected));
    }
  }
  ASSERT_GT(peak, 1e5);  // the comparison saw real signal
  // Only rounding separates them: the Q31 taps and products, and single
  // precision, which alone is worth a few units at sub-band values of 2^24.
  EXPECT_LE(worst, 16.0) << "worst " << worst << " of peak " << peak;
}

}  // namespace
