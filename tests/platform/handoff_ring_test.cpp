// The ring that hands work from one thread to another: slots arrive whole
// and in order for every ring size and wake-up batch, a drain returns only
// when everything handed over is done, work below a batch is not stranded,
// and closing or cancelling ends every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/handoff_ring.h"
#include "support/deadline.h"

using kest::test::InBackground;
using kest::test::WaitUntil;
using kest::test::WithinDeadline;
using plat::HandoffRing;

namespace {

struct Item {
  uint32_t seq;
  uint32_t words[255];  // filled from seq, checked whole by the consumer
};

uint32_t Word(uint32_t seq, int i) { return seq * 2654435761u + uint32_t(i); }

TEST(HandoffRing, ItemsArriveWholeAndInOrder) {
  const struct {
    size_t slots, batch;
  } cases[] = {{1, 1}, {2, 1}, {4, 1}, {32, 8}, {5, 5}, {3, 9}};
  constexpr uint32_t kItems = 3000;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slots << " slots, batch " << c.batch);
    HandoffRing<Item> ring(c.slots, c.batch);
    uint32_t received = 0;
    uint32_t bad = 0;
    InBackground<void> consumer("the consumer", [&] {
      while (Item* item = ring.Take()) {
        if (item->seq != received) ++bad;
        for (int i = 0; i < 255; ++i)
          if (item->words[i] != Word(item->seq, i)) ++bad;
        ++received;
        ring.Release();
      }
    });
    WithinDeadline("producing", [&] {
      for (uint32_t seq = 0; seq < kItems; ++seq) {
        Item* item = ring.Claim();
        ASSERT_NE(item, nullptr);
        item->seq = seq;
        for (int i = 0; i < 255; ++i) item->words[i] = Word(seq, i);
        ring.Publish();
        // Now and then the producer waits for all of it to be done.
        if (seq % 700 == 699) ring.Drain();
      }
      ring.Close();
    });
    consumer.Get();
    EXPECT_EQ(received, kItems);
    EXPECT_EQ(bad, 0u);
  }
}

// Fewer items than a wake-up batch reach a sleeping consumer when the
// producer drains or closes.
TEST(HandoffRing, WorkBelowTheBatchIsNotStranded) {
  for (int how = 0; how < 2; ++how) {
    SCOPED_TRACE(how);
    HandoffRing<Item> ring(16, 8);
    std::atomic<uint32_t> done{0};
    InBackground<void> consumer("the consumer", [&] {
      while (ring.Take()) {
        ++done;
        ring.Release();
      }
    });
    // The consumer has gone to sleep on the empty ring.
    WaitUntil("the consumer's sleep", [&] { return ring.consumerWaits() != 0; });
    WithinDeadline("handing over three items", [&] {
      for (int i = 0; i < 3; ++i) {
        ring.Claim()->seq = uint32_t(i);
        ring.Publish();
      }
      if (how == 0) {
        ring.Drain();
        EXPECT_EQ(done.load(), 3u);
      }
      ring.Close();
    });
    consumer.Get();
    EXPECT_EQ(done.load(), 3u);
  }
}

// A drain waits for the item the consumer still holds: it is asleep while
// the consumer holds it, and ends once it is released.
TEST(HandoffRing, DrainWaitsForTheItemInHand) {
  HandoffRing<Item> ring(4, 1);
  std::atomic<bool> taken{false};
  std::atomic<bool> releaseNow{false};
  std::atomic<bool> released{false};
  InBackground<void> consumer("the consumer", [&] {
    while (ring.Take()) {
      taken = true;
      WaitUntil("the consumer's go-ahead", [&] { return releaseNow.load(); });
      released = true;
      ring.Release();
    }
  });
  ring.Claim()->seq = 1;
  ring.Publish();
  WaitUntil("the consumer's take", [&] { return taken.load(); });
  InBackground<bool> drained("the drain", [&] {
    ring.Drain();
    return released.load();
  });
  WaitUntil("the drain's sleep or end", [&] { return ring.drainWaits() != 0 || drained.Ended(); });
  EXPECT_FALSE(drained.Ended()) << "the drain passed over the item in hand";
  releaseNow = true;
  EXPECT_TRUE(drained.Get());
  ring.Close();
  consumer.Get();
}

// Cancelling ends a producer waiting for room, a consumer waiting for work
// and a drain; nothing is handed out afterwards.
TEST(HandoffRing, CancelEndsEveryWait) {
  {
    HandoffRing<Item> full(2, 1);
    full.Claim();
    full.Publish();
    full.Claim();
    full.Publish();
    InBackground<Item*> producer("the waiting producer", [&] { return full.Claim(); });
    InBackground<void> drain("the drain", [&] { full.Drain(); });
    WaitUntil("the producer's and the drain's sleep",
              [&] { return full.producerWaits() != 0 && full.drainWaits() != 0; });
    full.Cancel();
    EXPECT_EQ(producer.Get(), nullptr);
    drain.Get();
    EXPECT_EQ(full.Take(), nullptr);  // the two published items are abandoned
    EXPECT_TRUE(full.cancelled());
  }
  {
    HandoffRing<Item> empty(2, 1);
    InBackground<Item*> consumer("the waiting consumer", [&] { return empty.Take(); });
    WaitUntil("the consumer's sleep", [&] { return empty.consumerWaits() != 0; });
    empty.Cancel();
    EXPECT_EQ(consumer.Get(), nullptr);
    EXPECT_EQ(empty.Claim(), nullptr);
  }
}

// Closing lets the consumer take what was published before, then ends it;
// a producer waiting for room gets nothing more.
TEST(HandoffRing, CloseHandsOutWhatWasPublished) {
  HandoffRing<Item> ring(2, 1);
  for (uint32_t seq = 0; seq < 2; ++seq) {
    ring.Claim()->seq = seq;
    ring.Publish();
  }
  InBackground<Item*> producer("the waiting producer", [&] { return ring.Claim(); });
  WaitUntil("the producer's sleep", [&] { return ring.producerWaits() != 0; });
  ring.Close();
  EXPECT_EQ(producer.Get(), nullptr);
  for (uint32_t seq = 0; seq < 2; ++seq) {
    Item* item = ring.Take();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->seq, seq);
    ring.Release();
  }
  EXPECT_EQ(ring.Take(), nullptr);
}

}  // namespace
