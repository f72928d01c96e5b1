// Rounding of band indices and the band index rule with their worked values.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <cstring>
#include <algorithm>

#include "analysis/quant_tables.h"

namespace {

TEST(RoundHalfAway, Table) {
  struct Case {
    double y;
    int32_t expected;
  };
  const Case cases[] = {
      {0.0, 0},          {2.5, 3},           {-2.5, -3},         {2.4999, 2},         {-2.4999, -2},
      {0.5, 1},          {-0.5, -1},         {0.49999997f, 0},   {-0.49999997f, 0},   {7.0, 7},
      {-7.0, -7},        {1e10, INT32_MAX},  {-1e10, INT32_MIN}, {2147483646.6, INT32_MAX},
      {2147483646.4, 2147483646},            {-2147483646.6, -2147483647},  {-2147483647.6, INT32_MIN},
      {-2147483647.4, -2147483647},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), INT32_MAX},
      {-std::numeric_limits<double>::infinity(), INT32_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(kest::RoundHalfAway(c.y), c.expected) << c.y;
}

TEST(ScaleByPowerOfTwo, SameAsLdexp) {
  // Mantissas as the step tables hold them (up to 31 bits, so rounded to
  // float), zeros of both signs, and exponents from far below to above the
  // normal range, including results that are subnormal, zero or infinite.
  uint32_t x = 3;
  for (int e = -170; e <= 140; ++e) {
    for (int k = 0; k < 200; ++k) {
      x = x * 1664525u + 1013904223u;
      const float m = k == 0 ? 0.0f : k == 1 ? -0.0f : static_cast<float>(static_cast<int32_t>(x) >> (x % 31));
      const float want = std::ldexp(m, e);
      const float got = kest::ScaleByPowerOfTwo(m, e);
      ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0) << m << " " << e;
    }
  }
}

// The line quantisers round with the addition in single precision.
TEST(RoundHalfAwayFloat, Table) {
  struct Case {
    float y;
    int32_t expected;
  };
  const Case cases[] = {
      {0.0f, 0},          {2.5f, 3},          {-2.5f, -3},        {2.4999f, 2},       {-2.4999f, -2},
      {0.5f, 1},          {-0.5f, -1},        {7.0f, 7},          {-7.0f, -7},
      // 0.49999997 + 0.5 rounds to 1 in float (0 in double).
      {0.49999997f, 1},   {-0.49999997f, -1},
      // From 2^23 on, y + 0.5 is a tie that goes to the even neighbour.
      {8388609.0f, 8388610},  {-8388609.0f, -8388610}, {8388608.0f, 8388608},
      {2147483520.0f, 2147483520}, {-2147483648.0f, INT32_MIN},
      {1e10f, INT32_MAX},  {-1e10f, INT32_MIN},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), INT32_MAX},
      {-std::numeric_limits<float>::infinity(), INT32_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(kest::RoundHalfAwayFloat(c.y), c.expected) << c.y;
}

TEST(BandQuantIndex, Table) {
  struct Case {
    float x;
    int band;
    int32_t expected;
  };
  const Case cases[] = {
      {0.0f, 0, 7},     // log2 5 / 0.35 = 6.63
      {0.0f, 5, 12},    // log2 5 / 0.2 = 11.6
      {0.0f, 23, 7},
      {-100.0f, 3, 9},  // floor of 5: log2 5 / 0.27 = 8.6
      {11.0f, 0, 11},   // 4 / 0.35 = 11.43
      {27.0f, 5, 25},   // 5 / 0.2
      {1019.0f, 15, 50},  // 10 / 0.2
      {59.0f, 18, 26},  // 6 / 0.235 = 25.53
  };
  for (const Case& c : cases) EXPECT_EQ(kest::BandQuantIndex(c.x, c.band), c.expected) << c.x << " " << c.band;
}

}  // namespace
