// The thread that works through items in order: a work that fails stops it
// for good (later items are given up, hand-overs and drains report it), a
// stop ends every wait from whichever thread it comes, and a claim that must
// not wait does not.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <vector>

#include "platform/worker_thread.h"
#include "support/deadline.h"

using kest::test::InBackground;
using kest::test::WaitUntil;
using kest::test::WithinDeadline;

namespace {

struct Item {
  int value = 0;
};

TEST(WorkerThread, AFailedItemStopsTheWorkerForGood) {
  const struct {
    int failAt, items;
    size_t slots, batch;
  } cases[] = {{0, 5, 1, 1}, {3, 50, 4, 2}, {17, 40, 6, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "failing at " << c.failAt << ", " << c.slots << " slots");
    std::vector<int> worked;
    plat::WorkerThread<Item> worker("worker-test", c.slots, c.batch, [&](Item& item) {
      worked.push_back(item.value);
      return item.value != c.failAt;
    });
    ASSERT_TRUE(worker.Start());
    int handed = 0;
    WithinDeadline("handing over", [&] {
      for (int i = 0; i < c.items; ++i) {
        if (!worker.Submit([i](Item& item) { item.value = i; })) break;
        ++handed;
      }
      EXPECT_FALSE(worker.Drain());
    });
    EXPECT_TRUE(worker.stopped());
    // Nothing is handed over after the stop, and nothing after the failed
    // item was worked (the drain above orders what the worker did before it).
    EXPECT_FALSE(worker.Submit([](Item&) {}));
    EXPECT_EQ(worker.Claim(), nullptr);
    ASSERT_FALSE(worked.empty());
    EXPECT_EQ(worked.back(), c.failAt);
    for (size_t i = 0; i < worked.size(); ++i) EXPECT_EQ(worked[i], int(i));
    EXPECT_GE(handed, c.failAt + 1);
  }
}

TEST(WorkerThread, AStopEndsEveryWaitFromAnyThread) {
  enum class Who { kOwnerWhileProducerWaits, kWorkItself, kTwoThreadsAtOnce, kBeforeStart };
  const struct {
    Who who;
    const char* name;
  } cases[] = {{Who::kOwnerWhileProducerWaits, "the owner, while the producer waits for a slot"},
               {Who::kWorkItself, "the worker's own work"},
               {Who::kTwoThreadsAtOnce, "two threads at once"},
               {Who::kBeforeStart, "the owner, before the start"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::latch inWork(1), release(1);
    plat::WorkerThread<Item>* self = nullptr;
    auto worker = std::make_unique<plat::WorkerThread<Item>>("worker-test", 1, 1, [&](Item& item) {
      if (item.value == 0) {
        inWork.count_down();
        if (c.who == Who::kWorkItself) self->Stop();  // returns at once on the worker
        release.wait();
      }
    });
    self = worker.get();
    if (c.who == Who::kBeforeStart) {
      worker->Stop();
      EXPECT_FALSE(worker->Start());
      EXPECT_FALSE(worker->Submit([](Item&) {}));
      EXPECT_FALSE(worker->Drain());
      continue;
    }
    ASSERT_TRUE(worker->Start());
    ASSERT_TRUE(worker->Submit([](Item& item) { item.value = 0; }));
    inWork.wait();
    // One slot, held by the item in work: the next hand-over waits.
    InBackground<bool> producer("the producer", [&] { return worker->Submit([](Item& item) { item.value = 1; }); });
    WaitUntil("the producer waiting for a slot", [&] { return worker->producerWaits() >= 1 || producer.Ended(); });
    std::unique_ptr<InBackground<void>> other;
    if (c.who == Who::kTwoThreadsAtOnce) other = std::make_unique<InBackground<void>>("a second stop", [&] { worker->Stop(); });
    InBackground<void> stop("the stop", [&] { worker->Stop(); });
    // The item held at the latch ends once the stop is under way.
    WaitUntil("the stop under way", [&] { return worker->stopped(); });
    release.count_down();
    stop.Get();
    if (other) other->Get();
    EXPECT_FALSE(producer.Get()) << "a hand-over that a stop ended";
    EXPECT_TRUE(worker->stopped());
    EXPECT_FALSE(worker->Drain());
    WithinDeadline("destroying the stopped worker", [&] { worker.reset(); });
  }
}

TEST(WorkerThread, TryClaimNeverWaits) {
  std::latch inWork(1), release(1);
  int calls = 0;
  plat::WorkerThread<Item> worker("worker-test", 1, 1, [&](Item&) {
    if (calls++ > 0) return;
    inWork.count_down();
    release.wait();
  });
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(worker.Submit([](Item&) {}));
  inWork.wait();
  // The one slot is the worker's until its item is done.
  EXPECT_EQ(WithinDeadline("a claim with every slot taken", [&] { return worker.TryClaim(); }), nullptr);
  release.count_down();
  EXPECT_TRUE(WithinDeadline("draining", [&] { return worker.Drain(); }));
  Item* slot = worker.TryClaim();
  ASSERT_NE(slot, nullptr);
  worker.Publish();
  EXPECT_TRUE(WithinDeadline("draining", [&] { return worker.Drain(); }));
}

}  // namespace
