// The pool that works items side by side whose input arrives in parts:
// results come in the order the items were opened whichever worker ends
// first, an item's parts are worked in order on one worker, no more parts
// and open items than its bounds are in flight, and a stop ends every wait
// and leaves only work in step. Workers are held inside a part by latches,
// so every test meets them at a known point.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "platform/streaming_pool.h"
#include "support/deadline.h"

using kest::test::InBackground;
using kest::test::WaitUntil;
using kest::test::WithinDeadline;

namespace {

struct Job {
  int id = -1;
  std::vector<int> values;
  std::vector<std::thread::id> threads;
};
struct Part {
  int value = 0;
};
struct Result {
  int id = -1;
  std::vector<int> values;
  std::vector<std::thread::id> threads;
};
using Pool = plat::StreamingPool<Job, Part, Result>;

// Records each part's value and thread; the result is what was recorded.
Pool::Work Recording(std::function<void(Job&, Part&)> before = nullptr) {
  return {[before](Job& job, Part& p) {
            if (before) before(job, p);
            job.values.push_back(p.value);
            job.threads.push_back(std::this_thread::get_id());
          },
          [](Job& job, Result& r) {
            r.id = job.id;
            r.values = job.values;
            r.threads = job.threads;
          }};
}

Job* OpenJob(Pool& pool, int id) {
  Job* job = pool.Open();
  job->id = id;
  job->values.clear();
  job->threads.clear();
  return job;
}

void Hand(Pool& pool, Job* job, int value, bool last) {
  Part* p = pool.Claim();
  ASSERT_NE(p, nullptr);
  p->value = value;
  pool.Submit(job, p, last);
}

Result TakeOne(Pool& pool, bool wait) {
  Result out;
  pool.Take(wait, [&](Result& r) { out = r; });
  return out;
}

}  // namespace

// Item 1 is finished while item 0's worker is held inside its part: the
// consumer still gets item 0 first, and nothing while item 0 is not done.
TEST(StreamingPool, ResultsComeInOpeningOrderWhicheverWorkerEndsFirst) {
  std::latch holdFirst(1);
  std::latch secondFinished(1);
  Pool::Work work = Recording([&](Job& job, Part&) {
    if (job.id == 0) holdFirst.wait();
  });
  const auto finish = work.finish;
  work.finish = [&, finish](Job& job, Result& r) {
    finish(job, r);
    if (job.id == 1) secondFinished.count_down();
  };
  Pool pool("test-stream", 4, 1, work);
  pool.SetWorkers(2);
  Job* first = OpenJob(pool, 0);
  Job* second = OpenJob(pool, 1);
  pool.End(first);
  pool.End(second);
  Hand(pool, first, 10, true);
  Hand(pool, second, 20, true);
  WithinDeadline("item 1's finish", [&] { secondFinished.wait(); });

  EXPECT_FALSE(pool.OldestReady());
  EXPECT_EQ(TakeOne(pool, false).id, -1) << "a later result was taken before the oldest";
  EXPECT_EQ(pool.waiting(), 2u);
  holdFirst.count_down();
  const Result a = WithinDeadline("item 0", [&] { return TakeOne(pool, true); });
  const Result b = TakeOne(pool, false);
  EXPECT_EQ(a.id, 0);
  EXPECT_EQ(a.values, std::vector<int>{10});
  EXPECT_EQ(b.id, 1);
  EXPECT_EQ(b.values, std::vector<int>{20});
  EXPECT_NE(a.threads.at(0), b.threads.at(0)) << "items opened one after the other share a worker";
  EXPECT_EQ(pool.waiting(), 0u);
}

// Parts handed over for several open items in turn, more than the pool
// holds and across wake-up batches: each item gets its parts in order, all
// on one worker, and every item's result arrives in opening order.
TEST(StreamingPool, AnItemsPartsAreWorkedInOrderOnOneWorker) {
  struct Case {
    int workers;
    size_t parts, wakeBatch;
  } const cases[] = {{1, 3, 8}, {3, 5, 8}, {3, 64, 1}, {4, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.parts << " parts, batch " << c.wakeBatch);
    Pool pool("test-stream", c.parts, c.wakeBatch, Recording());
    pool.SetWorkers(c.workers);
    constexpr int kItems = 12, kParts = 21;
    std::vector<Result> got;
    WithinDeadline("the items", [&] {
      for (int base = 0; base < kItems; base += c.workers + 1) {
        std::vector<Job*> open;
        for (int i = base; i < std::min(kItems, base + c.workers + 1); ++i) {
          open.push_back(OpenJob(pool, i));
          pool.End(open.back());
        }
        for (int n = 0; n < kParts; ++n)
          for (size_t j = 0; j < open.size(); ++j) Hand(pool, open[j], open[j]->id * 100 + n, n == kParts - 1);
        pool.Drain();
        while (pool.waiting() > 0) got.push_back(TakeOne(pool, true));
      }
    });
    EXPECT_LE(pool.partsMade(), c.parts);
    EXPECT_LE(pool.started(), c.workers);
    ASSERT_EQ(got.size(), size_t(kItems));
    for (int i = 0; i < kItems; ++i) {
      EXPECT_EQ(got[i].id, i);
      ASSERT_EQ(got[i].values.size(), size_t(kParts));
      for (int n = 0; n < kParts; ++n) EXPECT_EQ(got[i].values[n], i * 100 + n) << "item " << i;
      for (const std::thread::id& t : got[i].threads) EXPECT_EQ(t, got[i].threads[0]) << "item " << i;
    }
  }
}

