// The decoder's two threaded hand-overs on their own. Blocks decoded ahead:
// every block comes whole and in order (its packed records, report, noise
// word and tail as the caller's own run of the block gives them) whatever
// the helpers and the store, a block the store cannot hold is given up, and
// the helpers end while they wait for a chunk, leaving the block taken
// readable. The PCM writer: its own thread writes exactly what the decoding
// thread would, and an output that fails does so at the same byte, which
// the decoding thread learns at its next drain.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "decoder/bitstream/byte_source.h"
#include "decoder/stream/blocks_ahead.h"
#include "decoder/stream/frame_pack.h"
#include "decoder/wav/wav_output.h"
#include "support/deadline.h"
#include "support/kest_writer.h"
#include "support/random_frames.h"
#include "support/scratch_dir.h"

namespace kest {
namespace {

using test::WaitUntil;
using test::WithinDeadline;

constexpr uint32_t kBlockFrames = 20;

// Random frames; dense ones (every line coded, many escapes) pack into about
// 2 KB, so that a block takes more than one chunk.
std::vector<uint8_t> File(uint32_t seed, size_t frames, bool dense = false) {
  test::TestRng rng(seed);
  test::RandomFrameOptions o;
  o.maxEscapeBits = 12;
  if (dense) {
    o.lineDensityPercent = 100;
    o.absentLinesPercent = 0;
    o.escapePercent = 60;
    o.maxEscapeBits = 20;
  }
  test::KestWriteOptions w;
  w.blockFrames = kBlockFrames;
  return test::WriteKest(test::RandomHitFrames(rng, frames, o), w);
}

BlockSpan SpanOf(uint32_t b, uint64_t frames) {
  BlockSpan s;
  s.index = b;
  s.planned = static_cast<uint32_t>(std::min<uint64_t>(kBlockFrames, frames - uint64_t{b} * kBlockFrames));
  return s;
}

// Block b as the caller's own coder decodes it: its packed frames, one
// after the other, and how it ends.
struct Reference {
  std::vector<uint8_t> packed;
  BlockReport report;
  BlockRun::Step tail = BlockRun::Step::kFrame;
  uint32_t seed = 0;
  size_t chunks = 0;  // of the store, as the helpers fill them
};
Reference DecodeHere(const Container& c, const std::vector<uint8_t>& file, const BlockSpan& span) {
  MemoryByteSource src(file.data(), file.size());
  auto storage = std::make_unique<AriLossyStorage>();
  auto frames = std::make_unique<HitFrame[]>(2);
  std::vector<uint8_t> scratch(kMaxPackedFrameBytes);
  Reference r;
  size_t used = 0;  // bytes of the last chunk
  BlockRun run;
  run.Begin(*storage, &src, c, span);
  for (uint32_t i = 0; i < span.planned; ++i) {
    HitFrame& f = frames[i & 1];
    ClearHitStreams(f);
    const BlockRun::Step step = run.Next(f);
    if (step != BlockRun::Step::kFrame) {
      r.tail = step;
      break;
    }
    const size_t n = PackFrame(f, i > 0 ? &frames[(i - 1) & 1] : nullptr, run.InputPosition(), scratch.data());
    if (r.chunks == 0 || used + n > kAheadChunkBytes) {
      ++r.chunks;
      used = 0;
    }
    used += n;
    r.packed.insert(r.packed.end(), scratch.begin(), scratch.begin() + static_cast<long>(n));
  }
  if (r.tail != BlockRun::Step::kEnd) run.Finish(frames[0]);
  r.report = run.report();
  r.seed = run.StartSeed();
  return r;
}

std::vector<uint8_t> PackedOf(const AheadBlock& b) {
  std::vector<uint8_t> out;
  for (size_t k = 0; k < b.chunks.size(); ++k) out.insert(out.end(), b.Chunk(k), b.Chunk(k) + b.used[k]);
  return out;
}

// Block `b` as taken against its reference. (The block number goes into
// the messages rather than a SCOPED_TRACE: the checks may run on a thread
// of the test's own, whose trace storage would outlive the test.)
void ExpectSameBlock(const AheadBlock& got, const Reference& want, uint32_t b) {
  EXPECT_EQ(PackedOf(got), want.packed) << "block " << b;
  EXPECT_EQ(got.report.decoded, want.report.decoded) << "block " << b;
  EXPECT_EQ(got.report.hdr.runningCrc, want.report.hdr.runningCrc) << "block " << b;
  EXPECT_EQ(got.report.Damaged(), want.report.Damaged()) << "block " << b;
  EXPECT_EQ(got.tail, want.tail) << "block " << b;
  EXPECT_EQ(got.startSeed, want.seed) << "block " << b;
}

TEST(BlocksAhead, BlocksComeWholeAndInOrderOrAreGivenUp) {
  constexpr uint64_t kFrames = 7 * kBlockFrames + 9;
  const std::vector<uint8_t> file = File(17, kFrames, true);
  MemoryByteSource src(file.data(), file.size());
  Container c;
  ASSERT_EQ(ReadContainer(src, c), kContainerOk);
  const uint32_t blocks = 8;
  std::vector<Reference> refs;
  size_t largest = 0;
  for (uint32_t b = 0; b < blocks; ++b) {
    refs.push_back(DecodeHere(c, file, SpanOf(b, kFrames)));
    largest = std::max(largest, refs.back().packed.size());
  }
  // Blocks of this file need more than one chunk.
  ASSERT_GT(largest, kAheadChunkBytes);
  // Stores that hold every block, and stores smaller than most: a block
  // that needs more chunks than there are is given up; another may be,
  // when the helpers of later blocks hold the chunks as it is needed next.
  const struct {
    int helpers;
    size_t chunks;
  } cases[] = {{1, BlocksAhead::kRecordChunks}, {3, BlocksAhead::kRecordChunks}, {5, BlocksAhead::kRecordChunks},
               {3, 1}, {2, 2}, {4, 3}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.helpers << " helpers, " << k.chunks << " chunks");
    BlocksAhead ahead(c, src, [](uint32_t b) { return SpanOf(b, kFrames); }, 0, blocks, k.helpers, k.chunks);
    ASSERT_EQ(ahead.helpers(), k.helpers);
    AheadBlock block;
    int givenUp = 0;
    WithinDeadline("taking every block", [&] {
      for (uint32_t b = 0; b < blocks; ++b) {
        ahead.Take(b, block);
        if (block.givenUp) {
          ++givenUp;
          EXPECT_TRUE(block.chunks.empty()) << "block " << b;
          continue;
        }
        EXPECT_LE(refs[b].chunks, k.chunks) << "block " << b << " kept in more chunks than the store has";
        ExpectSameBlock(block, refs[b], b);
        // Read: the chunks go back as a walker hands them back.
        for (size_t i = 0; i < block.chunks.size(); ++i) ahead.Return(block, i);
      }
    });
    int tooLarge = 0;
    for (const Reference& r : refs) tooLarge += r.chunks > k.chunks;
    if (k.chunks == BlocksAhead::kRecordChunks) {
      EXPECT_EQ(givenUp, 0);
    } else {
      EXPECT_GE(givenUp, tooLarge);
    }
  }
}

TEST(BlocksAhead, AHelperWaitingForAChunkEndsAndTheBlockTakenStaysReadable) {
  constexpr uint64_t kFrames = 6 * kBlockFrames;
  const std::vector<uint8_t> file = File(29, kFrames);
  MemoryByteSource src(file.data(), file.size());
  Container c;
  ASSERT_EQ(ReadContainer(src, c), kContainerOk);
  const Reference first = DecodeHere(c, file, SpanOf(0, kFrames));
  // Room for block 0 alone: the walker holds block 0's chunks and hands
  // none back, so the helper finds none for block 1 and waits. One helper,
  // so block 0 is decoded whole before any chunk goes to a later block
  // (with more, a later block's helper could take chunks first and block 0,
  // needed next, would be given up).
  auto ahead = std::make_unique<BlocksAhead>(c, src, [](uint32_t b) { return SpanOf(b, kFrames); }, 0, 6, 1,
                                             first.chunks);
  AheadBlock block;
  WithinDeadline("taking block 0", [&] { ahead->Take(0, block); });
  ASSERT_FALSE(block.givenUp);
  WaitUntil("a helper waiting for a chunk", [&] { return ahead->pool().waits().chunk >= 1; });
  WithinDeadline("ending the helpers", [&] { ahead.reset(); });
  ExpectSameBlock(block, first, 0);
}

// ---- the PCM writer ----

std::vector<uint8_t> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Puts `frames` frames of changing samples (a half frame every seventh)
// through a writer, draining now and then; the writes accepted, in bytes
// put, and whether a drain or a put found the output failed.
struct Written {
  int64_t put = 0;
  bool failed = false;
};
Written PutFrames(PcmWriter& w, int frames) {
  Written r;
  std::vector<int16_t> pcm(2048);
  for (int f = 0; f < frames && !r.failed; ++f) {
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(f * 977 + int(i) * 31);
    const size_t samples = f % 7 == 3 ? 1024 : 2048;
    if (!w.Put(pcm.data(), samples)) r.failed = true;
    r.put += int64_t(2 * samples);
    if (f % 50 == 49 && !w.Drain()) r.failed = true;
  }
  if (!w.Drain()) r.failed = true;
  return r;
}

TEST(PcmWriter, ItsThreadWritesWhatTheDecodingThreadWould) {
  for (int frames : {1, 8, 9, 23, 300}) {
    SCOPED_TRACE(testing::Message() << frames << " frames");
    ScratchDir dir;
    std::vector<uint8_t> files[2];
    for (bool threaded : {false, true}) {
      const std::string path = dir.sub(threaded ? "threaded.wav" : "inline.wav");
      WavOutput out;
      ASSERT_TRUE(out.Create(path)) << out.error();
      out.Start(0);
      {
        PcmWriter w(out, threaded);
        ASSERT_EQ(w.threaded(), threaded);
        const Written r = WithinDeadline("writing", [&] { return PutFrames(w, frames); });
        EXPECT_FALSE(r.failed);
        EXPECT_EQ(w.Tell(), kWavHeaderBytes + r.put);
        w.Stop();
        EXPECT_EQ(w.syncError(), 0);
      }
      uint8_t header[kWavHeaderBytes];
      BuildWavHeader(header, uint32_t(out.Tell() - 8), uint32_t(out.Tell() - kWavHeaderBytes));
      out.Finish(header, out.Tell());
      ASSERT_FALSE(out.failed()) << out.error();
      files[threaded] = Bytes(path);
    }
    EXPECT_GT(files[0].size(), size_t{kWavHeaderBytes});
    EXPECT_EQ(files[0], files[1]);
  }
}

TEST(PcmWriter, AFailingOutputFailsAtTheSameByteOnEitherThread) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  int64_t reached[2] = {-1, -1};
  std::string errors[2];
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "own thread" : "decoding thread");
    WavOutput out;
    ASSERT_TRUE(out.Create("/dev/full")) << out.error();
    ASSERT_TRUE(out.inPlace());
    out.Start(0);
    PcmWriter w(out, threaded);
    // Far more than the output's buffer: the writes fail on the way.
    const Written r = WithinDeadline("writing", [&] { return PutFrames(w, 400); });
    EXPECT_TRUE(r.failed) << "the decoding thread learns of the failure";
    w.Stop();
    EXPECT_TRUE(out.failed());
    reached[threaded] = out.Tell();
    errors[threaded] = out.error();
  }
  EXPECT_EQ(reached[0], reached[1]);
  EXPECT_EQ(errors[0], errors[1]);
}

}  // namespace
}  // namespace kest
