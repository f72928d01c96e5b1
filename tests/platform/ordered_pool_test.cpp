// The pool that does items ahead on worker threads for one consumer: results
// come in order whichever worker ends first, no more than its places are
// done ahead, the store of chunks bounds what results hold (the item the
// consumer needs next gives up rather than wait for a chunk nobody will hand
// back), a shrink gives results beyond the new size up, and a stop ends
// every wait whatever it meets. The waits are arranged through the pool's
// sleep hook, which it calls with its lock held just before a thread sleeps:
// anything done under the lock afterwards meets the thread asleep.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <latch>
#include <vector>

#include "platform/ordered_pool.h"
#include "support/deadline.h"

using kest::test::InBackground;
using kest::test::WaitUntil;
using kest::test::WithinDeadline;

namespace {

constexpr size_t kChunkBytes = 4096;

struct Result : plat::ChunkedResult {
  uint64_t item = UINT64_MAX;
};
using Pool = plat::OrderedPool<Result>;

// Counts the sleeps of each kind that the hook saw.
struct Sleeps {
  std::atomic<int> place{0}, chunk{0}, result{0}, shrink{0};
  void Hook(Pool& pool) {
    pool.SetSleepHook([this](Pool::Wait w) {
      switch (w) {
        case Pool::Wait::kPlace: ++place; break;
        case Pool::Wait::kChunk: ++chunk; break;
        case Pool::Wait::kResult: ++result; break;
        case Pool::Wait::kShrink: ++shrink; break;
      }
    });
  }
};

// Fills `need` chunks of the result with the item's number; false when the
// pool gave the work up.
bool FillChunks(Pool& pool, uint64_t item, Result& r, int need) {
  r.item = item;
  for (int k = 0; k < need; ++k) {
    if (!pool.NewChunk(item, r)) {
      r.givenUp = true;
      return false;
    }
    std::memset(pool.ChunkData(r.chunks.back()), int(item & 0x7F) + 1, kChunkBytes);
  }
  return true;
}

TEST(OrderedPool, ResultsComeInOrderWhicheverWorkerEndsFirst) {
  const struct {
    int workers;
    size_t places;
    uint64_t items;
  } cases[] = {{2, 2, 2}, {3, 3, 40}, {4, 2, 30}, {2, 5, 9}, {5, 5, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.places << " places, " << c.items
                                    << " items");
    // Two chunks a result, room for every place and the result being read.
    Pool pool(0, c.items, c.places, 2 * (c.places + 1), kChunkBytes);
    // Item 0 ends only after item 1 has: a later item is always done first.
    std::latch secondDone(1);
    ASSERT_EQ(pool.Start(c.workers, "pool-test",
                         [&](int, uint64_t item, Result& r) {
                           if (item == 0) secondDone.wait();
                           FillChunks(pool, item, r, 2);
                           if (item == 1) secondDone.count_down();
                         }),
              c.workers);
    WithinDeadline("taking every result", [&] {
      Result r;
      for (uint64_t i = 0; i < c.items; ++i) {
        ASSERT_TRUE(pool.Take(i, r));
        ASSERT_FALSE(r.givenUp) << "item " << i;
        ASSERT_EQ(r.item, i);
        ASSERT_EQ(r.chunks.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
          const uint8_t* p = r.store->data() + size_t{r.chunks[k]} * kChunkBytes;
          ASSERT_EQ(p[0], uint8_t((i & 0x7F) + 1));
          ASSERT_EQ(p[kChunkBytes - 1], uint8_t((i & 0x7F) + 1));
          pool.Return(r, k);
        }
      }
    });
    EXPECT_EQ(pool.waits().chunk, 0u) << "the store held every result";
  }
}

TEST(OrderedPool, NoMoreItemsThanPlacesAreDoneAhead) {
  Pool pool(0, 10, 2, 0, 0);
  Sleeps sleeps;
  sleeps.Hook(pool);
  std::atomic<int> started{0};
  pool.Start(3, "pool-test", [&](int, uint64_t item, Result& r) {
    ++started;
    r.item = item;
  });
  // Every worker ends up waiting for a place: two did an item each, the
  // third found no place.
  WaitUntil("three workers waiting for a place", [&] { return sleeps.place >= 3; });
  EXPECT_EQ(started, 2);
  Result r;
  ASSERT_TRUE(WithinDeadline("taking item 0", [&] { return pool.Take(0, r); }));
  EXPECT_EQ(r.item, 0u);
  WaitUntil("the freed place used and the workers waiting again", [&] { return sleeps.place >= 4 && started == 3; });
  EXPECT_EQ(started, 3);
}

TEST(OrderedPool, TheItemNeededNextGivesUpWhereALaterOneWaitsForAChunk) {
  // Two chunks. Item 0 needs three while the consumer holds none: nobody
  // would hand one back, so it gives up (and its chunks go back).
  {
    Pool pool(0, 1, 2, 2, kChunkBytes);
    pool.Start(1, "pool-test", [&](int, uint64_t item, Result& r) { FillChunks(pool, item, r, 3); });
    Result r;
    ASSERT_TRUE(WithinDeadline("taking item 0", [&] { return pool.Take(0, r); }));
    EXPECT_TRUE(r.givenUp);
    EXPECT_TRUE(r.chunks.empty());
  }
  // Item 0 takes both chunks; item 1 needs one and waits, also once it is
  // the item needed next, for the consumer holds item 0's chunks, and goes
  // on when the consumer hands one back.
  Pool pool(0, 2, 2, 2, kChunkBytes);
  Sleeps sleeps;
  sleeps.Hook(pool);
  std::latch firstDone(1);
  pool.Start(2, "pool-test", [&](int, uint64_t item, Result& r) {
    if (item == 1) firstDone.wait();
    FillChunks(pool, item, r, item == 0 ? 2 : 1);
    if (item == 0) firstDone.count_down();
  });
  WaitUntil("item 1 waiting for a chunk", [&] { return sleeps.chunk >= 1; });
  Result r;
  ASSERT_TRUE(WithinDeadline("taking item 0", [&] { return pool.Take(0, r); }));
  ASSERT_FALSE(r.givenUp);
  ASSERT_EQ(r.chunks.size(), 2u);
  // Taking item 0 made item 1 the one needed next: it looked again, and
  // waits on for the chunks the consumer holds.
  WaitUntil("item 1 waiting again", [&] { return sleeps.chunk >= 2; });
  pool.Return(r, 0);
  Result next;
  ASSERT_TRUE(WithinDeadline("taking item 1", [&] { return pool.Take(1, next); }));
  EXPECT_FALSE(next.givenUp);
  EXPECT_EQ(next.item, 1u);
  EXPECT_EQ(next.chunks.size(), 1u);
}

TEST(OrderedPool, ShrinkGivesUpTheResultsBeyondTheNewSize) {
  // Four chunks, handed out from the first: item 0 takes 0 and 1, then
  // item 1 takes 2 and 3 and waits in its place; item 2 is under way with
  // none yet and waits at a latch until the shrink.
  Pool pool(0, 3, 3, 4, kChunkBytes);
  std::latch firstDone(1), firstTwoDone(2), shrunk(1);
  std::atomic<bool> thirdEnded{false};
  pool.Start(3, "pool-test", [&](int, uint64_t item, Result& r) {
    if (item == 2) {
      firstTwoDone.wait();
      shrunk.wait();
      // The shrink left it nothing beyond the size: it goes on.
      uint32_t seen = 0;
      EXPECT_FALSE(pool.ShouldEnd(r, seen));
      FillChunks(pool, item, r, 1);
      thirdEnded = true;
      return;
    }
    if (item == 1) firstDone.wait();
    FillChunks(pool, item, r, 2);
    if (item == 0) firstDone.count_down();
    firstTwoDone.count_down();
  });
  firstTwoDone.wait();
  Result r;
  ASSERT_TRUE(WithinDeadline("taking item 0", [&] { return pool.Take(0, r); }));
  ASSERT_EQ(r.chunks, (std::vector<uint32_t>{0, 1}));
  const uint8_t* beyond = pool.store()->data() + 2 * kChunkBytes;
  EXPECT_EQ(beyond[0], 2);
  EXPECT_EQ(beyond[2 * kChunkBytes - 1], 2);
  pool.Return(r, 0);
  pool.Return(r, 1);
  WithinDeadline("shrinking by two chunks", [&] { pool.Shrink(2); });
  shrunk.count_down();
  // The pages of the chunks beyond the size went back to the system.
  EXPECT_EQ(beyond[0], 0);
  EXPECT_EQ(beyond[kChunkBytes], 0);
  Result one, two;
  ASSERT_TRUE(WithinDeadline("taking item 1", [&] { return pool.Take(1, one); }));
  EXPECT_TRUE(one.givenUp);
  EXPECT_TRUE(one.chunks.empty());
  ASSERT_TRUE(WithinDeadline("taking item 2", [&] { return pool.Take(2, two); }));
  EXPECT_TRUE(thirdEnded);
  EXPECT_FALSE(two.givenUp);
  ASSERT_EQ(two.chunks.size(), 1u);
  EXPECT_LT(two.chunks[0], 2u);
}

TEST(OrderedPool, AStopEndsEveryWaitWhateverItMeets) {
  enum class Where { kWorkerAtPlace, kWorkerAtChunk, kConsumerAtResult, kWorkUnderWay, kWorkerItself, kTwice };
  const struct {
    Where where;
    const char* name;
  } cases[] = {{Where::kWorkerAtPlace, "a worker waiting for a place"},
               {Where::kWorkerAtChunk, "a worker waiting for a chunk"},
               {Where::kConsumerAtResult, "the consumer waiting for a result"},
               {Where::kWorkUnderWay, "work under way"},
               {Where::kWorkerItself, "a stop from a worker's work"},
               {Where::kTwice, "two stops from two threads"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One place, one chunk: item 0 takes the chunk, item 1 waits for a chunk
    // (the consumer holds none but item 1 is not needed next) or, with one
    // place, for the place.
    const bool chunkWait = c.where == Where::kWorkerAtChunk;
    auto pool = std::make_unique<Pool>(0, 100, chunkWait ? 2 : 1, 1, kChunkBytes);
    Sleeps sleeps;
    sleeps.Hook(*pool);
    std::latch working(1), release(1);
    // Item 0 takes the only chunk before item 1 asks for one: were item 1
    // first, item 0 (needed next, the consumer holding none) would be given
    // up and no worker would wait for a chunk.
    std::latch firstHasChunk(chunkWait ? 1 : 0);
    std::atomic<int> ended{0};
    Pool* p = pool.get();
    pool->Start(2, "pool-test", [&](int, uint64_t item, Result& r) {
      if (c.where == Where::kWorkerItself && item == 0) {
        p->Stop();  // returns at once: the worker is one of the pool's
        uint32_t seen = 0;
        EXPECT_TRUE(p->ShouldEnd(r, seen));
        ++ended;
        return;
      }
      if (item == 0) {
        FillChunks(*p, item, r, 1);
        if (chunkWait) firstHasChunk.count_down();
        if (c.where == Where::kWorkUnderWay || c.where == Where::kConsumerAtResult || c.where == Where::kTwice) {
          working.count_down();
          release.wait();
          uint32_t seen = 0;
          if (c.where == Where::kWorkUnderWay) {
            EXPECT_TRUE(p->ShouldEnd(r, seen));
          }
        }
      } else {
        firstHasChunk.wait();
        EXPECT_FALSE(FillChunks(*p, item, r, 1)) << "item " << item << " after the stop";
      }
      ++ended;
    });
    std::unique_ptr<InBackground<bool>> consumer;
    switch (c.where) {
      case Where::kWorkerAtPlace:
        WaitUntil("a worker waiting for a place", [&] { return sleeps.place >= 1; });
        break;
      case Where::kWorkerAtChunk:
        WaitUntil("a worker waiting for a chunk", [&] { return sleeps.chunk >= 1; });
        break;
      case Where::kConsumerAtResult:
      case Where::kTwice:
        working.wait();
        consumer = std::make_unique<InBackground<bool>>("the consumer", [&] {
          Result r;
          return pool->Take(0, r);
        });
        WaitUntil("the consumer waiting for item 0", [&] { return sleeps.result >= 1; });
        break;
      case Where::kWorkUnderWay:
        working.wait();
        break;
      case Where::kWorkerItself:
        WaitUntil("the worker's stop", [&] { return ended >= 1; });
        break;
    }
    std::unique_ptr<InBackground<void>> second;
    if (c.where == Where::kTwice) second = std::make_unique<InBackground<void>>("a second stop", [&] { pool->Stop(); });
    // The work under way goes on until it looks: the stop returns once it
    // has, with every worker ended.
    InBackground<void> stop("the stop", [&] { pool->Stop(); });
    // The work held at the latch goes on once the stop is under way.
    WaitUntil("the stop under way", [&] { return pool->stopped(); });
    release.count_down();
    stop.Get();
    if (second) second->Get();
    if (consumer) {
      EXPECT_FALSE(consumer->Get()) << "Take after a stop";
    }
    EXPECT_TRUE(pool->stopped());
    Result r;
    EXPECT_FALSE(pool->Take(0, r));
    WithinDeadline("destroying the stopped pool", [&] { pool.reset(); });
  }
}

}  // namespace
