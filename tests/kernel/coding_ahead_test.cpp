// The kernel synthesising and coding frames on threads of their own while
// the caller quantises the next ones, and coding blocks side by side while
// the caller hands in later ones: the bytes are those of working in step,
// one thread allowed means no thread, the caller's buffer is written only
// while the caller is in a call, and frames and blocks in flight are given
// up cleanly by a new pass or the end of the state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/complex_mdct.h"
#include "kernel/kernel_helpers.h"
#include "support/deadline.h"

namespace kest::test {
namespace {

struct Coded {
  PassResult pass;
  bool coded, synthesised;  // on threads of their own
};

// One pass over a copy of records on a fresh state, with `threads` allowed.
Coded PassWith(int threads, bool askSizes, std::vector<MdctInterfaceData> records, PassOptions po,
               uint32_t capacity) {
  auto k = NewKernelState();
  k->threads = threads;
  k->capacity = capacity;
  KernelCalls calls{k.get()};
  po.askSizes = askSizes;
  PassResult pass = RunPass(calls, records, po);
  return {std::move(pass), k->blocks.started() > 0, k->synthesis != nullptr};
}

// A pass of synthetic frames; with a small capacity the frames have many
// large lines, so that blocks end early on the output guard.
struct PassCase {
  const char* name;
  int channels;
  uint32_t blockFrames;
  size_t frames;
  uint32_t seed;
  uint32_t capacity;
};

std::vector<MdctInterfaceData> RecordsFor(const PassCase& c) {
  SyntheticOptions so;
  so.channels = c.channels;
  if (c.capacity < kKernelBufferBytes) {
    so.silentBandPercent = 0;
    so.indexLo = 0;  // fine steps: many large lines
    so.indexHi = 10;
  }
  return MakeRecords(c.seed, c.frames + 4, so);
}

// The case coded in step on one thread, the reference of the others: a
// block per blockFrames frames, frames left out where the capacity is small.
Coded InStep(const PassCase& c, const std::vector<MdctInterfaceData>& records) {
  const Coded inStep = PassWith(1, true, records, {c.channels, c.blockFrames, true}, c.capacity);
  EXPECT_EQ(inStep.pass.blocks.size(), (c.frames + c.blockFrames - 1) / c.blockFrames);
  EXPECT_FALSE(inStep.coded || inStep.synthesised);
  uint32_t dropped = 0;
  for (uint32_t d : inStep.pass.blockDropped) dropped += d;
  EXPECT_EQ(dropped > 0, c.capacity < kKernelBufferBytes);
  return inStep;
}

TEST(KernelWorkingAhead, GivesTheBytesOfWorkingInStep) {
  const PassCase cases[] = {
      {"stereo", 2, 12, 40, 71, kKernelBufferBytes},
      {"mono", 1, 5, 23, 72, kKernelBufferBytes},
      {"stereo blocks that outgrow the buffer", 2, 12, 28, 73, 20000},  // they end early, on the coding thread
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = RecordsFor(c);
    const PassOptions po{c.channels, c.blockFrames, true};
    const Coded inStep = InStep(c, records);
    const struct {
      int threads;
      bool coded, synthesised;
    } runs[] = {{1, false, false}, {2, true, false}, {3, true, true}, {8, true, true}};
    for (const auto& run : runs) {
      SCOPED_TRACE(testing::Message() << run.threads << " threads");
      const Coded ahead = PassWith(run.threads, false, records, po, c.capacity);
      EXPECT_EQ(ahead.coded, run.coded);
      EXPECT_EQ(ahead.synthesised, run.synthesised);
      EXPECT_TRUE(ahead.pass.blocks == inStep.pass.blocks);
      EXPECT_EQ(ahead.pass.blockDropped, inStep.pass.blockDropped);
    }
  }
}

// Frames done in step, the sizes read after every frame: where a frame's
// synthesis saves no hit data the frame is coded at once while the
// synthesis thread (three threads or more) synthesises beside the caller,
// otherwise the caller waits for the synthesis and does it itself. The
// records carry hits in about a third of their channels, so both ways take
// turns; blocks, descriptor words and every size read are those of one
// thread.
TEST(KernelInStep, SynthesisBesideTheCodingGivesTheBytesOfOneThread) {
  const PassCase cases[] = {
      {"stereo", 2, 12, 60, 81, kKernelBufferBytes},
      {"mono", 1, 5, 33, 82, kKernelBufferBytes},
      {"stereo blocks that outgrow the buffer", 2, 12, 28, 83, 20000},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = RecordsFor(c);
    const PassOptions po{c.channels, c.blockFrames, true};
    const Coded inStep = InStep(c, records);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      const Coded run = PassWith(threads, true, records, po, c.capacity);
      EXPECT_EQ(run.synthesised, threads > 2);
      EXPECT_TRUE(run.pass.blocks == inStep.pass.blocks);
      EXPECT_EQ(run.pass.blockDropped, inStep.pass.blockDropped);
      EXPECT_EQ(run.pass.sizes, inStep.pass.sizes);
      EXPECT_EQ(run.pass.hitSizes, inStep.pass.hitSizes);
    }
  }
}

// What the kernel relies on to code a frame before its synthesis ran: a
// copy of a synthesis object's hit delay line, stepped with each call's
// hitIn, tells whether the call saves hit data; a call that does not sets
// hitOut's two presence flags to 0 and leaves every other byte of it.
TEST(KernelInStep, TheFollowedHitLineTellsWhichCallsSaveHitData) {
  for (int hitPercent : {10, 35, 90}) {
    SCOPED_TRACE(hitPercent);
    SyntheticOptions so;
    so.hitPartPercent = uint32_t(hitPercent);
    const auto records = MakeRecords(uint32_t(90 + hitPercent), 80, so);
    auto m = complex_mdct::Create();
    ASSERT_TRUE(m);
    m->Init();
    int32_t line[8];
    std::memcpy(line, m->hitFlags, sizeof line);
    int saved = 0, notSaved = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(i);
      const MdctInterfaceData& r = records[i];
      const bool saves = complex_mdct::StepHitLine(line, m->hitDelay, r.hitData[0]);
      HitData out;
      std::memset(&out, 0xA5, sizeof out);
      HitData untouched = out;
      m->ReverseMdctHits(r.spectrum[0], r.timeSignal[0], r.hitData[0], out);
      ASSERT_EQ(out.hasPart1 == 1, saves);
      ASSERT_EQ(std::memcmp(line, m->hitFlags, sizeof line), 0);
      if (saves) {
        ++saved;
        continue;
      }
      ++notSaved;
      untouched.hasPart1 = 0;
      untouched.hasPart2 = 0;
      ASSERT_EQ(std::memcmp(&out, &untouched, sizeof out), 0);
    }
    EXPECT_GT(saved, 0);
    EXPECT_GT(notSaved, 0);
  }
}