// With every part held by a worker, Claim sleeps until one comes back, and
// takes that one rather than making another.
TEST(StreamingPool, ClaimWaitsWhileEveryPartIsInFlight) {
  std::latch go(1);
  Pool pool("test-stream", 2, 1, Recording([&](Job&, Part&) { go.wait(); }));
  pool.SetWorkers(1);
  Job* job = OpenJob(pool, 0);
  pool.End(job);
  Hand(pool, job, 1, false);
  Hand(pool, job, 2, false);
  InBackground<Part*> third("the third claim", [&] { return pool.Claim(); });
  WaitUntil("the claim's sleep", [&] { return pool.claimWaits() == 1; });
  EXPECT_EQ(pool.partsMade(), 2u);
  go.count_down();
  Part* p = third.Get();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pool.partsMade(), 2u);
  p->value = 3;
  pool.Submit(job, p, true);
  const Result r = WithinDeadline("the item", [&] { return TakeOne(pool, true); });
  EXPECT_EQ(r.values, (std::vector<int>{1, 2, 3}));
}

// One item per worker and the one being fed are open at most: the next
// Open waits until an item is finished, and gets its place.
TEST(StreamingPool, OpenWaitsWhileEveryItemIsOpen) {
  std::latch go(1);
  Pool pool("test-stream", 4, 1, Recording([&](Job&, Part&) { go.wait(); }));
  pool.SetWorkers(1);
  Job* first = OpenJob(pool, 0);
  EXPECT_TRUE(pool.CanOpenNow());
  Job* second = OpenJob(pool, 1);
  EXPECT_FALSE(pool.CanOpenNow());
  pool.End(first);
  Hand(pool, first, 5, true);
  InBackground<Job*> third("the third open", [&] { return pool.Open(); });
  go.count_down();
  EXPECT_EQ(third.Get(), first) << "the finished item's place was not taken";
  EXPECT_FALSE(pool.CanOpenNow());
  pool.Release(second);
  EXPECT_TRUE(pool.CanOpenNow());
  EXPECT_EQ(TakeOne(pool, false).values, std::vector<int>{5});
}

// A stop from another thread ends each kind of wait (its worker is held
// inside a part until the stop has begun); afterwards nothing is handed out
// or waited for, no worker starts, and items are still done in step.
TEST(StreamingPool, AStopEndsEveryWaitAndLeavesWorkInStep) {
  enum class Wait { kClaim, kTake, kDrain, kOpen };
  for (Wait w : {Wait::kClaim, Wait::kTake, Wait::kDrain, Wait::kOpen}) {
    SCOPED_TRACE(int(w));
    std::latch go(1);
    Pool pool("test-stream", 1, 1, Recording([&](Job&, Part&) { go.wait(); }));
    pool.SetWorkers(1);
    Job* job = OpenJob(pool, 0);
    pool.End(job);
    Hand(pool, job, 1, w != Wait::kClaim && w != Wait::kDrain);
    if (w == Wait::kOpen) pool.Open();  // the last item that may be open: the next Open waits
    InBackground<bool> waiter("the wait", [&] {
      switch (w) {
        case Wait::kClaim: return pool.Claim() == nullptr;
        case Wait::kTake: {
          // The held part may still end its item before the stop clears
          // the results: then the item comes whole.
          const Result r = TakeOne(pool, true);
          return r.id == -1 || (r.id == 0 && r.values == std::vector<int>{1});
        }
        case Wait::kDrain: pool.Drain(); return true;
        case Wait::kOpen: return pool.Open() != nullptr;
      }
      return false;
    });
    if (w == Wait::kClaim) WaitUntil("the claim's sleep", [&] { return pool.claimWaits() == 1; });
    InBackground<void> stop("the stop", [&] { pool.Stop(); });
    WaitUntil("the stop", [&] { return pool.stopped(); });
    go.count_down();
    stop.Get();
    EXPECT_TRUE(waiter.Get());
    EXPECT_EQ(pool.Claim(), nullptr);
    EXPECT_EQ(pool.waiting(), 0u);
    pool.SetWorkers(2);
    EXPECT_EQ(pool.maxWorkers(), 0);
    EXPECT_FALSE(pool.StartWorking());
    EXPECT_EQ(pool.started(), 0);
    pool.Stop();

    // In step: open, keep, take; the kept result comes back as made.
    Job* inStep = WithinDeadline("an open after the stop", [&] { return pool.Open(); });
    pool.Keep(inStep, [](Job&, Result& r) { r.id = 7; });
    EXPECT_EQ(TakeOne(pool, false).id, 7);
    EXPECT_EQ(pool.started(), 0);
  }
}

// Without workers the consumer does everything: results kept in step come
// back in order and no thread starts.
TEST(StreamingPool, WithoutWorkersEverythingRunsInStep) {
  Pool pool("test-stream", 2, 1, Recording());
  for (int i = 0; i < 3; ++i) {
    Job* job = OpenJob(pool, i);
    EXPECT_FALSE(pool.CanOpenNow());
    pool.Keep(job, [](Job& j, Result& r) { r.id = j.id; });
    EXPECT_TRUE(pool.CanOpenNow());
  }
  EXPECT_EQ(pool.waiting(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TakeOne(pool, false).id, i);
  EXPECT_FALSE(pool.StartWorking());
  EXPECT_EQ(pool.started(), 0);
}
