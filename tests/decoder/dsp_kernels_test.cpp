// Every form of the signal path's inner loops that this CPU runs against the
// plain form, bit for bit: everything the routine writes and what it
// returns, over random inputs (wrapping arithmetic included).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "decoder/dsp_kernels.h"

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
    count_ = DspKernelSets(sets_);
    std::printf("forms beside the plain one: %d\n", count_ - 1);
  }
  const DspKernels* sets_[4];
  int count_ = 0;
  std::mt19937 rng_{2024};
};

// All stage lengths, owed shifts 0..30, values of every width and random
// twiddle rows.
TEST_F(DspKernelsTest, FftStage) {
  for (int round = 0; round < 400; ++round) {
    const int h = 256 >> (round % 9);
    const int k = round % 31;
    const auto z = RandomWords(rng_, 1024, 1 + round % 32);
    const auto cosRow = RandomWords(rng_, 256, 32), sinRow = RandomWords(rng_, 256, 32);
    std::vector<int32_t> want = z;
    const int32_t wantPeak = FftStage_c(want.data(), h, k, cosRow.data(), sinRow.data());
    for (int i = 1; i < count_; ++i) {
      std::vector<int32_t> got = z;
      EXPECT_EQ(sets_[i]->fftStage(got.data(), h, k, cosRow.data(), sinRow.data()), wantPeak) << sets_[i]->name;
      ASSERT_EQ(got, want) << sets_[i]->name << " h " << h << " k " << k;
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
    for (int i = 1; i < count_; ++i) {
      std::vector<int32_t> gotA(64, 0x5A5A), gotS(32, 0x5A5A);
      sets_[i]->qmfAnalysisSums(rows, P.data(), gotA.data());
      sets_[i]->qmfSynthesisSums(rows, P.data(), gotS.data());
      ASSERT_EQ(gotA, wantA) << sets_[i]->name << " round " << round;
      ASSERT_EQ(gotS, wantS) << sets_[i]->name << " round " << round;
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
    int32_t window[4][512];
    for (auto& row : window)
      for (auto& v : row) v = static_cast<int32_t>(rng_());
    std::vector<int32_t> wantPre(1024, 0x5A5A), wantPost(1024, 0x5A5A), wantOla(1024, 0x5A5A);
    PreTwiddle_c(x.data(), cosT.data(), sinT.data(), wantPre.data());
    PostTwiddle_c(x.data(), k, cosT.data(), sinT.data(), wantPost.data());
    OverlapAdd_c(x.data(), prev.data(), window, wantOla.data());
    for (int i = 1; i < count_; ++i) {
      std::vector<int32_t> pre(1024, 0x5A5A), post(1024, 0x5A5A), ola(1024, 0x5A5A);
      sets_[i]->preTwiddle(x.data(), cosT.data(), sinT.data(), pre.data());
      sets_[i]->postTwiddle(x.data(), k, cosT.data(), sinT.data(), post.data());
      sets_[i]->overlapAdd(x.data(), prev.data(), window, ola.data());
      ASSERT_EQ(pre, wantPre) << sets_[i]->name << " round " << round;
      ASSERT_EQ(post, wantPost) << sets_[i]->name << " round " << round;
      ASSERT_EQ(ola, wantOla) << sets_[i]->name << " round " << round;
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
    for (int i = 1; i < count_; ++i) {
      std::vector<int32_t> dct(32, 0x5A5A), idct(32, 0x5A5A);
      sets_[i]->qmfDct(x.data(), dct.data());
      sets_[i]->qmfIdct(x.data(), idct.data());
      ASSERT_EQ(dct, wantDct) << sets_[i]->name << " round " << round;
      ASSERT_EQ(idct, wantIdct) << sets_[i]->name << " round " << round;
    }
  }
}

// The form in use is the last (widest) of those the CPU runs.
TEST_F(DspKernelsTest, ChosenFormIsTheWidest) { EXPECT_EQ(&Kernels(), sets_[count_ - 1]); }

}  // namespace
}  // namespace kest