// Blocks handed in with QueueEncoder and taken later with TakeBlock, while
// later blocks are coding (one, several or all blocks ahead): the same
// blocks and descriptor words as CallEncoder in step, for any thread count,
// also when frames are left out and when frame sizes are read in between.
TEST(KernelBlocksSideBySide, GiveTheBlocksOfCodingInStep) {
  const PassCase cases[] = {
      {"stereo", 2, 12, 87, 171, kKernelBufferBytes},
      {"mono", 1, 5, 41, 172, kKernelBufferBytes},
      {"stereo blocks that outgrow the buffer", 2, 12, 50, 173, 20000},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = RecordsFor(c);
    const Coded inStep = InStep(c, records);
    PassOptions po{c.channels, c.blockFrames, true};
    po.queued = true;
    const struct {
      int threads;
      size_t ahead;  // blocks ended and not taken before one is taken
      bool askSizes;
    } runs[] = {{1, 0, false}, {2, 0, false}, {3, 3, false}, {8, 0, false},
                {8, 3, false}, {8, 1000, false}, {8, 3, true}, {2, 1000, true}};
    for (const auto& run : runs) {
      SCOPED_TRACE(testing::Message() << run.threads << " threads, " << run.ahead << " blocks ahead"
                                      << (run.askSizes ? ", sizes read" : ""));
      po.blocksAhead = run.ahead;
      const Coded queued = PassWith(run.threads, run.askSizes, records, po, c.capacity);
      EXPECT_EQ(queued.coded, run.threads > 1);
      EXPECT_TRUE(queued.pass.blocks == inStep.pass.blocks);
      EXPECT_EQ(queued.pass.blockDropped, inStep.pass.blockDropped);
      if (run.askSizes) {
        EXPECT_EQ(queued.pass.sizes, inStep.pass.sizes);
        EXPECT_EQ(queued.pass.hitSizes, inStep.pass.hitSizes);
      }
    }
  }
}

