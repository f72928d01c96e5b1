// The team of a calling thread and helpers: every part of a piece of work
// runs once, on its own thread, at the same time as the others, and Run
// returns only when all of them have ended, also when a part throws.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/task_team.h"
#include "support/deadline.h"

namespace {

TEST(TaskTeam, EveryPartRunsOnceAndRunWaitsForAll) {
  for (int helpers : {0, 1, 2, 3}) {
    SCOPED_TRACE(helpers);
    plat::TaskTeam team(helpers);
    ASSERT_EQ(team.helpers(), helpers);
    std::vector<int> seen(size_t(helpers) + 1, 0);
    std::vector<std::thread::id> ids(size_t(helpers) + 1);
    for (int round = 1; round <= 300; ++round) {
      // The helpers' parts end only once Run sleeps waiting for them, or
      // once it has returned without them (checked first, below): a Run
      // that returns early finds their parts not done.
      const uint64_t waits = team.callerWaits();
      std::atomic<bool> returned{false};
      team.Run([&](int part) {
        if (part > 0)
          kest::test::WaitUntil("Run's wait", [&] { return team.callerWaits() != waits || returned.load(); });
        seen[size_t(part)] += round;
        ids[size_t(part)] = std::this_thread::get_id();
      });
      for (int part = 0; part <= helpers; ++part) EXPECT_EQ(seen[size_t(part)], round * (round + 1) / 2) << part;
      returned = true;
      if (HasFailure()) return;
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

// A part that throws ends that part only: Run waits for every other part,
// then throws the first exception that a part threw, and the team takes
// the next piece of work as before.
TEST(TaskTeam, APartThatThrowsEndsOnlyThatPart) {
  struct Case {
    const char* name;
    int throwing;  // the part that throws
  } cases[] = {{"the caller's part", 0}, {"a helper's part", 2}};
  plat::TaskTeam team(3);
  ASSERT_EQ(team.helpers(), 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> thrown{false};
    std::atomic<int> ended{0};
    bool caught = false;
    const uint64_t waits = team.callerWaits();
    std::atomic<bool> returned{false};
    try {
      team.Run([&](int part) {
        if (part == c.throwing) {
          thrown = true;
          throw std::runtime_error("part " + std::to_string(part));
        }
        // The other parts end after the throw, the helpers' only once Run
        // sleeps waiting for them (or has returned without them, checked
        // first below): a Run that did not wait returns before they end.
        kest::test::WaitUntil("the throw", [&] { return thrown.load(); });
        if (part > 0)
          kest::test::WaitUntil("Run's wait", [&] { return team.callerWaits() != waits || returned.load(); });
        ++ended;
      });
    } catch (const std::runtime_error& e) {
      caught = true;
      EXPECT_EQ(std::string(e.what()), "part " + std::to_string(c.throwing));
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(ended.load(), 3);
    returned = true;
    if (HasFailure()) return;
    std::atomic<int> ran{0};
    team.Run([&](int) { ++ran; });
    EXPECT_EQ(ran.load(), 4);
  }
}

// When several parts throw, the caller's exception goes first, else one of
// the helpers'.
TEST(TaskTeam, TheCallersExceptionGoesFirst) {
  plat::TaskTeam team(2);
  for (bool callerThrows : {true, false}) {
    SCOPED_TRACE(callerThrows);
    try {
      team.Run([&](int part) {
        if (part > 0 || callerThrows) throw std::runtime_error(part == 0 ? "caller" : "helper");
      });
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), callerThrows ? "caller" : "helper");
    }
  }
}

}  // namespace
