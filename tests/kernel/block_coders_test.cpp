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

}  // namespace
}  // namespace kest::test