// Frame sizes that the kernel keeps for the caller, who reads none in
// between: each entry is what GetSize and GetHitSize read after that call
// in step, whether the frames are coded in step or ahead, blocks one after
// the other or side by side, also where a block ends early on the output
// guard (its last coded frame then carries the block's end, and the frames
// left out 0). No entry past the count is written, and the bytes are those
// of coding in step.
TEST(KernelKeptSizes, AreTheSizesReadInStep) {
  const PassCase cases[] = {
      {"stereo", 2, 12, 63, 271, kKernelBufferBytes},
      {"mono", 1, 5, 29, 272, kKernelBufferBytes},
      {"stereo blocks that outgrow the buffer", 2, 12, 40, 273, 20000},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = RecordsFor(c);
    const Coded inStep = InStep(c, records);
    ASSERT_EQ(inStep.pass.sizes.size(), c.frames);
    const struct {
      int threads;
      bool queued;
      size_t ahead;  // blocks ended and not taken before one is taken
      size_t kept;   // frames whose sizes are kept
    } runs[] = {{1, false, 0, c.frames},    {1, true, 2, c.frames},  {2, false, 0, c.frames},
                {3, false, 0, c.frames},    {3, true, 3, c.frames},  {8, true, 0, c.frames},
                {8, true, 1000, c.frames},  {8, true, 2, c.frames - 7}, {2, true, 1, 0}};
    for (const auto& run : runs) {
      SCOPED_TRACE(testing::Message() << run.threads << " threads" << (run.queued ? ", queued, " : "")
                                      << (run.queued ? std::to_string(run.ahead) + " blocks ahead" : "")
                                      << ", " << run.kept << " kept");
      PassOptions po{c.channels, c.blockFrames, true};
      po.askSizes = false;
      po.queued = run.queued;
      po.blocksAhead = run.ahead;
      po.keepSizes = true;
      po.keptFrames = run.kept;
      const Coded pass = PassWith(run.threads, false, records, po, c.capacity);
      EXPECT_EQ(pass.coded, run.threads > 1);
      EXPECT_TRUE(pass.pass.blocks == inStep.pass.blocks);
      ASSERT_EQ(pass.pass.sizes.size(), run.kept + kKeptGuard);
      const std::vector<int> sizes(inStep.pass.sizes.begin(), inStep.pass.sizes.begin() + long(run.kept));
      const std::vector<int> hitSizes(inStep.pass.hitSizes.begin(),
                                      inStep.pass.hitSizes.begin() + long(run.kept));
      EXPECT_EQ(std::vector<int>(pass.pass.sizes.begin(), pass.pass.sizes.begin() + long(run.kept)), sizes);
      EXPECT_EQ(std::vector<int>(pass.pass.hitSizes.begin(), pass.pass.hitSizes.begin() + long(run.kept)),
                hitSizes);
      for (size_t i = run.kept; i < run.kept + kKeptGuard; ++i) {
        EXPECT_EQ(pass.pass.sizes[i], kKeptGuardValue) << i;
        EXPECT_EQ(pass.pass.hitSizes[i], kKeptGuardValue) << i;
      }
    }
  }
}

