// Every form of the signal path's inner loops that this CPU runs against the
// plain form, bit for bit: everything the routine writes and what it
// returns, over random inputs (wrapping arithmetic included).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "decoder/dequant.h"
#include "decoder/dsp_kernels.h"
#include "decoder/hit_gain.h"
#include "support/forms.h"

namespace kest {
namespace {

std::vector<int32_t> RandomWords(std::mt19937& rng, size_t n, int bits) {
  std::vector<int32_t> v(n);
  for (auto& x : v) x = static_cast<int32_t>(rng()) >> (32 - bits);
  return v;
}

class DspKernelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    levels_ = test::FormsOfEveryLevel(FillDspKernels);
    std::printf("levels beside the plain one: %zu\n", levels_.size() - 1);
  }
  const char* Name(size_t i) const { return plat::IsaName(levels_[i].isa); }
  std::vector<test::LevelForms<DspKernels>> levels_;
  std::mt19937 rng_{2024};
};

// All stage lengths, owed shifts 0..30, values of every width and random
// twiddles.
TEST_F(DspKernelsTest, FftStage) {
  for (int round = 0; round < 400; ++round) {
    const int h = 256 >> (round % 9);
    const int k = round % 31;
    const auto z = RandomWords(rng_, 1024, 1 + round % 32);
    const auto twiddles = RandomWords(rng_, 512, 32);
    std::vector<int32_t> want = z;
    const int32_t wantPeak = FftStage_c(want.data(), h, k, twiddles.data());
    for (size_t i = 1; i < levels_.size(); ++i) {
      std::vector<int32_t> got = z;
      EXPECT_EQ(levels_[i].forms.fftStage(got.data(), h, k, twiddles.data()), wantPeak) << Name(i);
      ASSERT_EQ(got, want) << Name(i) << " h " << h << " k " << k;
    }
  }
}

// Ten history rows (as the bank's rotated row pointers: any order, one row
// appearing twice) and a random window.
TEST_F(DspKernelsTest, QmfSums) {
  for (int round = 0; round < 300; ++round) {
    const int bits = 1 + round % 32;
    std::vector<std::vector<int32_t>> store(10);
    for (auto& row : store) row = RandomWords(rng_, 64, bits);
    int32_t* rows[10];
    for (int r = 0; r < 10; ++r) rows[r] = store[(r * 7 + round) % 10].data();
    rows[0] = rows[9];
    const auto P = RandomWords(rng_, 320, 32);
    std::vector<int32_t> wantA(64, 0x5A5A), wantS(32, 0x5A5A);
    QmfAnalysisSums_c(rows, P.data(), wantA.data());
    QmfSynthesisSums_c(rows, P.data(), wantS.data());
    for (size_t i = 1; i < levels_.size(); ++i) {
      std::vector<int32_t> gotA(64, 0x5A5A), gotS(32, 0x5A5A);
      levels_[i].forms.qmfAnalysisSums(rows, P.data(), gotA.data());
      levels_[i].forms.qmfSynthesisSums(rows, P.data(), gotS.data());
      ASSERT_EQ(gotA, wantA) << Name(i) << " round " << round;
      ASSERT_EQ(gotS, wantS) << Name(i) << " round " << round;
    }
  }
}

// Twiddles over random spectra and tables, the post-twiddle with every owed
// shift; the overlap-add over random frames and windows.
TEST_F(DspKernelsTest, TwiddlesAndOverlapAdd) {
  for (int round = 0; round < 200; ++round) {
    const int bits = 1 + round % 32;
    const int k = round % 31;
    const auto x = RandomWords(rng_, 1024, bits), cosT = RandomWords(rng_, 512, 32), sinT = RandomWords(rng_, 512, 32);
    const auto prev = RandomWords(rng_, 1024, bits);
    // Any order of the FFT's outputs (the transform's own is the bit
    // reversal) and denormalising shifts on both sides of every edge.
    static constexpr int kShifts[] = {-40, -32, -31, -17, -1, 0, 1, 5, 13, 31, 32, 40};
    const int shift = round % 3 ? kShifts[round % 12] : static_cast<int>(rng_() % 71) - 35;
    std::vector<int32_t> order(512);
    for (auto& o : order) o = static_cast<int32_t>(rng_() % 512);
    int32_t window[4][512];
    for (auto& row : window)
      for (auto& v : row) v = static_cast<int32_t>(rng_());
    std::vector<int32_t> wantPre(1024, 0x5A5A), wantPost(1024, 0x5A5A), wantOla(1024, 0x5A5A);
    PreTwiddle_c(x.data(), cosT.data(), sinT.data(), wantPre.data());
    PostTwiddle_c(x.data(), k, order.data(), cosT.data(), sinT.data(), shift, wantPost.data());
    OverlapAdd_c(x.data(), prev.data(), window, wantOla.data());
    for (size_t i = 1; i < levels_.size(); ++i) {
      std::vector<int32_t> pre(1024, 0x5A5A), post(1024, 0x5A5A), ola(1024, 0x5A5A);
      levels_[i].forms.preTwiddle(x.data(), cosT.data(), sinT.data(), pre.data());
      levels_[i].forms.postTwiddle(x.data(), k, order.data(), cosT.data(), sinT.data(), shift, post.data());
      levels_[i].forms.overlapAdd(x.data(), prev.data(), window, ola.data());
      ASSERT_EQ(pre, wantPre) << Name(i) << " round " << round;
      ASSERT_EQ(post, wantPost) << Name(i) << " round " << round << " shift " << shift;
      ASSERT_EQ(ola, wantOla) << Name(i) << " round " << round;
    }
  }
}

