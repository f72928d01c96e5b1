// The ring that hands work from one thread to another: slots arrive whole
// and in order for every ring size and wake-up batch, a drain returns only
// when everything handed over is done, work below a batch is not stranded,
// and closing or cancelling ends every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "platform/handoff_ring.h"

using plat::HandoffRing;

namespace {

struct Item {
  uint32_t seq;
  uint32_t words[255];  // filled from seq, checked whole by the consumer
};

uint32_t Word(uint32_t seq, int i) { return seq * 2654435761u + uint32_t(i); }

// Runs f on its own thread and fails (instead of hanging) when it does not
// end within a few seconds.
template <typename F>
void FinishesSoon(F f, const char* what) {
  auto done = std::async(std::launch::async, f);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << what << " did not end";
  done.get();
}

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
    std::thread consumer([&] {
      while (Item* item = ring.Take()) {
        if (item->seq != received) ++bad;
        for (int i = 0; i < 255; ++i)
          if (item->words[i] != Word(item->seq, i)) ++bad;
        ++received;
        ring.Release();
      }
    });
    FinishesSoon(
        [&] {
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
        },
        "producing");
    consumer.join();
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
    std::thread consumer([&] {
      while (ring.Take()) {
        ++done;
        ring.Release();
      }
    });
    // The consumer has gone to sleep on the empty ring.
    while (ring.consumerWaits() == 0) std::this_thread::yield();
    FinishesSoon(
        [&] {
          for (int i = 0; i < 3; ++i) {
            ring.Claim()->seq = uint32_t(i);
            ring.Publish();
          }
          if (how == 0) {
            ring.Drain();
            EXPECT_EQ(done.load(), 3u);
          }
          ring.Close();
        },
        "handing over three items");
    consumer.join();
    EXPECT_EQ(done.load(), 3u);
  }
}

// A drain waits for the item the consumer still holds.
TEST(HandoffRing, DrainWaitsForTheItemInHand) {
  HandoffRing<Item> ring(4, 1);
  std::atomic<bool> releaseNow{false};
  std::atomic<bool> released{false};
  std::thread consumer([&] {
    while (ring.Take()) {
      while (!releaseNow.load()) std::this_thread::yield();
      released = true;
      ring.Release();
    }
  });
  ring.Claim()->seq = 1;
  ring.Publish();
  auto drained = std::async(std::launch::async, [&] {
    ring.Drain();
    return released.load();
  });
  EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  releaseNow = true;
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(drained.get());
  ring.Close();
  consumer.join();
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
    auto producer = std::async(std::launch::async, [&] { return full.Claim(); });
    auto drain = std::async(std::launch::async, [&] { full.Drain(); });
    while (full.producerWaits() == 0) std::this_thread::yield();
    full.Cancel();
    ASSERT_EQ(producer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(producer.get(), nullptr);
    ASSERT_EQ(drain.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(full.Take(), nullptr);  // the two published items are abandoned
    EXPECT_TRUE(full.cancelled());
  }
  {
    HandoffRing<Item> empty(2, 1);
    auto consumer = std::async(std::launch::async, [&] { return empty.Take(); });
    while (empty.consumerWaits() == 0) std::this_thread::yield();
    empty.Cancel();
    ASSERT_EQ(consumer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(consumer.get(), nullptr);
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
  auto producer = std::async(std::launch::async, [&] { return ring.Claim(); });
  while (ring.producerWaits() == 0) std::this_thread::yield();
  ring.Close();
  ASSERT_EQ(producer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(producer.get(), nullptr);
  for (uint32_t seq = 0; seq < 2; ++seq) {
    Item* item = ring.Take();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->seq, seq);
    ring.Release();
  }
  EXPECT_EQ(ring.Take(), nullptr);
}

}  // namespace
