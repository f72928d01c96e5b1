// The kernel's block coders with a coding of their own that logs what it is
// given: every block gets its frames in the order they were handed over,
// from one thread at a time; blocks come back in the order they were
// opened; blocks are coded side by side; the frames in flight stay within
// their bound; and a block that is not finished is not passed over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/block_coders.h"
#include "kernel/kernel.h"
#include "support/deadline.h"

namespace kest::test {
namespace {

using kernel::BlockCoders;
using kernel::BlockJob;

// Waits (up to 20 s) until `ready` holds.
template <typename F>
bool WaitFor(F ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A coding that appends each frame's tag (its `spare` word, one byte) to the
// block's bytes and notes any two threads on one block at once.
struct TagLog {
  std::mutex mutex;
  std::map<const BlockJob*, int> inside;  // threads in each block's coding now
  std::atomic<int> overlaps{0};

  BlockCoders::Coding Coding() {
    return {[this](BlockJob& job, HitFrame& f) {
              Enter(job);
              job.bytes[job.coder.writePos++] = uint8_t(f.spare);
              Leave(job);
            },
            [](BlockJob& job) { return job.coder.writePos; }};
  }
  void Enter(const BlockJob& job) {
    std::lock_guard<std::mutex> lock(mutex);
    if (++inside[&job] > 1) ++overlaps;
  }
  void Leave(const BlockJob& job) {
    std::lock_guard<std::mutex> lock(mutex);
    --inside[&job];
  }
};

// Hands over `frames` frames tagged block * 16 + frame to each of `blocks`
// blocks, ending each block with its last frame, the way the kernel does
// ahead of its caller (threads > 0) or in step (threads 0).
void FeedBlocks(BlockCoders& coders, int blocks, int frames, const BlockCoders::Coding& coding) {
  for (int b = 0; b < blocks; ++b) {
    BlockJob* job = coders.Open(kKernelBufferBytes, 2);
    for (int i = 0; i < frames; ++i) {
      const bool last = i == frames - 1;
      if (coders.threads() == 0) {
        HitFrame f{};
        f.spare = b * 16 + i;
        coding.frame(*job, f);
        if (last) coders.Keep(job, coding.finish(*job));
        continue;
      }
      if (last) coders.End(job);
      HitFrame* f = coders.Claim();
      ASSERT_NE(f, nullptr);
      f->spare = b * 16 + i;
      coders.Submit(job, f, last);
    }
  }
}

TEST(BlockCoders, EachBlockGetsItsFramesInOrderAndBlocksComeBackInOrder) {
  for (int threads : {0, 1, 2, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " coding threads");
    TagLog log;
    const BlockCoders::Coding coding = log.Coding();
    BlockCoders coders(6, coding);
    coders.SetThreads(threads);
    constexpr int kBlocks = 9, kFrames = 13;
    FeedBlocks(coders, kBlocks, kFrames, coding);
    coders.Drain();
    EXPECT_EQ(coders.waiting(), size_t(kBlocks));
    std::vector<uint8_t> out(kKernelBufferBytes);
    uint32_t words[4];
    for (int b = 0; b < kBlocks; ++b) {
      const uint32_t n = coders.Take(out.data(), words, true);
      ASSERT_EQ(n, 12u + kFrames) << "block " << b;
      EXPECT_EQ(std::memcmp(out.data(), "<BL>", 4), 0);
      for (int i = 0; i < kFrames; ++i) ASSERT_EQ(out[12 + size_t(i)], b * 16 + i) << "block " << b;
    }
    EXPECT_EQ(coders.Take(out.data(), words, true), 0u);
    EXPECT_EQ(log.overlaps.load(), 0);
    EXPECT_LE(coders.started(), threads);
    EXPECT_LE(coders.framesMade(), 6u);
  }
}

// The coding of block 0 waits until block 1 is being coded: that ends only
// when two blocks are coded at the same time.
TEST(BlockCoders, BlocksAreCodedSideBySide) {
  std::atomic<bool> secondStarted{false};
  std::atomic<bool> firstMet{false};
  BlockCoders::Coding coding{[&](BlockJob& job, HitFrame& f) {
                               if (f.spare / 16 == 1) secondStarted = true;
                               if (f.spare == 0) firstMet = WaitFor([&] { return secondStarted.load(); });
                               job.bytes[job.coder.writePos++] = uint8_t(f.spare);
                             },
                             [](BlockJob& job) { return job.coder.writePos; }};
  BlockCoders coders(64, coding);
  coders.SetThreads(2);
  ASSERT_TRUE(coders.StartCoding());
  FeedBlocks(coders, 2, 10, coding);
  std::vector<uint8_t> out(kKernelBufferBytes);
  uint32_t words[4];
  EXPECT_EQ(coders.Take(out.data(), words, true), 22u);
  EXPECT_EQ(coders.Take(out.data(), words, true), 22u);
  EXPECT_TRUE(firstMet.load());
  EXPECT_EQ(coders.started(), 2);
}

// A later block that is finished waits behind an earlier one that is not.
TEST(BlockCoders, TakeDoesNotPassOverABlockThatIsNotFinished) {
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  BlockCoders::Coding coding{[&](BlockJob& job, HitFrame& f) {
                               if (f.spare == 0) WaitFor([&] { return release.load(); });
                               job.bytes[job.coder.writePos++] = uint8_t(f.spare);
                             },
                             [&](BlockJob& job) {
                               ++finished;
                               return job.coder.writePos;
                             }};
  BlockCoders coders(64, coding);
  coders.SetThreads(2);
  ASSERT_TRUE(coders.StartCoding());
  FeedBlocks(coders, 2, 10, coding);
  ASSERT_TRUE(WaitFor([&] { return finished.load() == 1; }));  // block 1
  std::vector<uint8_t> out(kKernelBufferBytes, 0);
  uint32_t words[4];
  EXPECT_FALSE(coders.OldestReady());
  EXPECT_EQ(coders.Take(out.data(), words, false), 0u);
  EXPECT_EQ(coders.waiting(), 2u);
  release = true;
  ASSERT_EQ(coders.Take(out.data(), words, true), 22u);
  EXPECT_EQ(out[12], 0);
  ASSERT_EQ(coders.Take(out.data(), words, false), 22u);
  EXPECT_EQ(out[12], 16);
}

// A producer asleep in Claim when another thread stops the coders, that
// wakes only once the stop is over (the hook holds it at the wake-up): it
// gets no frame, and what it and the caller do next returns at once instead
// of reaching for a coding thread that is gone or waiting for a frame that
// no thread will code.
TEST(BlockCoders, AProducerThatWakesAfterTheStopFindsItStopped) {
  std::atomic<bool> codeNow{false};
  BlockCoders::Coding coding{[&](BlockJob& job, HitFrame& f) {
                               WaitUntil("the go-ahead to code", [&] { return codeNow.load(); });
                               job.bytes[job.coder.writePos++] = uint8_t(f.spare);
                             },
                             [](BlockJob& job) { return job.coder.writePos; }};
  BlockCoders coders(1, coding);
  coders.SetThreads(1);
  ASSERT_TRUE(coders.StartCoding());
  std::atomic<bool> woken{false};
  std::atomic<bool> stopOver{false};
  coders.SetClaimWokenHook([&] {
    woken = true;
    WaitUntil("the end of the stop", [&] { return stopOver.load(); });
  });
  // The only frame is with the coding thread, which holds it.
  BlockJob* job = coders.Open(kKernelBufferBytes, 2);
  coders.End(job);
  HitFrame* first = coders.Claim();
  ASSERT_NE(first, nullptr);
  coders.Submit(job, first, true);
  InBackground<HitFrame*> producer("the producer's claim", [&] { return coders.Claim(); });
  WaitUntil("the producer's sleep in Claim", [&] { return coders.claimWaits() == 1; });

  InBackground<void> stop("the stop", [&] { coders.Stop(); });
  WaitUntil("the producer's wake-up", [&] { return woken.load(); });
  codeNow = true;  // the coding thread ends its frame and leaves; the stop ends
  stop.Get();
  stopOver = true;
  HitFrame* late = producer.Get();
  EXPECT_EQ(late, nullptr) << "a frame was handed out after the stop";

  // The producer hands over what it got, the caller drains and stops again.
  HitFrame spare{};
  WithinDeadline("the hand-over, drain and stop after the stop", [&] {
    coders.Submit(job, late != nullptr ? late : &spare, false);
    coders.Drain();
    coders.Stop();
  });
  EXPECT_EQ(coders.Claim(), nullptr);
  EXPECT_TRUE(coders.stopped());
}

// Stopped coders stay stopped, whether threads ever ran or not: no frame is
// handed out, no coding thread starts again, stopping again does nothing,
// and blocks can still be coded in step.
TEST(BlockCoders, StoppedIsFinal) {
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "coding threads had started" : "no coding thread had started");
    TagLog log;
    const BlockCoders::Coding coding = log.Coding();
    BlockCoders coders(4, coding);
    coders.SetThreads(2);
    if (started) {
      ASSERT_TRUE(coders.StartCoding());
    }
    coders.Stop();
    coders.Stop();
    EXPECT_TRUE(coders.stopped());
    EXPECT_EQ(coders.started(), 0);
    EXPECT_EQ(coders.Claim(), nullptr);
    coders.SetThreads(2);
    EXPECT_EQ(coders.threads(), 0);
    EXPECT_FALSE(coders.StartCoding());
    EXPECT_EQ(coders.started(), 0);
    WithinDeadline("in-step blocks after the stop", [&] { FeedBlocks(coders, 3, 5, coding); });
    std::vector<uint8_t> out(kKernelBufferBytes);
    uint32_t words[4];
    for (int b = 0; b < 3; ++b) {
      ASSERT_EQ(coders.Take(out.data(), words, true), 12u + 5) << "block " << b;
      EXPECT_EQ(out[12], b * 16);
    }
    EXPECT_EQ(coders.started(), 0);
  }
}

}  // namespace
}  // namespace kest::test
