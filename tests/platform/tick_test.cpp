/*
 * Checks the wrapping 32-bit millisecond tick helpers: differences are taken modulo 2^32, a target
 * far ahead counts as not reached, and the count follows real time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/tick.h"

using namespace plat;

TEST(Tick, DifferencesAndComparisonsHoldAcrossTheWrap) {
  struct Case {
    uint32_t start, now, elapsed;
    bool reached;
  } cases[] = {
      {100, 600, 500, true},
      {0xFFFFFF00u, 0x00000100u, 0x200, true},  // wrapped
      {0xFFFFFFFFu, 0u, 1, true},
      {600, 100, 0xFFFFFE0Cu, false},           // target still ahead
      {0x00000010u, 0xFFFFFFF0u, 0xFFFFFFE0u, false},
  };
  for (const auto& c : cases) {
    // Elapsed is now minus start modulo 2^32: 0x00000100 - 0xFFFFFF00 gives 0x200.
    EXPECT_EQ(TickElapsed(c.start, c.now), c.elapsed) << c.start << " " << c.now;
    EXPECT_EQ(TickReached(c.now, c.start), c.reached) << c.start << " " << c.now;
  }
}

TEST(Tick, CountsMilliseconds) {
  uint32_t a = GetTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  uint32_t d = TickElapsed(a, GetTickCount());
  // One millisecond of slack below the sleep; the upper bound only catches a clock far off.
  EXPECT_GE(d, 29u);
  EXPECT_LT(d, 5000u);
}
