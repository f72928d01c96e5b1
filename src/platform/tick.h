// Millisecond tick count from a monotonic clock. It wraps every 2^32 ms like
// the classic 32-bit tick count, so compare ticks only with these helpers.
#pragma once

#include <cstdint>

namespace plat {

uint32_t GetTickCount();

// Milliseconds from `start` to `now`, right across a wrap.
constexpr uint32_t TickElapsed(uint32_t start, uint32_t now) { return now - start; }

// True when `now` has reached `target` (both within 2^31 ms of each other).
constexpr bool TickReached(uint32_t now, uint32_t target) {
  return static_cast<int32_t>(now - target) >= 0;
}

}  // namespace plat
