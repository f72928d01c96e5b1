// Switch recogniser and up/down comparator: the spectral tests as a table,
// the bandwidth class, the worked edge cases, and whole windows checked
// against spectra computed directly from the formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "analysis/cmp_up_down.h"
#include "analysis/double_fft.h"
#include "analysis/lag_corr.h"
#include "analysis/reference.h"
#include "analysis/switch_recogn.h"

namespace {

using analysis_test::LagCurve;
using analysis_test::Noise;
using analysis_test::PaddedMagnitudes;

// Builds 1024 samples with a 1 at t = 0, period, 2·period and so on, 0 elsewhere. For example,
// period 64 gives 16 ones (0 .. 960) and period 8 gives 128. When the period does not divide 1024,
// the last one lands on the largest multiple below 1024.
std::vector<float> PulseTrain(int period) {
  std::vector<float> s(1024, 0.0f);
  for (int t = 0; t < 1024; t += period) s[t] = 1.0f;
  return s;
}

// ---------------------------------------------------------------- lag curves

TEST(LagAutocorr, NormalisationIndexingAndSilence) {
  // A band whose magnitudes repeat every 8 lines correlates fully at lag 8
  // and 16; the lag-0 value of any non-silent band is 1; silence gives 0.
  std::vector<float> mag(1024, 0.0f);
  for (int i = 0; i < 300; ++i) mag[100 + i] = 1.0f + static_cast<float>((i % 8) * (i % 8));
  float out[64];
  kest::LagAutocorr(mag.data(), 100, 200, 64, out);
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  EXPECT_FLOAT_EQ(out[8], 1.0f);
  EXPECT_FLOAT_EQ(out[16], 1.0f);
  // At lag 4 the pattern is shifted by half its period, so large values meet small ones and the
  // curve drops well below 1.
  EXPECT_LT(out[4], 0.9f);
  for (float v : out) EXPECT_LE(v, 1.0f);

  kest::LagAutocorr(mag.data(), 600, 107, 64, out);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

// ------------------------------------------------------- spectral test table

TEST(CorrSpectTest, Table) {
  // One call of CorrSpectTest: n values all set to `fill` except the listed indices. `kind`
  // selects the test variant (0, 1 or 2; others are rejected), and `expected` is its 0 or 1
  // verdict.
  struct Case {
    const char* name;
    int n;
    int kind;
    std::vector<std::pair<int, float>> values;  // index, value; others take fill
    float fill;
    int expected;
  };
  const std::vector<Case> cases = {
      {"silence kind 0", 64, 0, {}, 0.0f, 0},
      {"silence kind 1", 64, 1, {}, 0.0f, 0},
      {"silence kind 2", 107, 2, {}, 0.0f, 0},
      // Flat: 15 of the 32 summed terms lie in the low part (46 %).
      {"flat kind 0 by share", 64, 0, {}, 1.0f, 1},
      {"flat kind 1 share 47", 64, 1, {}, 1.0f, 0},
      {"flat kind 2", 107, 2, {}, 1.0f, 0},
      // A single peak among the peak terms: rms / mean = 2.34.
      {"peak kind 0", 64, 0, {{10, 20.0f}}, 0.0f, 1},
      {"peak kind 1", 64, 1, {{10, 20.0f}}, 1.0f, 1},
      {"peak kind 2", 64, 2, {{10, 20.0f}}, 1.0f, 1},
      {"peak kind 2 wide band", 172, 2, {{40, 20.0f}}, 1.0f, 1},
      {"peak outside peak terms", 64, 2, {{30, 20.0f}}, 1.0f, 0},
      // Peak terms of n = 64: x[2..25] for kinds 1 and 2, x[1..25] for kind 0.
      {"peak on the last peak term", 64, 2, {{25, 20.0f}}, 1.0f, 1},
      {"peak just past the peak terms", 64, 2, {{26, 20.0f}}, 1.0f, 0},
      {"kind 2 ignores index 1", 64, 2, {{1, 20.0f}}, 1.0f, 0},
      {"kind 1 ignores index 1", 64, 1, {{1, 20.0f}}, 1.0f, 0},
      {"kind 2 over 167 lines: last peak term 59", 167, 2, {{59, 20.0f}}, 1.0f, 1},
      {"kind 2 over 167 lines: 60 is past it", 167, 2, {{60, 20.0f}}, 1.0f, 0},
      // Low part 10 x 1 against 11 x 0.2: 81 %, ratio 1.24 stays below 1.25.
      {"low-heavy kind 1",
       64,
       1,
       {{2, 1.f}, {3, 1.f}, {4, 1.f}, {5, 1.f}, {6, 1.f}, {7, 1.f}, {8, 1.f}, {9, 1.f}, {10, 1.f}, {11, 1.f}},
       0.2f,
       1},
      {"low-heavy kind 2 not peaky",
       64,
       2,
       {{2, 1.f}, {3, 1.f}, {4, 1.f}, {5, 1.f}, {6, 1.f}, {7, 1.f}, {8, 1.f}, {9, 1.f}, {10, 1.f}, {11, 1.f}},
       0.2f,
       0},
      {"unknown kind", 64, 3, {{10, 20.0f}}, 1.0f, 0},
      {"too short to hold the peak terms", 6, 2, {{2, 20.0f}}, 1.0f, 0},
      {"shortest length with peak terms", 7, 2, {{6, 20.0f}}, 1.0f, 1},
  };
  // Each case rebuilds its own buffer, so overrides from one case never leak into the next.
  for (const Case& c : cases) {
    std::vector<float> x(c.n, c.fill);
    for (auto [i, v] : c.values) x[i] = v;
    EXPECT_EQ(CSwitchRecogn::CorrSpectTest(x.data(), c.n, c.kind), c.expected) << c.name;
  }
}

TEST(CorrSpectTest, ShareMustExceedTheLimit) {
  // Kind 0 over 64 values: the share of x[1..15] in x[1..32], truncated to
  // whole percent, must exceed 40 (peak ratio stays about 1.1 here).
  std::vector<float> x(64, 0.0f);
  // Low part x[1..10] sums to 10 × 4 = 40 and the rest x[16..27] to 12 × 5 = 60, so the share is
  // 40 / 100.
  for (int i = 1; i <= 10; ++i) x[i] = 4.0f;   // low part 40
  for (int i = 16; i <= 27; ++i) x[i] = 5.0f;  // rest 60
  EXPECT_EQ(CSwitchRecogn::CorrSpectTest(x.data(), 64, 0), 0);  // exactly 40 %
  x[11] = 1.0f;                                                  // 41 / 101: still 40 %
  EXPECT_EQ(CSwitchRecogn::CorrSpectTest(x.data(), 64, 0), 0);
  x[11] = 2.0f;                                                  // 42 / 102: 41 %
  EXPECT_EQ(CSwitchRecogn::CorrSpectTest(x.data(), 64, 0), 1);
}

// --------------------------------------------------------- switch recogniser

class SwitchRecognTest : public ::testing::Test {
 protected:
  // The FFT tables must exist before any Wav2Mode. ClearAccum starts the power accumulator at
  // zero, because later checks compare it with exact sums.
  void SetUp() override {
    kest::InitAnalysisFftTables();
    ASSERT_TRUE(rec.AllocateBuffers());
    rec.ClearAccum();
  }
  CSwitchRecogn rec;
};

TEST_F(SwitchRecognTest, EdgesAreTheBandwidthLines) {
  const int expected[4] = {255, 362, 534, 701};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(rec.edges[k], expected[k]);
}

// The accumulator is preset to 0.5·j and the codes to 7, so any clearing, overwrite or written
// zero would show.
TEST_F(SwitchRecognTest, SilentWindowGivesZeroCodesAndAddsNothing) {
  for (int j = 0; j < 1024; ++j) rec.powerAccum[j] = 0.5 * j;
  std::vector<float> silence(1024, 0.0f);
  unsigned char codes[3] = {7, 7, 7};
  rec.Wav2Mode(silence.data(), codes);
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[1], 0);
  EXPECT_EQ(codes[2], 0);
  for (int j = 0; j < 1024; ++j) ASSERT_EQ(rec.powerAccum[j], 0.5 * j);
}

// Either null argument must make Wav2Mode return before touching codes or the accumulator.
TEST_F(SwitchRecognTest, NullPointersOrMissingBuffersWriteNothing) {
  const std::vector<float> s = PulseTrain(64);
  unsigned char codes[3] = {7, 7, 7};
  rec.Wav2Mode(nullptr, codes);
  rec.Wav2Mode(s.data(), nullptr);
  EXPECT_EQ(codes[0], 7);
  for (int j = 0; j < 1024; ++j) ASSERT_EQ(rec.powerAccum[j], 0.0);

  // A recogniser never given AllocateBuffers has a null accumulator. Wav2Mode then writes nothing,
  // and GetEnergy reports class 0.
  CSwitchRecogn bare;
  EXPECT_EQ(bare.powerAccum, nullptr);
  bare.Wav2Mode(s.data(), codes);
  EXPECT_EQ(codes[0], 7);
  EXPECT_EQ(bare.GetEnergy(rec), 0);
}

// Each signal is checked at three levels: both magnitude spectra, the accumulated power and the
// three codes.
TEST_F(SwitchRecognTest, WindowsMatchDirectSpectraAndTheirTests) {
  struct Case {
    const char* name;
    std::vector<float> samples;
  };
  const Case cases[] = {
      {"pulse train 64", PulseTrain(64)},
      {"pulse train 256", PulseTrain(256)},
      {"pulse train 8", PulseTrain(8)},
      {"noise", Noise(1024, 42u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.ClearAccum();
    unsigned char codes[3] = {7, 7, 7};
    rec.Wav2Mode(c.samples.data(), codes);

    // The reference gives the padded spectrum's magnitudes without and with the window. The
    // tolerance scales with the plain spectrum's peak, so loud signals get a proportional margin.
    const std::vector<double> plain = PaddedMagnitudes(c.samples.data(), false);
    const std::vector<double> windowed = PaddedMagnitudes(c.samples.data(), true);
    double peak = 0.0;
    for (double v : plain) peak = std::max(peak, v);
    for (int j = 0; j < 1024; ++j) {
      ASSERT_NEAR(rec.magPlain[j], plain[j], 1e-5 * peak) << j;
      ASSERT_NEAR(rec.magWindowed[j], windowed[j], 1e-5 * peak) << j;
      // The accumulator holds the windowed power of this one window.
      ASSERT_EQ(rec.powerAccum[j], static_cast<double>(rec.magWindowed[j]) * rec.magWindowed[j]);
    }

    // Codes from the direct spectra: for each test the highest band that passes.
    int expected[3] = {0, 0, 0};
    // Band k spans edges[k-1] .. edges[k]. Kinds 0 and 1 judge the 64-point DFT magnitudes of the
    // plain spectrum's lag curve, and kind 2 judges the windowed band itself. Because k rises, a
    // later passing band overwrites an earlier one.
    for (int k = 1; k <= 3; ++k) {
      const int lo = rec.edges[k - 1];
      const int width = rec.edges[k] - lo;
      const std::vector<double> lag = LagCurve(plain, lo, width);
      std::vector<float> lagF(lag.begin(), lag.end());
      const std::vector<long double> lagDft = analysis_test::DirectDft(lagF, 64);
      std::vector<float> lagMag(64);
      // DirectDft interleaves real and imaginary parts, so line m's magnitude is sqrt(re² + im²)
      // from entries 2m and 2m + 1.
      for (int m = 0; m < 64; ++m)
        lagMag[m] = static_cast<float>(std::sqrt(lagDft[2 * m] * lagDft[2 * m] + lagDft[2 * m + 1] * lagDft[2 * m + 1]));
      std::vector<float> bandMag(windowed.begin() + lo, windowed.begin() + lo + width);
      if (CSwitchRecogn::CorrSpectTest(lagMag.data(), 64, 0)) expected[0] = k;
      if (CSwitchRecogn::CorrSpectTest(lagMag.data(), 64, 1)) expected[1] = k;
      if (CSwitchRecogn::CorrSpectTest(bandMag.data(), width, 2)) expected[2] = k;
      if (k == 3) {
        // The scratch curve left behind is the last band's.
        for (int m = 0; m < 64; ++m) {
          ASSERT_NEAR(rec.lagCurve[m], lag[m], 1e-5) << m;
          ASSERT_NEAR(rec.lagSpectrum[m], lagMag[m], 1e-4) << m;
        }
      }
    }
    // A code is 64 × the highest passing band, so it can only be 0, 64, 128 or 192.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(codes[i], 64 * expected[i]) << "code " << i;
      EXPECT_EQ(codes[i] % 64, 0);
    }
  }
}

TEST_F(SwitchRecognTest, TwoRecognisersInTwoThreadsMatchSerialRuns) {
  // The two half-chunk tasks classify side by side and share only the FFT
  // unit's tables.
  const std::vector<float> a = Noise(8704, 51u);
  // A 1024-sample pulse train only fits one window. The noise (8704 samples) gives 8 windows at a
  // hop of 512, the last covering samples 3584 .. 4607.
  const std::vector<float> b = PulseTrain(128);
  CSwitchRecogn pair[2];
  CCmpUpDown cmps[2];
  for (int h = 0; h < 2; ++h) {
    ASSERT_TRUE(pair[h].AllocateBuffers());
    ASSERT_TRUE(cmps[h].AllocateBuffers());
  }
  // The three recogniser codes are packed into one int (codes[0] | codes[1] << 8 | codes[2] << 16)
  // and followed by the comparator's value, so a whole run compares as one vector.
  auto run = [](CSwitchRecogn& r, CCmpUpDown& c, const float* s, int windows, std::vector<int>& out) {
    for (int w = 0; w < windows; ++w) {
      unsigned char codes[3];
      r.Wav2Mode(s + 512 * w, codes);
      out.push_back(codes[0] | codes[1] << 8 | codes[2] << 16);
      out.push_back(c.Wav2Mode(s + 512 * w));
    }
  };
  std::vector<int> parallel[2], serial[2];
  std::thread t0([&] { run(pair[0], cmps[0], a.data(), 8, parallel[0]); });
  std::thread t1([&] { run(pair[1], cmps[1], b.data(), 1, parallel[1]); });
  t0.join();
  t1.join();
  // The parallel run's accumulator is saved and then cleared. The serial rerun must rebuild
  // exactly the same sums.
  std::vector<double> accum(pair[0].powerAccum, pair[0].powerAccum + 1024);
  pair[0].ClearAccum();
  run(pair[0], cmps[0], a.data(), 8, serial[0]);
  run(pair[1], cmps[1], b.data(), 1, serial[1]);
  EXPECT_EQ(parallel[0], serial[0]);
  EXPECT_EQ(parallel[1], serial[1]);
  EXPECT_EQ(accum, std::vector<double>(pair[0].powerAccum, pair[0].powerAccum + 1024));
}

// The accumulator starts at zero, so the first window stores p on each line and the second adds
// the same p. p + p = 2p is exact in floating point, which is why equality is asserted.
TEST_F(SwitchRecognTest, PowerAccumulatesOverWindows) {
  const std::vector<float> s = Noise(1024, 3u);
  unsigned char codes[3];
  rec.Wav2Mode(s.data(), codes);
  std::vector<double> once(rec.powerAccum, rec.powerAccum + 1024);
  rec.Wav2Mode(s.data(), codes);
  for (int j = 0; j < 1024; ++j) ASSERT_EQ(rec.powerAccum[j], 2.0 * once[j]) << j;
}

// ------------------------------------------------------------ bandwidth class

TEST_F(SwitchRecognTest, BandwidthClassTable) {
  // Power placed directly into the accumulators of two recognisers; `other` plays the second
  // half-chunk.
  struct Entry {
    int line;
    double ownPower;
    double otherPower;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool lowFloor;  // power 1 on lines 0..254 of this recogniser
    int expected;
  };
  const Case cases[] = {
      {"silence", {}, false, 0},
      {"low band only", {}, true, 0},
      {"line in band 1", {{300, 10000.0, 0.0}}, true, 64},
      {"line in band 2 from the other half", {{400, 0.0, 10000.0}}, true, 128},
      {"lines in bands 1 and 3", {{300, 10000.0, 0.0}, {600, 0.0, 10000.0}}, true, 192},
      // sqrt(0.0001) / 107 against (255 + 0.01) / 701 x 0.02: too weak.
      {"weak line in band 1", {{300, 0.0001, 0.0}}, true, 0},
      // Alone in band 3, a power at the floor is cleared, just above it is not.
      {"band 3 at the floor", {{600, 0.01099511627776, 0.0}}, false, 0},
      {"band 3 above the floor", {{600, 0.011, 0.0}}, false, 192},
      {"floor applies to the sum", {{600, 0.006, 0.006}}, false, 192},
  };
  // The "floor applies to the sum" case shows GetEnergy judges rec's and other's power added
  // together: 0.006 + 0.006 = 0.012 clears a floor that 0.006 alone would not.
  CSwitchRecogn other;
  ASSERT_TRUE(other.AllocateBuffers());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.ClearAccum();
    other.ClearAccum();
    if (c.lowFloor)
      for (int j = 0; j < 255; ++j) rec.powerAccum[j] = 1.0;
    for (const Entry& e : c.entries) {
      rec.powerAccum[e.line] += e.ownPower;
      other.powerAccum[e.line] += e.otherPower;
    }
    // The class is 64 × the highest qualifying band. Afterwards both accumulators must be back at
    // zero, ready for the next span.
    EXPECT_EQ(rec.GetEnergy(other), c.expected);
    for (int j = 0; j < 1024; ++j) {
      ASSERT_EQ(rec.powerAccum[j], 0.0);
      ASSERT_EQ(other.powerAccum[j], 0.0);
    }
  }
}

// ------------------------------------------------------- up/down comparator

class CmpUpDownTest : public ::testing::Test {
 protected:
  // The comparator keeps no accumulator, so nothing is cleared between windows.
  void SetUp() override {
    kest::InitAnalysisFftTables();
    ASSERT_TRUE(cmp.AllocateBuffers());
  }
  CCmpUpDown cmp;
};

TEST_F(CmpUpDownTest, ConstantsAreTheBandLines) {
  const int expected[5] = {255, 362, 534, 701, 1024};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(cmp.edges[k], expected[k]);
  EXPECT_EQ(cmp.lowStart, 46);
  EXPECT_EQ(cmp.lowEnd, 255);
  EXPECT_EQ(cmp.halfLength, 1024);
  EXPECT_EQ(cmp.fftLength, 2048);
  EXPECT_EQ(cmp.lags, 64);
}

// -1 marks a null window or unallocated buffers. It is distinct from any real measure, which lies
// in 0 .. 255; silence gives 0.
TEST_F(CmpUpDownTest, SilenceNullAndMissingBuffers) {
  std::vector<float> silence(1024, 0.0f);
  EXPECT_EQ(cmp.Wav2Mode(silence.data()), 0);
  EXPECT_EQ(cmp.Wav2Mode(nullptr), -1);
  CCmpUpDown bare;
  EXPECT_EQ(bare.Wav2Mode(silence.data()), -1);
}

// Corr behaves as a Pearson correlation over lags 1 .. 63. A positive scale plus an offset leaves
// it at 1, and a negative scale flips it to -1. A flat curve has zero variance, and Corr must
// return 0 for it rather than divide by zero.
TEST_F(CmpUpDownTest, CorrelationOfLagCurvesTable) {
  struct Case {
    const char* name;
    double scale;   // high = scale x low + offset
    double offset;
    bool flatHigh;
    double expected;
  };
  const Case cases[] = {
      {"identical", 1.0, 0.0, false, 1.0},
      {"offset and positive scale", 2.0, 0.3, false, 1.0},
      {"opposite", -0.5, 0.9, false, -1.0},
      {"flat high curve", 0.0, 0.5, true, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int l = 0; l < 64; ++l) {
      // A cosine plus a slow ramp, so the low curve is never constant.
      cmp.lagLow[l] = static_cast<float>(std::cos(0.3 * l) * 0.4 + 0.01 * l);
      cmp.lagHigh[l] = c.flatHigh ? 0.5f : static_cast<float>(c.scale * cmp.lagLow[l] + c.offset);
    }
    // Lag 0 is left out of the correlation.
    cmp.lagHigh[0] = -50.0f;
    const double r = cmp.Corr();
    EXPECT_NEAR(r, c.expected, 1e-6);
    EXPECT_LE(r, 1.0);
  }
}

// The measure is recomputed from the windowed magnitudes: both bands' lag curves, then their
// correlation over lags 1 .. 63.
TEST_F(CmpUpDownTest, WindowsMatchDirectComputation) {
  struct Case {
    const char* name;
    std::vector<float> samples;
  };
  const Case cases[] = {
      {"pulse train 32", PulseTrain(32)},
      {"pulse train 128", PulseTrain(128)},
      {"noise", Noise(1024, 11u)},
      {"noise 2", Noise(1024, 12u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int measure = cmp.Wav2Mode(c.samples.data());
    const std::vector<double> mag = PaddedMagnitudes(c.samples.data(), true);
    // The low band is 209 lines wide (46 .. 254) and the high band 323 (701 .. 1023).
    const std::vector<double> low = LagCurve(mag, 46, 255 - 46);
    const std::vector<double> high = LagCurve(mag, 701, 1024 - 701);
    double mL = 0, mH = 0;
    for (int l = 1; l < 64; ++l) {
      mL += low[l];
      mH += high[l];
    }
    mL /= 63;
    mH /= 63;
    double cov = 0, vL = 0, vH = 0;
    for (int l = 1; l < 64; ++l) {
      cov += (high[l] - mH) * (low[l] - mL);
      vH += (high[l] - mH) * (high[l] - mH);
      vL += (low[l] - mL) * (low[l] - mL);
    }
    const double r = cov / std::sqrt(vH * vL);
    // A negative correlation clamps to 0 and the result is scaled to 0 .. 255. For example, r =
    // 0.5 gives 127.5, so 127 or 128 pass within the margin of 1.
    const double exact = std::max(0.0, std::min(r, 1.0)) * 255.0;
    EXPECT_NEAR(measure, exact, 1.0);
    EXPECT_GE(measure, 0);
    EXPECT_LE(measure, 255);
  }
  // A pulse train has the same comb structure in both bands.
  EXPECT_GE(cmp.Wav2Mode(PulseTrain(64).data()), 250);
}

}  // namespace
