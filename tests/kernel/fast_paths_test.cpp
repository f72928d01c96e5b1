// The kernel's SIMD line quantiser against its plain reference, bit for bit,
// on random lines and steps, with the edge cases the plain rule defines:
// zero steps (infinite or undefined quotients), values beyond the coder's
// range, zeros of both signs, halves and values just below them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernel/kernel_forms.h"
#include "kernel/kernel_state.h"
#include "support/forms.h"
#include "support/mixed_values.h"

namespace {

using kest::kernel::LineSteps;
using kest::test::MixedScaleValue;
using kest::test::SameBits;
using kest::test::TestRng;

struct Lines {
  std::vector<float> s[2];
  std::vector<int32_t> mant[2], exp[2];
};

Lines RandomLines(TestRng& rng, int n) {
  Lines l;
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < n; ++i) {
      const uint32_t r = rng.Below(40);
      float v = MixedScaleValue<float>(rng) * 1000.0f;
      if (r == 0) v = std::numeric_limits<float>::infinity();
      if (r == 1) v = std::numeric_limits<float>::quiet_NaN();
      if (r == 2) v = 3e30f;                      // far beyond the coder's range
      l.s[c].push_back(v);
      l.mant[c].push_back(r == 3 ? 0 : static_cast<int32_t>(rng.Next() >> 1));  // 0: a zero step
      l.exp[c].push_back(r == 4 ? -40 : r == 5 ? 3 : rng.Range(-32, 0));  // and shifts out of range
    }
  }
  return l;
}

TEST(QuantiseLinesFastPath, EveryVersionGivesTheSameBits) {
  TestRng rng(31);
  for (int n : {704, 701, 3, 0}) {
    for (int trial = 0; trial < 20; ++trial) {
      for (bool stereo : {false, true}) {
        SCOPED_TRACE(testing::Message() << "n " << n << " trial " << trial << (stereo ? " stereo" : " mono"));
        Lines l = RandomLines(rng, n);
        if (trial == 0) {
          // Halves and near-halves: with a step of 2^32 (mant 1, exp 0) the
          // quotient of one channel is the line itself, of two s/4 each.
          static const float kNearHalves[] = {0.5f,       -0.5f,       2.5f,          -2.5f,      0.49999997f,
                                              -0.49999997f, 1.4999999f, 8388609.0f, -8388609.0f, 33554435.0f};
          for (int i = 0; i < n; ++i) {
            l.s[0][i] = kNearHalves[i % 10] * (stereo ? 4.0f : 1.0f);
            l.s[1][i] = (i % 2) ? 0.0f : -0.0f;
            l.mant[0][i] = l.mant[1][i] = 1;
            l.exp[0][i] = l.exp[1][i] = 0;
          }
        }
        const LineSteps st0{l.mant[0].data(), l.exp[0].data()}, st1{l.mant[1].data(), l.exp[1].data()};
        const float* s1 = stereo ? l.s[1].data() : nullptr;
        std::vector<int32_t> plain[2] = {std::vector<int32_t>(n, 7), std::vector<int32_t>(n, 7)};
        kest::kernel::QuantiseLines_c(l.s[0].data(), s1, st0, st1, n, plain[0].data(), plain[1].data());
        for (const auto& level : kest::test::FormsOfEveryLevel(kest::kernel::FillKernelForms)) {
          std::vector<int32_t> fast[2] = {std::vector<int32_t>(n, 9), std::vector<int32_t>(n, 9)};
          level.forms.quantiseLines(l.s[0].data(), s1, st0, st1, n, fast[0].data(), fast[1].data());
          EXPECT_TRUE(SameBits(fast[0], plain[0])) << plat::IsaName(level.isa);
          EXPECT_TRUE(SameBits(fast[1], plain[1])) << plat::IsaName(level.isa);
        }
      }
    }
  }
}

}  // namespace