// The QMF bank's DCT-IV pair over samples of every width, up to the full
// 32-bit range where the sums of the terms leave 48 bits.
TEST_F(DspKernelsTest, QmfDctPair) {
  for (int round = 0; round < 400; ++round) {
    const auto x = RandomWords(rng_, 32, 1 + round % 32);
    std::vector<int32_t> wantDct(32, 0x5A5A), wantIdct(32, 0x5A5A);
    QmfDct_c(x.data(), wantDct.data());
    QmfIdct_c(x.data(), wantIdct.data());
    for (size_t i = 1; i < levels_.size(); ++i) {
      std::vector<int32_t> dct(32, 0x5A5A), idct(32, 0x5A5A);
      levels_[i].forms.qmfDct(x.data(), dct.data());
      levels_[i].forms.qmfIdct(x.data(), idct.data());
      ASSERT_EQ(dct, wantDct) << Name(i) << " round " << round;
      ASSERT_EQ(idct, wantIdct) << Name(i) << " round " << round;
    }
  }
}

// Stereo reconstruction and the high-band mix over random frames, steps,
// noise gains, side-word weights and generator words: the lines and the
// generator word they leave behind.
TEST_F(DspKernelsTest, DequantStereoAndHighBandMix) {
  static constexpr int32_t kGains[] = {0, 1, 2, 4, 8};
  for (int round = 0; round < 200; ++round) {
    const int bits = 1 + round % 32;
    std::vector<int32_t> lines = RandomWords(rng_, 2048, bits);
    std::vector<int32_t> mant(2048), expo(2048), gain(1024), env(480);
    for (int i = 0; i < 2048; ++i) {
      mant[i] = static_cast<int32_t>(rng_() >> (1 + rng_() % 31));
      expo[i] = -static_cast<int32_t>(rng_() % 33);
    }
    for (auto& g : gain) g = kGains[rng_() % 5];
    for (auto& e : env) e = static_cast<int32_t>(rng_()) >> (rng_() % 32);
    const int postHit = round % 2;
    const uint32_t seed0 = rng_();
    int32_t A = 0, B = 0;
    HighBandWeights(round % 32, &A, &B);
    if (round % 7 == 0) {  // weights beyond the side words' own
      A = static_cast<int32_t>(rng_());
      B = static_cast<int32_t>(rng_());
    }
    auto run = [&](DequantStereoFn dequant, HighBandMixFn mix, std::vector<int32_t>& out, uint32_t* seed) {
      out = lines;
      *seed = seed0;
      auto* rows = reinterpret_cast<int32_t(*)[1024]>(out.data());
      dequant(rows, reinterpret_cast<const int32_t(*)[1024]>(mant.data()),
              reinterpret_cast<const int32_t(*)[1024]>(expo.data()), gain.data(), postHit, seed);
      mix(rows[0], env.data(), A, B, seed);
      mix(rows[1], env.data(), A, B, seed);
    };
    std::vector<int32_t> want;
    uint32_t wantSeed = 0;
    run(DequantStereo_c, HighBandMix_c, want, &wantSeed);
    for (size_t i = 1; i < levels_.size(); ++i) {
      std::vector<int32_t> got;
      uint32_t gotSeed = 0;
      run(levels_[i].forms.dequantStereo, levels_[i].forms.highBandMix, got, &gotSeed);
      ASSERT_EQ(got, want) << Name(i) << " round " << round;
      ASSERT_EQ(gotSeed, wantSeed) << Name(i) << " round " << round;
    }
  }
}

