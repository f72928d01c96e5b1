// The library's SIMD routines against their plain references, bit for bit,
// on random inputs: every value they leave in the buffer they work on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "dsp/dsp_forms.h"
#include "dsp/fft.h"
#include "dsp/kbf32.h"
#include "dsp/mdct_steps.h"
#include "dsp/psy_short.h"
#include "dsp/qmf.h"
#include "support/forms.h"
#include "support/mixed_values.h"

namespace {

using kest::complex_t;

using kest::test::SameBits;
using kest::test::TestRng;

TEST(FftButterfliesFastPath, EveryVersionGivesTheSameBits) {
  TestRng rng(5);
  for (int dir : {0, 1}) {
    const float* table = dir != 0 ? kest::fft_forw_table() : kest::fft_backw_table();
    for (int n = 1; n <= kest::kFftMaxOrder; ++n) {
      SCOPED_TRACE(testing::Message() << "n " << n << " dir " << dir);
      std::vector<complex_t> in(size_t{1} << n);
      for (complex_t& v : in) v = complex_t(kest::test::MixedScaleValue<float>(rng), kest::test::MixedScaleValue<float>(rng));
      std::vector<complex_t> plain = in;
      kest::FftButterflies_c(plain.data(), n, dir, kest::FftTableBlock(table, n < 2 ? 2 : n));
      EXPECT_FALSE(SameBits(plain, in));  // the butterflies ran
      for (const auto& level : kest::test::FormsOfEveryLevel(kest::FillDspForms)) {
        std::vector<complex_t> fast = in;
        level.forms.fftButterflies(fast.data(), n, dir, kest::FftTableBlock(table, n < 2 ? 2 : n));
        EXPECT_TRUE(SameBits(fast, plain)) << plat::IsaName(level.isa);
      }
      // The whole transform is the plain butterflies, the reordering and the
      // exact 1/N of the inverse.
      std::vector<complex_t> whole = in;
      kest::fftsse_ex(whole.data(), n, dir, kest::FftTableBlock(table, n < 2 ? 2 : n));
      for (size_t i = 0; i < plain.size(); ++i) {
        size_t r = 0;
        for (int b = 0; b < n; ++b) r |= ((i >> b) & 1u) << (n - 1 - b);
        complex_t want = plain[r];
        if (dir == 0) want = want * (1.0f / static_cast<float>(plain.size()));
        ASSERT_EQ(std::memcmp(&whole[i], &want, sizeof want), 0) << "index " << i;
      }
    }
  }
}

// simp_furie's versions against the plain routine, whole transforms in both
// directions and every order up to the largest table one, with orders beyond
// it and below the SIMD one's smallest that go to the plain routine.
TEST(SimpFurieFastPath, EveryVersionGivesTheSameBits) {
  TestRng rng(17);
  for (int dir : {0, 1, -3}) {
    for (int n = 1; n <= kest::kFftMaxOrder + 1; ++n) {
      SCOPED_TRACE(testing::Message() << "n " << n << " dir " << dir);
      std::vector<complex_t> in(size_t{1} << n);
      for (complex_t& v : in) v = complex_t(kest::test::MixedScaleValue<float>(rng), kest::test::MixedScaleValue<float>(rng));
      std::vector<complex_t> plain = in;
      kest::simp_furie_c(plain.data(), n, dir);
      EXPECT_FALSE(SameBits(plain, in));  // the transform ran
      std::vector<complex_t> chosen = in;
      kest::simp_furie(chosen.data(), n, dir);
      EXPECT_TRUE(SameBits(chosen, plain));
      for (const auto& level : kest::test::FormsOfEveryLevel(kest::FillDspForms)) {
        std::vector<complex_t> fast = in;
        level.forms.simpFurie(fast.data(), n, dir);
        EXPECT_TRUE(SameBits(fast, plain)) << plat::IsaName(level.isa);
      }
    }
  }
}

// The KBF32 analysis step: every version against the plain one over a run
// of steps from a random history, comparing the outputs and the history each
// step leaves, on random samples with zeros of both signs and on silence.
TEST(KbfAnalysisFastPath, EveryVersionGivesTheSameBits) {
  TestRng rng(41);
  for (const auto& level : kest::test::FormsOfEveryLevel(kest::FillDspForms)) {
    SCOPED_TRACE(plat::IsaName(level.isa));
    const auto fn = level.forms.kbfAnalysis;
    std::vector<float> plainHistory(320), fastHistory;
    for (float& v : plainHistory) v = kest::test::MixedScaleValue<float>(rng);
    fastHistory = plainHistory;
    for (int step = 0; step < 40; ++step) {
      SCOPED_TRACE(step);
      std::vector<float> in(32, 0.0f);
      if (step < 30) {
        for (float& v : in) v = kest::test::MixedScaleValue<float>(rng);
      }
      std::vector<complex_t> plainOut(32), fastOut(32, complex_t(7.0f, 7.0f));
      kest::KbfAnalysis_c(plainHistory.data(), plainOut.data(), in.data());
      fn(fastHistory.data(), fastOut.data(), in.data());
      ASSERT_TRUE(SameBits(fastOut, plainOut));
      ASSERT_TRUE(SameBits(fastHistory, plainHistory));
    }
  }
}

// The real QMF bank's analysis and synthesis steps: every version against
// the plain one over a run of steps from random histories whose row tables
// have been turned, comparing the outputs and everything the steps leave in
// the bank (both histories, the row tables, the fields work, in and out),
// on random values with zeros of both signs, then on silence.
TEST(QmfStepsFastPath, EveryVersionGivesTheSameBits) {
  using kest::DspFloatDctQMF;
  // The whole state of a bank, with the row tables as row numbers.
  const auto state = [](const DspFloatDctQMF& q) {
    std::vector<float> s(&q.hist32[0][0], &q.hist32[0][0] + 320);
    s.insert(s.end(), &q.hist64[0][0], &q.hist64[0][0] + 640);
    s.insert(s.end(), q.work, q.work + 64);
    s.insert(s.end(), q.out, q.out + 32);
    s.insert(s.end(), q.in, q.in + 32);
    for (int r = 0; r < 10; ++r) {
      s.push_back(static_cast<float>((q.ptr32[r] - &q.hist32[0][0]) / 32));
      s.push_back(static_cast<float>((q.ptr64[r] - &q.hist64[0][0]) / 64));
    }
    return s;
  };
  for (const auto& level : kest::test::FormsOfEveryLevel(kest::FillDspForms)) {
    SCOPED_TRACE(plat::IsaName(level.isa));
    TestRng rng(53);
    auto plain = std::make_unique<DspFloatDctQMF>();
    auto fast = std::make_unique<DspFloatDctQMF>();
    for (auto& row : plain->hist32)
      for (float& v : row) v = kest::test::MixedScaleValue<float>(rng);
    for (auto& row : plain->hist64)
      for (float& v : row) v = kest::test::MixedScaleValue<float>(rng);
    for (int turn = 0; turn < 3; ++turn) {
      DspFloatDctQMF::RotateBuf(plain->ptr32);
      DspFloatDctQMF::RotateBuf(plain->ptr64);
    }
    std::memcpy(fast->hist32, plain->hist32, sizeof plain->hist32);
    std::memcpy(fast->hist64, plain->hist64, sizeof plain->hist64);
    for (int r = 0; r < 10; ++r) {
      fast->ptr32[r] = fast->hist32[0] + (plain->ptr32[r] - plain->hist32[0]);
      fast->ptr64[r] = fast->hist64[0] + (plain->ptr64[r] - plain->hist64[0]);
    }
    ASSERT_TRUE(SameBits(state(*fast), state(*plain)));
    for (int step = 0; step < 40; ++step) {
      SCOPED_TRACE(step);
      std::vector<float> in(32, 0.0f), sub(32, 0.0f);
      if (step < 30) {
        for (float& v : in) v = kest::test::MixedScaleValue<float>(rng);
        for (float& v : sub) v = kest::test::MixedScaleValue<float>(rng);
      }
      std::vector<float> plainOut(32), fastOut(32, 7.0f);
      kest::QmfAnalysis_c(*plain, plainOut.data(), in.data());
      level.forms.qmfAnalysis(*fast, fastOut.data(), in.data());
      ASSERT_TRUE(SameBits(fastOut, plainOut));
      ASSERT_TRUE(SameBits(state(*fast), state(*plain)));
      std::fill(fastOut.begin(), fastOut.end(), 7.0f);
      kest::QmfSynthesis_c(*plain, sub.data(), plainOut.data());
      level.forms.qmfSynthesis(*fast, sub.data(), fastOut.data());
      ASSERT_TRUE(SameBits(fastOut, plainOut));
      ASSERT_TRUE(SameBits(state(*fast), state(*plain)));
    }
  }
}

// psy_short's stereo step: every version against the plain one over more
// steps than the history holds (so the block move runs), on quiet input with
// bursts in either channel, a few overflowing energies among them; the
// results of every step and the whole state are compared.
TEST(PsyShortFastPath, EveryVersionGivesTheSameBits) {
  for (const auto& level : kest::test::FormsOfEveryLevel(kest::FillDspForms)) {
    SCOPED_TRACE(plat::IsaName(level.isa));
    const auto fn = level.forms.psyShortStereo;
    TestRng rng(43);
    auto plain = std::make_unique<kest::psy_short>();
    auto fast = std::make_unique<kest::psy_short>();
    int flagged = 0;
    float levelA[32], levelB[32];
    std::fill(levelA, levelA + 32, 1.0f);
    std::fill(levelB, levelB + 32, 1.0f);
    for (int step = 0; step < 6000; ++step) {
      SCOPED_TRACE(step);
      // Each band holds a level between 1 and 300 for five steps, then takes
      // a new one: the windows see every ratio to their background, near
      // every threshold. Now and then values of every scale.
      if (step % 5 == 0) {
        const auto level = [&rng] { return std::exp(static_cast<float>(rng.Next() % 10000) / 10000.0f * 5.7f); };
        for (int k = 0; k < 32; ++k) {
          levelA[k] = level();
          levelB[k] = level();
        }
      }
      const bool mixed = step % 61 == 5;
      complex_t a[32], b[32];
      for (int k = 0; k < 32; ++k) {
        a[k] = mixed ? complex_t(kest::test::MixedScaleValue<float>(rng), 0.0f) : complex_t(std::sqrt(levelA[k]), 0.0f);
        b[k] = mixed ? complex_t(0.0f, kest::test::MixedScaleValue<float>(rng)) : complex_t(0.0f, std::sqrt(levelB[k]));
      }
      if (step % 101 == 7) a[9] = complex_t(3e30f, 0.0f);
      const int32_t want = kest::PsyShortStereo_c(*plain, a, b);
      ASSERT_EQ(fn(*fast, a, b), want);
      ASSERT_EQ(fast->resultA, plain->resultA);
      ASSERT_EQ(fast->resultB, plain->resultB);
      ASSERT_EQ(fast->size, plain->size);
      flagged += plain->resultA + plain->resultB + want;
    }
    EXPECT_EQ(std::memcmp(fast.get(), plain.get(), sizeof(kest::psy_short)), 0);
    EXPECT_GT(flagged, 0);  // the bursts were seen
  }
}

// complex_mdct's folds, twiddles and overlap-add: every version against the
// plain one on random values (zeros of both signs among them), comparing
// every float of every buffer it writes or updates.
TEST(MdctStepsFastPath, EveryVersionGivesTheSameBits) {
  TestRng rng(47);
  const auto randomFloats = [&rng](size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = kest::test::MixedScaleValue<float>(rng);
    return v;
  };
  const auto randomComplex = [&rng](size_t n) {
    std::vector<complex_t> v(n);
    for (complex_t& x : v) x = complex_t(kest::test::MixedScaleValue<float>(rng), kest::test::MixedScaleValue<float>(rng));
    return v;
  };
  kest::DspForms plain;
  kest::FillDspForms(plain, plat::Isa::kC);
  for (const auto& level : kest::test::FormsOfEveryLevel(kest::FillDspForms)) {
    SCOPED_TRACE(plat::IsaName(level.isa));
    const kest::DspForms& fast = level.forms;
    for (int trial = 0; trial < 4; ++trial) {
      SCOPED_TRACE(trial);
      const std::vector<float> C = randomFloats(2048), S = randomFloats(2048), samples = randomFloats(2048);
      const std::vector<complex_t> values = randomComplex(512);
      {
        std::vector<complex_t> want(512), got(512, complex_t(9.0f, 9.0f));
        plain.mdctFold(samples.data(), C.data(), S.data(), want.data());
        fast.mdctFold(samples.data(), C.data(), S.data(), got.data());
        EXPECT_TRUE(SameBits(got, want)) << "fold";
        plain.imdctFold(samples.data(), C.data(), S.data(), want.data());
        fast.imdctFold(samples.data(), C.data(), S.data(), got.data());
        EXPECT_TRUE(SameBits(got, want)) << "inverse fold";
      }
      {
        std::vector<float> want(1024), got(1024, 9.0f);
        plain.mdctUnfold(values.data(), C.data(), S.data(), want.data());
        fast.mdctUnfold(values.data(), C.data(), S.data(), got.data());
        EXPECT_TRUE(SameBits(got, want)) << "unfold";
        plain.imdctUnfold(values.data(), C.data(), S.data(), want.data());
        fast.imdctUnfold(values.data(), C.data(), S.data(), got.data());
        EXPECT_TRUE(SameBits(got, want)) << "inverse unfold";
      }
      {
        const std::vector<float> imdct = randomFloats(1024), W = randomFloats(2048);
        std::vector<float> rings = randomFloats(3 * 1024);
        std::vector<float> fastRings = rings;
        plain.imdctOverlap(imdct.data(), W.data(), rings.data(), rings.data() + 1024, rings.data() + 2048);
        fast.imdctOverlap(imdct.data(), W.data(), fastRings.data(), fastRings.data() + 1024, fastRings.data() + 2048);
        EXPECT_TRUE(SameBits(fastRings, rings)) << "overlap";
      }
    }
  }
}

}  // namespace
