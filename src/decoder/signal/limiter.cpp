#include "decoder/signal/limiter.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "decoder/bitstream/wrap_int.h"


namespace kest {

namespace {

struct Curve : LimiterCurve {
  Curve() {
    const double k = 1536.0 / std::numbers::pi;
    for (int s = 0; s < kLimiterSteps; ++s) {
      const double v = std::min(k * std::tan(s / k), 2147483000.0);
      reach[s] = static_cast<int32_t>(std::floor(v));
    }
    // A table filled while n <= v and n < capacity ends at the last step's
    // reach + 1, or at the capacity.
    length = std::min<int32_t>(reach[kLimiterSteps - 1] + 1, kLimiterCapacity);
  }
};

// The first step whose reach is at least d (d < length).
inline int32_t StepOf(const LimiterCurve& c, uint32_t d) {
  return static_cast<int32_t>(std::lower_bound(c.reach, c.reach + kLimiterSteps, static_cast<int32_t>(d)) -
                              c.reach);
}

struct Table {
  std::unique_ptr<int32_t[]> t{new int32_t[kLimiterCapacity]()};
  Table() {
    const LimiterCurve& c = GetLimiterCurve();
    for (int32_t d = 0; d < c.length; ++d) t[d] = StepOf(c, static_cast<uint32_t>(d));
  }
};

}  // namespace

const LimiterCurve& GetLimiterCurve() {
  static const Curve curve;
  return curve;
}

const int32_t* LimiterTable() {
  static const Table table;
  return table.t.get();
}
int32_t LimiterLength() { return GetLimiterCurve().length; }

int16_t SoftLimitBeyondKnee(int32_t x, const LimiterCurve& curve) {
  uint32_t a = Magnitude(x);
  if (a > static_cast<uint32_t>(kLimiterKnee)) {
    const uint32_t e = a - kLimiterKnee;
    a = e < static_cast<uint32_t>(curve.length) ? kLimiterKnee + static_cast<uint32_t>(StepOf(curve, e)) : 32767u;
  }
  const int32_t s = static_cast<int32_t>(a);
  return static_cast<int16_t>(x < 0 ? -s : s);
}

}  // namespace kest
