// Gain levels of the hit correction: level i (steps of 0.1 dB) as a Q5
// factor (32 = unity).
#pragma once

#include <cmath>
#include <cstdint>

#include "decoder/bitstream/wrap_int.h"

namespace kest {

constexpr int kHitGainEntries = 912;
constexpr int kHitGainLevels = 905;  // levels 0..904; the tail repeats 904

namespace detail {
struct HitGains {
  int32_t v[kHitGainEntries];
  HitGains() {
    for (int i = 0; i < kHitGainLevels; ++i)
      v[i] = static_cast<int32_t>(std::floor(32.0 * std::pow(10.0, i / 200.0) + 0.5));
    for (int i = kHitGainLevels; i < kHitGainEntries; ++i) v[i] = v[kHitGainLevels - 1];
  }
};
}  // namespace detail

// Entry i = nearest integer to 32 x 10^(i / 200) (halves up) for i = 0..904,
// entries 905..911 repeat entry 904. Built once, at first use, read-only;
// inline, as the correction reads it for every sub-band sample.
inline const int32_t (&HitGainTable())[kHitGainEntries] {
  static const detail::HitGains table;
  return table.v;
}

// Table index of a grid value G: |G|, limited to the table.
inline int HitGainIndex(int32_t g) {
  const uint32_t a = Magnitude(g);
  return a >= kHitGainEntries ? kHitGainEntries - 1 : static_cast<int>(a);
}

}  // namespace kest
