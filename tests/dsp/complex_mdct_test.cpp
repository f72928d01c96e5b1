#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/complex_mdct.h"
#include "dsp_test_signal.h"

namespace kest {
namespace {

constexpr int kFrame = 1024;

std::unique_ptr<complex_mdct> Prepared() {
  std::unique_ptr<complex_mdct> m = complex_mdct::Create();
  EXPECT_NE(m, nullptr);
  m->Init();
  return m;
}

struct Stream {
  std::vector<std::vector<float>> chan;
  std::vector<std::vector<float>> mix;
};

Stream MakeStream(int frames, uint32_t seed) {
  Stream s;
  for (int f = 0; f < frames; ++f) {
    s.chan.push_back(test::WhiteNoise(kFrame, seed + 2 * f, 1000.0f));
    s.mix.push_back(test::WhiteNoise(kFrame, seed + 2 * f + 1, 2000.0f));
  }
  return s;
}

// The windowed MDCT by its definition, in double precision, of the 2048
// samples: second half of frame t - 6, frame t - 5, first half of frame t - 4
// (zeros before the stream).
std::vector<double> DirectMdct(const Stream& s, int t) {
  auto sample = [&](int frame, int n) -> double {
    return frame < 0 ? 0.0 : s.chan[frame][n];
  };
  static const std::vector<double> cosTable = [] {
    std::vector<double> c(8192);
    for (int i = 0; i < 8192; ++i) c[i] = std::cos(2.0 * M_PI * i / 8192.0);
    return c;
  }();
  std::vector<double> xw(2048);
  for (int n = 0; n < 2048; ++n) {
    const double x = n < 512 ? sample(t - 6, 512 + n)
                             : (n < 1536 ? sample(t - 5, n - 512) : sample(t - 4, n - 1536));
    xw[n] = x * 2.0 * std::sin((n + 0.5) * M_PI / 2048.0);
  }
  // cos(2 pi/2048 (n + 1/2 + 512)(k + 1/2)) = cos(2 pi (2n + 1025)(2k + 1)/8192).
  std::vector<double> out(kFrame);
  for (int k = 0; k < kFrame; ++k) {
    double sum = 0;
    for (int n = 0; n < 2048; ++n) sum += xw[n] * cosTable[((2 * n + 1025) * (2 * k + 1)) % 8192];
    out[k] = sum;
  }
  return out;
}

TEST(ComplexMdct, CreateGivesAZeroedObject) {
  std::unique_ptr<complex_mdct> m = complex_mdct::Create();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->hitCountdown, 0);
  EXPECT_EQ(m->chanRing[0], nullptr);
  EXPECT_EQ(m->chanFrames[3][17], 0.0f);
  EXPECT_EQ(m->chanQmf.hist32[4][2], 0.0f);
  EXPECT_EQ(m->kbf[1].syn[600], 0.0f);
  m->Init();
  EXPECT_EQ(m->hitDelay, 4);
  EXPECT_EQ(m->hitFlags[6], -1);
  EXPECT_EQ(m->hitFlags[7], 0);
  EXPECT_EQ(m->chanQmfRing[3], &m->qmfFrames[3][0][0]);
  EXPECT_EQ(m->mixQmfRing[0], &m->qmfFrames[4][0][0]);
  EXPECT_EQ(m->reconRing[2], m->reconFrames[2]);
  EXPECT_NEAR(m->anaWindow[1024], 2.0 * std::sin(1024.5 * M_PI / 2048), 1e-6);
  EXPECT_NEAR(m->synthWindow[0], -0.5 * std::sin(0.5 * M_PI / 2048), 1e-9);
  EXPECT_NEAR(m->sinCosTables[0][5], -std::cos(5.125 * M_PI / 1024), 1e-6);
  EXPECT_NEAR(m->sinCosTables[1][2047], -std::sin(2047.125 * M_PI / 1024), 1e-6);
}

// Without hits the spectrum of call t is the MDCT centred on the frame of
// call t - 5, within the forward FFT's rounding; the first calls see zeros.
TEST(ComplexMdct, ForwardWithoutHitsIsTheDelayedMdct) {
  auto m = Prepared();
  const Stream s = MakeStream(10, 100u);
  float spectrum[kFrame];
  HitData hit{};
  hit.hasPart1 = 1;
  hit.hasPart2 = 1;
  for (int t = 0; t < 10; ++t) {
    m->ForvardMdct(s.chan[t].data(), s.mix[t].data(), spectrum, -1, -1, &hit, 0);
    EXPECT_EQ(hit.hasPart1, 0);
    EXPECT_EQ(hit.hasPart2, 0);
    EXPECT_EQ(m->hitCountdown, 0);
    const std::vector<double> ref = DirectMdct(s, t);
    double err = 0, energy = 0;
    for (int k = 0; k < kFrame; ++k) {
      err += (spectrum[k] - ref[k]) * (spectrum[k] - ref[k]);
      energy += ref[k] * ref[k];
    }
    if (t < 4) {
      EXPECT_EQ(energy, 0.0) << t;
      EXPECT_EQ(err, 0.0) << t;
    } else {
      EXPECT_LT(std::sqrt(err / energy), 5e-5) << "call " << t;
    }
  }
}

// Slot arguments outside -1..31 count as "no hit", and a second slot without
// a first is ignored.
TEST(ComplexMdct, InvalidSlotsMeanNoHit) {
  struct SlotCase {
    int slot1, slot2;
  };
  const SlotCase cases[] = {{32, -1}, {-2, 5}, {1000, 3}, {-1, 7}, {-2147483647 - 1, 0}};
  const Stream s = MakeStream(8, 300u);
  auto ref = Prepared();
  std::vector<std::vector<float>> refSpectra(8, std::vector<float>(kFrame));
  for (int t = 0; t < 8; ++t) {
    ref->ForvardMdct(s.chan[t].data(), s.mix[t].data(), refSpectra[t].data(), -1, -1, nullptr, 0);
  }
  for (const SlotCase& c : cases) {
    auto m = Prepared();
    float spectrum[kFrame];
    for (int t = 0; t < 8; ++t) {
      m->ForvardMdct(s.chan[t].data(), s.mix[t].data(), spectrum, c.slot1, c.slot2, nullptr, 0);
      ASSERT_EQ(m->hitCountdown, 0) << c.slot1 << " " << c.slot2;
      ASSERT_EQ(0, std::memcmp(spectrum, refSpectra[t].data(), sizeof(spectrum)))
          << c.slot1 << " " << c.slot2 << " call " << t;
    }
  }
}

double RelativeDiff(const float* a, const float* b, int from, int to) {
  double err = 0, energy = 0;
  for (int i = from; i < to; ++i) {
    err += double(a[i] - b[i]) * (a[i] - b[i]);
    energy += double(b[i]) * b[i];
  }
  return energy > 0 ? err / energy : err;
}

bool Same(const float* a, const float* b, int from, int to) {
  return std::memcmp(a + from, b + from, sizeof(float) * (to - from)) == 0;
}

// A correction runs the channel through the QMF analysis, the pre-correction
// and the synthesis in place. On stationary noise the pre-correction moves the
// sub-bands by a few dB at most, and only inside the correction's window: an
// opening rewrites chanRing[2] from sample 352 and chanRing[3] up to 351, the
// closing only samples 352..639 of chanRing[2]; everything else stays
// bit-identical to a run without hits.
TEST(ComplexMdct, CorrectionRewritesOnlyItsWindow) {
  const Stream s = MakeStream(16, 500u);
  auto plain = Prepared();
  auto hit = Prepared();
  float plainSpectrum[kFrame], hitSpectrum[kFrame];
  const int open = 8;
  // Relative error energy of a window moved by gains of a few dB.
  const double kPreCorrected = 0.1;
  const int expectCountdown[] = {3, 3, 2, 1, 0, 0, 0};  // calls open .. open + 6
  for (int t = 0; t < 15; ++t) {
    // A second hit one call after the opening restarts the countdown.
    const int slot1 = t == open ? 5 : (t == open + 1 ? 30 : -1);
    const int slot2 = t == open ? 20 : -1;
    plain->ForvardMdct(s.chan[t].data(), s.mix[t].data(), plainSpectrum, -1, -1, nullptr, 0);
    hit->ForvardMdct(s.chan[t].data(), s.mix[t].data(), hitSpectrum, slot1, slot2, nullptr, 1);
    if (t >= open && t <= open + 6) {
      EXPECT_EQ(hit->hitCountdown, expectCountdown[t - open]) << t;
    }

    for (int f = 0; f < 7; ++f) {
      const float* a = hit->chanRing[f];
      const float* b = plain->chanRing[f];
      const int corr = t - open;  // calls since the opening
      // Frame f of call t was passed in call t - 6 + f; the calls open..open+3
      // rewrote their chanRing[2] from 352 (the closing only to 639) and
      // their chanRing[3] up to 351.
      const int framePassed = t - 6 + f;
      const bool rewrittenAs2 = corr >= 0 && framePassed + 4 >= open && framePassed + 4 <= t &&
                                framePassed + 4 <= open + 4;
      const bool rewrittenAs3 = corr >= 0 && framePassed + 3 >= open && framePassed + 3 <= t &&
                                framePassed + 3 <= open + 3;
      const bool closingFrame = framePassed + 4 == open + 4;
      const int end2 = closingFrame ? 640 : kFrame;
      if (rewrittenAs3) {
        EXPECT_LT(RelativeDiff(a, b, 0, 352), kPreCorrected) << "call " << t << " frame " << f;
      } else {
        EXPECT_TRUE(Same(a, b, 0, 352)) << "call " << t << " frame " << f;
      }
      if (rewrittenAs2) {
        EXPECT_LT(RelativeDiff(a, b, 352, end2), kPreCorrected) << "call " << t << " frame " << f;
        EXPECT_FALSE(Same(a, b, 352, end2)) << "call " << t << " frame " << f;
        EXPECT_TRUE(Same(a, b, end2, kFrame)) << "call " << t << " frame " << f;
      } else {
        EXPECT_TRUE(Same(a, b, 352, kFrame)) << "call " << t << " frame " << f;
      }
    }
    EXPECT_LT(RelativeDiff(hitSpectrum, plainSpectrum, 0, kFrame), kPreCorrected) << t;
  }
}

// The inverse-side QMF blocks: analysis of a pair of frames into the
// sub-band block, synthesis back 320 samples earlier, with the rings moved
// on by one frame per call, reproduce the signal in place.
TEST(ComplexMdct, InverseSideQmfBlocksRoundTrip) {
  struct Chain {
    const char* name;
    void (complex_mdct::*analysis)();
    void (complex_mdct::*synthesis)();
    int sourceFrame;  // synthRing entry of frame a
    bool toRecon;     // written to reconRing[1], [2] instead of the source
  };
  const Chain chains[] = {
      {"decompensation", &complex_mdct::RevQmfAnalBlock, &complex_mdct::RevQmfSyntBlock, 0, false},
      {"compensation", &complex_mdct::ComQmfAnalBlock, &complex_mdct::ComQmfSyntBlock, 4, true},
  };
  const Stream s = MakeStream(12, 900u);
  for (const Chain& c : chains) {
    auto m = Prepared();
    for (int t = 0; t < 12; ++t) {
      float* first = m->synthRing[0];
      for (int k = 0; k < 6; ++k) m->synthRing[k] = m->synthRing[k + 1];
      m->synthRing[6] = first;
      std::memcpy(m->synthRing[6], s.chan[t].data(), sizeof(float) * kFrame);
      float* firstRecon = m->reconRing[0];
      m->reconRing[0] = m->reconRing[1];
      m->reconRing[1] = m->reconRing[2];
      m->reconRing[2] = firstRecon;
      std::memset(m->reconRing[2], 0, sizeof(float) * kFrame);

      (m.get()->*c.analysis)();
      (m.get()->*c.synthesis)();
      const int framesA = t - 6 + c.sourceFrame;  // stream frame of frame a
      if (framesA < 2) continue;                  // histories still filling
      const float* a = c.toRecon ? m->reconRing[1] : m->synthRing[c.sourceFrame];
      const float* b = c.toRecon ? m->reconRing[2] : m->synthRing[c.sourceFrame + 1];
      EXPECT_LT(RelativeDiff(a, s.chan[framesA].data(), 192, kFrame), 1e-5) << c.name << " " << t;
      EXPECT_LT(RelativeDiff(b, s.chan[framesA + 1].data(), 0, 192), 1e-5) << c.name << " " << t;
      if (c.toRecon) {
        EXPECT_EQ(b[192], 0.0f) << "the synthesis ends at sample 191 of frame b";
      } else {
        EXPECT_TRUE(Same(b, s.chan[framesA + 1].data(), 192, kFrame)) << c.name << " " << t;
      }
    }
  }
}

}  // namespace
}  // namespace kest
