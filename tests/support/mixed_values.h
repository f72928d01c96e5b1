// Random inputs for comparing a fast routine with its plain reference bit for
// bit: values of many scales and both signs, zeros of both signs mixed in.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/random_frames.h"

namespace kest::test {

template <typename T>
T MixedScaleValue(TestRng& rng) {
  const uint32_t r = rng.Next();
  if (r % 29 == 0) return T(0);
  if (r % 31 == 0) return -T(0);
  const T m = static_cast<T>(rng.Next() >> 8) / static_cast<T>(16777216);
  return std::ldexp(m, static_cast<int>(r % 40) - 20) * ((r & 0x100) ? T(-1) : T(1));
}

template <typename T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), sizeof(T) * a.size()) == 0);
}

}  // namespace kest::test
