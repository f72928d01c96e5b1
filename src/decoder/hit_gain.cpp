/*
 * Builds the gain table once, on first use, and maps a grid value to a table index by its
 * magnitude, clamped to the last entry.
 */
#include "decoder/hit_gain.h"

#include <cmath>

#include "decoder/wrap_int.h"

namespace kest {

namespace {

struct GainTable {
  int32_t v[kHitGainEntries];
  GainTable() {
    for (int i = 0; i < kHitGainLevels; ++i)
      v[i] = static_cast<int32_t>(std::floor(32.0 * std::pow(10.0, i / 200.0) + 0.5));
    for (int i = kHitGainLevels; i < kHitGainEntries; ++i) v[i] = v[kHitGainLevels - 1];
  }
};

}  // namespace

const int32_t (&HitGainTable())[kHitGainEntries] {
  static const GainTable table;
  return table.v;
}

int HitGainIndex(int32_t g) {
  const uint32_t a = Magnitude(g);
  // For example G = -1000 gives 1000, at least 912, so index 911.
  return a >= kHitGainEntries ? kHitGainEntries - 1 : static_cast<int>(a);
}

}  // namespace kest