// Noise gains over lines with every density of non-zero values (counts
// from 0 to the whole window), and the high-band envelope over lines of
// every width, the most negative value included: every word they write.
TEST_F(DspKernelsTest, NoiseGainsAndHighBandEnvelope) {
  for (int round = 0; round < 300; ++round) {
    std::vector<int32_t> lines = RandomWords(rng_, 1024, 1 + round % 32);
    const uint32_t density = rng_() % 9;  // keep about one line in 2^density
    for (auto& v : lines)
      if (density == 8 || (rng_() & ((1u << density) - 1)) != 0) v = 0;
    if (round % 5 == 0) lines[673 + rng_() % 351] = INT32_MIN;
    std::vector<int32_t> wantGain(1024, 0x5A5A), wantEnv(480, 0x5A5A);
    NoiseGains_c(lines.data(), wantGain.data());
    HighBandEnvelope_c(lines.data(), wantEnv.data());
    for (size_t i = 1; i < levels_.size(); ++i) {
      std::vector<int32_t> gain(1024, 0x5A5A), env(480, 0x5A5A);
      levels_[i].forms.noiseGains(lines.data(), gain.data());
      levels_[i].forms.highBandEnvelope(lines.data(), env.data());
      ASSERT_EQ(gain, wantGain) << Name(i) << " round " << round;
      ASSERT_EQ(env, wantEnv) << Name(i) << " round " << round;
    }
  }
}

// The stereo limiter over frames within the knee, with samples at and
// beyond it here and there (up to the ends of the 32-bit range), and beyond
// it everywhere.
TEST_F(DspKernelsTest, LimitStereo) {
  static constexpr int32_t kEdges[] = {32000, -32000, 32001, -32001, 32767, -32768, 270000, INT32_MAX, INT32_MIN};
  for (int round = 0; round < 200; ++round) {
    std::vector<int32_t> left = RandomWords(rng_, 1024, 16), right = RandomWords(rng_, 1024, 16);
    const int spikes = round % 4 == 3 ? 1024 : round % 20;
    for (int k = 0; k < spikes; ++k) {
      auto& v = (rng_() & 1) ? left : right;
      const uint32_t r = rng_();
      v[r % 1024] = r % 3 == 0 ? kEdges[r % 9] : static_cast<int32_t>(rng_()) >> (rng_() % 14);
    }
    std::vector<int16_t> want(2048, 0x5A5A);
    LimitStereo_c(left.data(), right.data(), GetLimiterCurve(), want.data());
    for (size_t i = 1; i < levels_.size(); ++i) {
      std::vector<int16_t> got(2048, 0x5A5A);
      levels_[i].forms.limitStereo(left.data(), right.data(), GetLimiterCurve(), got.data());
      ASSERT_EQ(got, want) << Name(i) << " round " << round;
    }
  }
}

// Plain hit gains over rows of samples of every width (the ends of the
// 32-bit range included, where the shift by 5 wraps), grid values of both
// signs within and beyond the gain table, and ramp weights 0..256: every
// word of the row, the first two bands untouched.
TEST_F(DspKernelsTest, HitPlainRow) {
  static constexpr int32_t kGridEdges[] = {0, 1, -1, 910, 911, 912, -912, 5000, INT32_MAX, INT32_MIN};
  static constexpr int32_t kSampleEdges[] = {INT32_MIN, INT32_MAX, -1, 1, 0x04000000, -0x04000001};
  const int32_t* gains = HitGainTable();
  int divided = 0, multiplied = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<int32_t> x = RandomWords(rng_, 32, 1 + round % 32);
    std::vector<int32_t> grid(32);
    for (auto& g : grid) {
      const uint32_t r = rng_();
      g = r % 8 == 0 ? kGridEdges[(r >> 3) % 10] : static_cast<int32_t>(rng_() % 2401) - 1200;
      (g > 0 ? divided : multiplied)++;
    }
    for (int k = 0; k < round % 4; ++k) x[rng_() % 32] = kSampleEdges[rng_() % 6];
    const int32_t w = round % 10 == 0 ? 256 * (round / 10 % 2) : static_cast<int32_t>(rng_() % 257);
    std::vector<int32_t> want = x;
    HitPlainRow_c(want.data(), grid.data(), w, gains);
    for (size_t i = 1; i < levels_.size(); ++i) {
      std::vector<int32_t> got = x;
      levels_[i].forms.hitPlainRow(got.data(), grid.data(), w, gains);
      ASSERT_EQ(got, want) << Name(i) << " round " << round << " w " << w;
    }
  }
  EXPECT_GT(divided, 10000);
  EXPECT_GT(multiplied, 10000);
}

// The forms in use are those of the level the processor and the processor
// mask allow.
TEST_F(DspKernelsTest, ChosenFormsAreTheUsableLevels) {
  ASSERT_LE(static_cast<size_t>(plat::UsableIsa()), levels_.size() - 1);
  EXPECT_TRUE(test::SameForms(Kernels(), levels_[static_cast<size_t>(plat::UsableIsa())].forms));
}

}  // namespace
}  // namespace kest
