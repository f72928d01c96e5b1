// The library's SIMD routines against their plain references, bit for bit,
// on random inputs: every value they leave in the buffer they work on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/dsp_forms.h"
#include "dsp/fft.h"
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

}  // namespace
