// The run's thread count: OMP_NUM_THREADS as OpenMP programs read it (its
// first entry, a positive count), else the processors the calling thread may
// run on; OMP_THREAD_LIMIT caps either.
#include <gtest/gtest.h>
#include <sched.h>

#include "platform/threads.h"
#include "support/scoped_env.h"

namespace {

class AllowedThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CPU_ZERO(&mask_);
    ASSERT_EQ(sched_getaffinity(0, sizeof mask_, &mask_), 0);
  }
  void TearDown() override { sched_setaffinity(0, sizeof mask_, &mask_); }
  // Lets this thread run on the first `n` of its processors; false when it
  // has fewer.
  bool KeepProcessors(int n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
      if (CPU_ISSET(cpu, &mask_)) {
        CPU_SET(cpu, &set);
        ++kept;
      }
    }
    return kept == n && sched_setaffinity(0, sizeof set, &set) == 0;
  }

  ScopedEnv threads_{"OMP_NUM_THREADS", nullptr};
  ScopedEnv limit_{"OMP_THREAD_LIMIT", nullptr};
  cpu_set_t mask_;
};

TEST_F(AllowedThreadsTest, SettingElseTheProcessorsOfTheThread) {
  if (!KeepProcessors(2)) GTEST_SKIP() << "needs two processors";
  const struct {
    const char* threads;  // OMP_NUM_THREADS (null: unset)
    const char* limit;    // OMP_THREAD_LIMIT (null: unset)
    int expected;
  } cases[] = {
      {nullptr, nullptr, 2}, {"3", nullptr, 3},     {"5,2", nullptr, 5},   {"7 ", nullptr, 7},
      {"0", nullptr, 2},     {"-3", nullptr, 2},    {"x", nullptr, 2},     {"", nullptr, 2},
      {"3x", nullptr, 2},    {"6", "4", 4},         {nullptr, "1", 1},     {"3", "8", 3},
      {"2", "junk", 2},      {"99999999", nullptr, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "OMP_NUM_THREADS=" << (c.threads ? c.threads : "(unset)")
                                    << " OMP_THREAD_LIMIT=" << (c.limit ? c.limit : "(unset)"));
    threads_.Set(c.threads);
    limit_.Set(c.limit);
    EXPECT_EQ(plat::AllowedThreads(), c.expected);
  }
  ASSERT_TRUE(KeepProcessors(1));
  threads_.Set(nullptr);
  limit_.Set(nullptr);
  EXPECT_EQ(plat::AllowedThreads(), 1);
}

TEST_F(AllowedThreadsTest, ALibraryGoesByItsSettingOrElseByTheProcess) {
  threads_.Set("6");
  EXPECT_EQ(plat::ThreadsFor(1), 1);
  EXPECT_EQ(plat::ThreadsFor(9), 9);
  EXPECT_EQ(plat::ThreadsFor(0), 6);
  EXPECT_EQ(plat::ThreadsFor(-2), 6);
}

}  // namespace
