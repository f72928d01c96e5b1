// Soft limiter of the decoder's output: magnitudes above 32000 are bent
// along a tangent curve towards 32767.
#pragma once

#include <cstdint>

namespace kest {

constexpr int kLimiterCapacity = 239720;
constexpr int32_t kLimiterKnee = 32000;
constexpr int kLimiterSteps = 768;

// The curve as its 768 steps: excess d above the knee maps to the smallest
// s with K tan(s / K) >= d, K = 1536 / pi, that is the first s whose
// floor(K tan(s / K)) (capped at 2147483000) reaches d. Excesses from
// `length` on (where a table of kLimiterCapacity entries would end) give
// 32767. Built once; 3 KB.
struct LimiterCurve {
  int32_t reach[kLimiterSteps];
  int32_t length;
};
const LimiterCurve& GetLimiterCurve();

// The same curve as a table indexed by the excess (entries 0 ..
// LimiterLength() - 1 set); built on first call, for inspection.
const int32_t* LimiterTable();
int32_t LimiterLength();

// The limited 16-bit sample of a 32-bit sample, sign kept: samples within
// the knee pass unchanged, the others are bent by SoftLimitBeyondKnee.
int16_t SoftLimitBeyondKnee(int32_t x, const LimiterCurve& curve);
inline int16_t SoftLimit(int32_t x, const LimiterCurve& curve) {
  if (x >= -kLimiterKnee && x <= kLimiterKnee) return static_cast<int16_t>(x);
  return SoftLimitBeyondKnee(x, curve);
}
inline int16_t SoftLimit(int32_t x) { return SoftLimit(x, GetLimiterCurve()); }

}  // namespace kest
