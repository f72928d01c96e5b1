// Deterministic test signals of the signal-processing tests.
#pragma once

#include <cstdint>
#include <vector>

namespace kest::test {

// White noise in -amplitude..amplitude from a 32-bit congruential generator.
inline std::vector<float> WhiteNoise(size_t count, uint32_t seed, float amplitude = 1.0f) {
  std::vector<float> v(count);
  uint32_t x = seed;
  for (float& s : v) {
    x = x * 1664525u + 1013904223u;
    s = amplitude * (static_cast<float>(static_cast<int32_t>(x)) / 2147483648.0f);
  }
  return v;
}

}  // namespace kest::test
