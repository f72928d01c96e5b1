// Soft limiter of the decoder's output: magnitudes above 32000 are bent
// along a tangent curve towards 32767.
#pragma once

#include <cstdint>

namespace kest {

constexpr int kLimiterCapacity = 239720;
constexpr int32_t kLimiterKnee = 32000;

// limiterTable[d] = the smallest s (0..767) with K tan(s / K) >= d,
// K = 1536 / pi; entries 0 .. LimiterLength() - 1 are set. Built once.
const int32_t* LimiterTable();
int32_t LimiterLength();

// The limited 16-bit sample of a 32-bit sample, sign kept.
int16_t SoftLimit(int32_t x, const int32_t* table, int32_t length);
inline int16_t SoftLimit(int32_t x) { return SoftLimit(x, LimiterTable(), LimiterLength()); }

}  // namespace kest