// Sizes are kept for the pass that the next InitKernelLib starts only: the
// pass after it leaves the arrays alone (they may be gone by then).
TEST(KernelKeptSizes, AreKeptForOnePass) {
  const auto records = MakeRecords(281, 4 + 30, {});
  for (int threads : {1, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    auto k = NewKernelState();
    k->threads = threads;
    KernelCalls calls{k.get()};
    std::vector<int32_t> sizes(30, kKeptGuardValue), hitSizes(30, kKeptGuardValue);
    calls.KeepFrameSizes(sizes.data(), hitSizes.data(), 30);
    PassOptions po{2, 12, true};
    po.askSizes = false;
    po.queued = true;
    auto first = records;
    RunPass(calls, first, po);
    EXPECT_NE(sizes[0], kKeptGuardValue);
    EXPECT_NE(sizes[29], kKeptGuardValue);
    const auto keptSizes = sizes, keptHitSizes = hitSizes;
    std::fill(sizes.begin(), sizes.end(), kKeptGuardValue);
    std::fill(hitSizes.begin(), hitSizes.end(), kKeptGuardValue);
    auto second = records;
    po.askSizes = true;
    const PassResult again = RunPass(calls, second, po);
    EXPECT_EQ(sizes, std::vector<int32_t>(30, kKeptGuardValue));
    EXPECT_EQ(hitSizes, std::vector<int32_t>(30, kKeptGuardValue));
    // The second pass read its sizes itself: those the first one kept.
    EXPECT_EQ(again.sizes, std::vector<int>(keptSizes.begin(), keptSizes.end()));
    EXPECT_EQ(again.hitSizes, std::vector<int>(keptHitSizes.begin(), keptHitSizes.end()));
  }
}

// Nothing waits before a block ends; blocks that a pass ended but nobody
// took are given up by the next pass, whose blocks come out right; the same
// through the library's exports.
TEST(KernelBlocksSideBySide, BlocksNotTakenAreGivenUpByTheNextPass) {
  const auto abandoned = MakeRecords(191, 4 + 30, {});
  const auto next = MakeRecords(192, 4 + 30, {});
  auto reference = next;
  auto inStep = NewKernelState();
  inStep->threads = 1;
  KernelCalls stepCalls{inStep.get()};
  const PassResult expected = RunPass(stepCalls, reference, {2, 12, true});
  ASSERT_EQ(expected.blocks.size(), 3u);
  for (bool exports : {false, true}) {
    SCOPED_TRACE(exports ? "exports" : "own state");
    auto own = NewKernelState();
    own->threads = 4;
    if (exports) SetKernelThreads(4);
    KernelCalls calls{exports ? nullptr : own.get()};
    std::vector<uint8_t> buffer(kKernelBufferBytes);
    uint32_t words[4];
    auto records = abandoned;
    KernelData d = StartPass(calls, buffer.data(), records);
    EXPECT_EQ(calls.TakeBlock(buffer.data(), words, true), 0);
    for (size_t y = 0; y < 30; ++y) {  // two blocks ended, one left open
      d.frame = &records[4 + y];
      d.firstOfBlock = y % 12 == 0;
      d.lastOfBlock = y % 12 == 11;
      calls.QueueEncoder(d);
    }
    EXPECT_EQ(calls.State().blocks.waiting(), 2u);
    auto again = next;
    PassOptions po{2, 12, true};
    po.askSizes = false;
    po.queued = true;
    po.blocksAhead = 1;
    const PassResult pass = RunPass(calls, again, po);
    EXPECT_TRUE(pass.blocks == expected.blocks);
    EXPECT_EQ(calls.TakeBlock(buffer.data(), words, true), 0);
    if (exports) SetKernelThreads(0);
  }
}

// Frames coded ahead go to the kernel's own buffer; the caller's buffer
// receives the block in the call that ends it.
TEST(KernelWorkingAhead, CallersBufferIsWrittenWhenTheBlockEnds) {
  auto records = MakeRecords(81, 4 + 12, {});
  auto reference = records;
  auto k = NewKernelState();
  k->threads = 4;
  KernelCalls calls{k.get()};
  std::vector<uint8_t> buffer(kKernelBufferBytes, 0xA5);
  KernelData d = StartPass(calls, buffer.data(), records);
  for (size_t y = 0; y < 11; ++y) {
    d.frame = &records[4 + y];
    d.firstOfBlock = y == 0;
    EXPECT_EQ(calls.CallEncoder(d), 0);
  }
  ASSERT_NE(k->synthesis, nullptr);
  kernel::WaitForStages(*k);  // every frame handed on is coded
  for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << "byte " << i;
  d.frame = &records[15];
  d.firstOfBlock = 0;
  d.lastOfBlock = 1;
  const int n = calls.CallEncoder(d);
  ASSERT_GT(n, 12);
  for (size_t i = size_t(n); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << "byte " << i;

  // The same block coded in step.
  auto inStep = NewKernelState();
  inStep->threads = 1;
  KernelCalls stepCalls{inStep.get()};
  const PassResult pass = RunPass(stepCalls, reference, {2, 12, true});
  ASSERT_EQ(pass.blocks.size(), 1u);
  ASSERT_EQ(pass.blocks[0].size(), size_t(n));
  // Size and CRC are the caller's to fill in; the rest is the kernel's.
  EXPECT_EQ(std::memcmp(buffer.data(), pass.blocks[0].data(), 4), 0);
  EXPECT_EQ(std::memcmp(buffer.data() + 12, pass.blocks[0].data() + 12, size_t(n) - 12), 0);
  EXPECT_EQ(calls.GetBlkHdr()[1], uint32_t(n) - 12);
  uint32_t crc = 0;
  std::memcpy(&crc, pass.blocks[0].data() + 8, 4);
  EXPECT_EQ(calls.GetBlkHdr()[3], crc);
}

// Frames still in flight when a new pass starts are given up without
// touching the new pass, and a state with frames in flight ends at once.
TEST(KernelWorkingAhead, FramesInFlightAreGivenUpCleanly) {
  const auto abandoned = MakeRecords(91, 4 + 20, {});
  const auto next = MakeRecords(92, 4 + 30, {});
  std::vector<std::vector<uint8_t>> blocks[2];
  for (int threads : {1, 4}) {
    auto k = NewKernelState();
    k->threads = threads;
    KernelCalls calls{k.get()};
    std::vector<uint8_t> buffer(kKernelBufferBytes);
    auto records = abandoned;
    KernelData d = StartPass(calls, buffer.data(), records);
    for (size_t y = 0; y < 20; ++y) {  // a block that never ends
      d.frame = &records[4 + y];
      d.firstOfBlock = y == 0;
      calls.CallEncoder(d);
    }
    auto again = next;
    blocks[threads > 1] = RunPass(calls, again, {2, 12, true, false}).blocks;
    EXPECT_EQ(k->synthesis != nullptr, threads > 1);

    // A block left open with frames in flight when the state goes.
    again = next;
    d = StartPass(calls, buffer.data(), again);
    for (size_t y = 0; y < 25; ++y) {
      d.frame = &again[4 + y];
      d.firstOfBlock = y == 0;
      calls.CallEncoder(d);
    }
    WithinDeadline("the end of a state with frames in flight", [&k] { k.reset(); });
  }
  ASSERT_EQ(blocks[0].size(), 3u);
  EXPECT_TRUE(blocks[1] == blocks[0]);
}

// A program that ends while its frames are still on their way (a caller that
// gives up in the middle of a block) ends cleanly: the stages stop before the
// statics they use are destroyed.
TEST(KernelWorkingAhead, ProgramEndsCleanlyWithFramesInFlight) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the module state has no threads yet
  for (int run = 0; run < 4; ++run) {
    EXPECT_EXIT(
        {
          SetKernelThreads(4);
          auto records = MakeRecords(95, 4 + 40, {});
          std::vector<uint8_t> buffer(kKernelBufferBytes);
          KernelCalls exports;
          KernelData d = StartPass(exports, buffer.data(), records);
          for (size_t y = 0; y < 40; ++y) {
            d.frame = &records[4 + y];
            d.firstOfBlock = y == 0;
            exports.CallEncoder(d);
          }
          std::exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kest::test
