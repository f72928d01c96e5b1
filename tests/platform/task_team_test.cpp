// The team of a calling thread and helpers: every part of a piece of work
// runs once, on its own thread, at the same time as the others, and Run
// returns only when all of them have ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/task_team.h"

namespace {

TEST(TaskTeam, EveryPartRunsOnceAndRunWaitsForAll) {
  for (int helpers : {0, 1, 2, 3}) {
    SCOPED_TRACE(helpers);
    plat::TaskTeam team(helpers);
    ASSERT_EQ(team.helpers(), helpers);
    std::vector<int> seen(size_t(helpers) + 1, 0);
    std::vector<std::thread::id> ids(size_t(helpers) + 1);
    for (int round = 1; round <= 300; ++round) {
      team.Run([&](int part) {
        // Later parts finish later, so a Run that returned early shows.
        std::this_thread::sleep_for(std::chrono::microseconds(part * 20));
        seen[size_t(part)] += round;
        ids[size_t(part)] = std::this_thread::get_id();
      });
      for (int part = 0; part <= helpers; ++part) ASSERT_EQ(seen[size_t(part)], round * (round + 1) / 2) << part;
    }
    EXPECT_EQ(ids[0], std::this_thread::get_id());  // part 0 runs on the caller
    for (int a = 0; a <= helpers; ++a)
      for (int b = a + 1; b <= helpers; ++b) EXPECT_NE(ids[size_t(a)], ids[size_t(b)]);
  }
}

// Each part waits until all three have started: that ends only if they run
// at the same time.
TEST(TaskTeam, PartsRunAtTheSameTime) {
  plat::TaskTeam team(2);
  std::atomic<int> started{0};
  std::atomic<int> met{0};
  team.Run([&](int) {
    ++started;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (started.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (started.load() == 3) ++met;
  });
  EXPECT_EQ(met.load(), 3);
}

}  // namespace
