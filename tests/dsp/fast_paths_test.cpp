// The library's routines that have faster forms: the plain forms against
// the transforms they are steps of, and the entry points against the plain
// forms (they use the form chosen in dsp_forms.h). Every form against the
// plain one, bit for bit, with the banks' and the detector's state:
// tests/checkasm.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/fft.h"
#include "support/mixed_values.h"

namespace {

using kest::complex_t;

using kest::test::SameBits;
using kest::test::TestRng;

TEST(FftButterfliesPlainForm, AreTheTransformBeforeItsReorderingAndScale) {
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

// simp_furie (the chosen form) against the plain routine, whole transforms
// in both directions and every order up to the largest table one, with
// orders beyond it and below the SIMD one's smallest that go to the plain
// routine.
TEST(SimpFurieFastPath, TheChosenFormGivesThePlainBits) {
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
    }
  }
}

}  // namespace
