/*
 * Builds a tangent-curve lookup table once and uses it to bend sample magnitudes above the knee
 * into the 16-bit range; SoftLimit takes the table and its length as LimiterTable and
 * LimiterLength give them.
 */
#include "decoder/limiter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "decoder/wrap_int.h"

namespace kest {

namespace {

struct Limiter {
  int32_t table[kLimiterCapacity];
  int32_t length;
  Limiter() {
    const double k = 1536.0 / std::numbers::pi;
    int32_t n = 0;
    for (int s = 0; s < 768; ++s) {
      // The cap keeps the value finite as s / K nears pi / 2.
      const double v = std::min(k * std::tan(s / k), 2147483000.0);
      while (n <= v && n < kLimiterCapacity) table[n++] = s;
    }
    length = n;
    std::fill(table + n, table + kLimiterCapacity, 0);
  }
};

const Limiter& Get() {
  static const Limiter limiter;
  return limiter;
}

}  // namespace

const int32_t* LimiterTable() { return Get().table; }
int32_t LimiterLength() { return Get().length; }

int16_t SoftLimit(int32_t x, const int32_t* table, int32_t length) {
  uint32_t a = Magnitude(x);
  if (a > static_cast<uint32_t>(kLimiterKnee)) {
    const uint32_t e = a - kLimiterKnee;
    // Example: x = 32010 gives an excess of 10 and the result 32000 + table[10]; an excess past
    // the table gives 32767.
    a = e < static_cast<uint32_t>(length) ? kLimiterKnee + static_cast<uint32_t>(table[e]) : 32767u;
  }
  const int32_t s = static_cast<int32_t>(a);
  return static_cast<int16_t>(x < 0 ? -s : s);
}

}  // namespace kest
