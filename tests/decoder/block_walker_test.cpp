// The block walker's reports and its silence: what it says of each block,
// and that a block's frames from its damage on are silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "decoder/bitstream/byte_source.h"
#include "decoder/bitstream/frame_syntax.h"
#include "decoder/stream/block_walker.h"
#include "decoder/stream/frame_pack.h"
#include "platform/byte_order.h"
#include "support/damage.h"
#include "support/kest_writer.h"
#include "support/random_frames.h"

namespace kest {
namespace {

struct Walk {
  std::vector<BlockReport> reports;
  std::vector<int16_t> pcm;
};

Walk WalkAll(const std::vector<uint8_t>& file) {
  MemoryByteSource src(file.data(), file.size());
  Container c;
  EXPECT_EQ(ReadContainer(src, c), kContainerOk);
  BlockWalker w(&src, c);
  Walk out;
  w.OnBlockEnd([&](const BlockReport& r) { out.reports.push_back(r); });
  int16_t pcm[2048];
  while (w.Next(pcm)) out.pcm.insert(out.pcm.end(), pcm, pcm + 2048);
  EXPECT_EQ(out.pcm.size(), 2048 * w.Frames());
  return out;
}

std::vector<uint8_t> File(uint32_t seed, size_t frames, uint32_t blockFrames) {
  test::TestRng rng(seed);
  test::RandomFrameOptions o;
  o.maxEscapeBits = 12;
  test::KestWriteOptions w;
  w.blockFrames = blockFrames;
  return test::WriteKest(test::RandomHitFrames(rng, frames, o), w);
}

bool SilentFrom(const Walk& w, uint64_t fromFrame, uint64_t toFrame) {
  return std::all_of(w.pcm.begin() + static_cast<long>(2048 * fromFrame),
                     w.pcm.begin() + static_cast<long>(2048 * toFrame), [](int16_t v) { return v == 0; });
}

TEST(BlockWalker, ReportsEveryBlockOfAnIntactFile) {
  const Walk w = WalkAll(File(1, 23, 10));
  ASSERT_EQ(w.reports.size(), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    const BlockReport& r = w.reports[k];
    EXPECT_EQ(r.index, k);
    EXPECT_EQ(r.planned, k < 2 ? 10u : 3u);
    EXPECT_EQ(r.decoded, r.planned);
    EXPECT_FALSE(r.Damaged());
    EXPECT_EQ(r.hdr.crc, r.hdr.runningCrc);
    EXPECT_EQ(r.hdr.size + 12, r.tableSize);
  }
}

// Damage found by the coder, or the input ending inside a block: that frame
// and the rest of the block are silent once the overlap and a running
// correction have faded (two frames and at most three more).
TEST(BlockWalker, FramesFromTheDamageOnAreSilent) {
  const std::vector<uint8_t> good = File(2, 60, 30);
  const test::KestLayout l = test::LayoutOf(good);
  const auto [first, end] = test::BlockBytes(l, 0);
  std::vector<uint8_t> ff = good;
  std::fill(ff.begin() + static_cast<long>((first + end) / 2), ff.begin() + static_cast<long>(end), 0xFF);
  const auto [first1, end1] = test::BlockBytes(l, 1);
  const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>((first1 + end1) / 2));
  for (const auto& [what, file, block] : {std::tuple{"0xFF in the second half", ff, 0u},
                                          std::tuple{"input ends inside the last block", cut, 1u}}) {
    SCOPED_TRACE(what);
    const Walk w = WalkAll(file);
    ASSERT_EQ(w.reports.size(), 2u);
    const BlockReport& r = w.reports[block];
    EXPECT_TRUE(r.damagedData);
    EXPECT_TRUE(r.Damaged());
    EXPECT_LT(r.decoded, 28u);
    EXPECT_TRUE(SilentFrom(w, 30 * block + r.decoded + 5, 30 * (block + 1)));
  }
}

TEST(BlockWalker, EarlyEndIsCompletedAndAMissingBlockIsSilent) {
  const std::vector<uint8_t> good = File(3, 30, 10);
  const Walk zeroed = WalkAll(test::Damaged(good, 1, test::Damage::kZeroed));
  ASSERT_EQ(zeroed.reports.size(), 3u);
  EXPECT_TRUE(zeroed.reports[1].endedEarly);
  EXPECT_EQ(zeroed.reports[1].decoded, 0u);
  EXPECT_EQ(zeroed.reports[2].decoded, 10u);
  EXPECT_TRUE(SilentFrom(zeroed, 15, 20));

  const Walk empty = WalkAll(test::Damaged(good, 1, test::Damage::kCutAtStart));
  ASSERT_EQ(empty.reports.size(), 3u);
  EXPECT_TRUE(empty.reports[1].missing);
  EXPECT_FALSE(empty.reports[2].Damaged());
  EXPECT_TRUE(SilentFrom(empty, 15, 20));
}

// Blocks coded with 12 frames in a header that says 8: each is cut after its
// eighth frame, and the time line has the 8 frames of each listed block.
TEST(BlockWalker, BlocksLongerThanPlannedAreCut) {
  test::TestRng rng(4);
  test::KestWriteOptions o;
  o.blockFrames = 12;
  o.editHeader = [](Header& h) { h.blocksize = 8; };
  const Walk w = WalkAll(test::WriteKest(test::RandomHitFrames(rng, 24, {}), o));
  ASSERT_EQ(w.reports.size(), 2u);
  for (const BlockReport& r : w.reports) {
    EXPECT_TRUE(r.cut);
    EXPECT_FALSE(r.endedEarly);
    EXPECT_EQ(r.decoded, 8u);
  }
  EXPECT_EQ(w.pcm.size(), 16 * 2048u);
}

// An input that ends inside a block: the frame that reads past the end, and
// every later one of the block, are silent, even where the 0xFF bytes that
// stand in for the missing ones would decode without a fault.
TEST(BlockWalker, InputEndingInsideABlockSilencesTheFrameThatReadsPastIt) {
  const std::vector<uint8_t> good = File(5, 60, 30);
  const test::KestLayout l = test::LayoutOf(good);
  const auto [first, end] = test::BlockBytes(l, 1);
  for (size_t keep : {size_t{40}, (end - first) / 3, (end - first) / 2, end - first - 7}) {
    SCOPED_TRACE(keep);
    // The frames whose reads stay inside the kept bytes, from the intact file.
    MemoryByteSource src(good.data(), good.size());
    ASSERT_TRUE(src.Seek(static_cast<int64_t>(first), ByteSource::Origin::kStart));
    auto st = std::make_unique<AriLossyStorage>();
    auto frame = std::make_unique<HitFrame>();
    StartDecodeBlock(*st, src, static_cast<uint32_t>(end - first), 2);
    uint32_t inside = 0;
    while (inside < 30 && load_hits(*st, *frame) == 0 && st->byteCount <= keep) ++inside;

    const Walk w = WalkAll(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(first + keep)));
    ASSERT_EQ(w.reports.size(), 2u);
    EXPECT_EQ(w.reports[1].decoded, inside);
    EXPECT_TRUE(w.reports[1].damagedData);
  }
}

// What keeps the time line shorter than a header claims, as the walker
// tells it (and the decode program's message names it): the blocks of the
// table, the input's bytes (32 frames a byte), or the WAV's 4 GiB.
TEST(BlockWalker, TellsWhichBoundCutTheClaimedFrames) {
  const std::vector<uint8_t> six = File(3, 6, 430);
  std::vector<uint8_t> claimsMore = six;
  plat::StoreLe32(claimsMore.data() + 24, 0xFFFFFFFFu);  // framecount
  const std::vector<uint8_t> tiny = test::HeaderOnlyBlockFile(0xFFFFFFFFu, 0xFFFFFFFFu);
  std::vector<uint8_t> large = tiny;
  large.resize(40000);  // 1.28 million frames' worth of bytes, more than a WAV holds
  struct Case {
    const char* what;
    const std::vector<uint8_t>& file;
    FramesBound bound;
    uint64_t frames;
  } cases[] = {
      {"nothing", six, FramesBound::kNone, 6},
      {"the table", claimsMore, FramesBound::kTable, 430},
      {"the input's bytes", tiny, FramesBound::kInputBytes, 64 * kFramesPerInputByte},
      {"the WAV's size", large, FramesBound::kWavSize, kMaxTimelineFrames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryByteSource src(c.file.data(), c.file.size());
    Container ct;
    ASSERT_EQ(ReadContainer(src, ct), kContainerOk);
    const BlockWalker w(&src, ct);
    EXPECT_EQ(w.Bound(), c.bound);
    EXPECT_EQ(w.Frames(), c.frames);
    EXPECT_EQ(w.FramesBeyond(), LoadHeader(c.file.data(), kHeaderBytes).framecount - c.frames);
  }
}

// Packed frame records give back what the signal path reads, bit for bit:
// band values changing in any one band (the last one included), escapes,
// dense and empty lines, hit parts, side words, the post-hit flag.
TEST(FramePack, KeepsEverythingTheSignalPathReads) {
  test::TestRng rng(7);
  std::vector<HitFrame> frames;
  for (uint32_t density : {0u, 30u, 100u}) {
    test::RandomFrameOptions o;
    o.lineDensityPercent = density;
    o.escapePercent = density == 100 ? 50 : 3;
    o.hitPartPercent = density == 0 ? 0 : 60;
    const std::vector<HitFrame> some = test::RandomHitFrames(rng, 12, o);
    frames.insert(frames.end(), some.begin(), some.end());
  }
  // Frames that differ from the one before in a single band value.
  for (int c = 0; c < 2; ++c)
    for (int b : {0, 14, kBandCount - 1}) {
      HitFrame f = frames.back();
      f.bandIndex[c][b] += c == 0 ? 1 : -300;
      frames.push_back(f);
    }
  std::vector<uint8_t> block = test::EncodeBlock(frames.data(), frames.size(), 2);
  MemoryByteSource src(block.data(), block.size());
  auto st = std::make_unique<AriLossyStorage>();
  StartDecodeBlock(*st, src, static_cast<uint32_t>(block.size()), 2);
  std::vector<HitFrame> decoded(frames.size());
  std::vector<uint8_t> packed;
  for (size_t i = 0; i < frames.size(); ++i) {
    ClearHitStreams(decoded[i]);
    ASSERT_EQ(load_hits(*st, decoded[i]), 0);
    PackFrame(decoded[i], i ? &decoded[i - 1] : nullptr, 1000 + 7 * i, packed);
  }
  auto out = std::make_unique<HitFrame>();
  std::memset(out.get(), 0x5A, sizeof *out);
  const uint8_t* p = packed.data();
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    uint64_t position = 0;
    p = UnpackFrame(p, i == 0, *out, &position);
    EXPECT_EQ(position, 1000 + 7 * i);
    std::string why;
    EXPECT_TRUE(test::SameCodedFrame(*out, decoded[i], 2, &why)) << why;
  }
  EXPECT_EQ(p, packed.data() + packed.size());
}

// A file that ends around the last block's 12-byte BlockHeader: one byte
// short of it, the block is missing; with the header whole, the block is
// there (its line is printed) but damaged, its data ending before the 17
// bytes that start its coder. Either way its frames are silent in a file
// with a frame count, and the time line ends at its start in a file without
// one (frame count 0).
TEST(BlockWalker, LastBlockCutAroundItsHeader) {
  const std::vector<uint8_t> good = File(6, 30, 10);
  const test::KestLayout l = test::LayoutOf(good);
  ASSERT_EQ(l.table.size(), 3u);
  const size_t at = l.tag + l.table[2];
  for (bool frameCount : {true, false}) {
    for (const auto& [past, missing] : {std::pair{11, true}, std::pair{12, false}, std::pair{13, false}}) {
      SCOPED_TRACE(std::string(frameCount ? "frame count 30" : "frame count 0") + ", input ends at the block's start + " +
                   std::to_string(past));
      std::vector<uint8_t> file(good.begin(), good.begin() + static_cast<long>(at + past));
      if (!frameCount) plat::StoreLe32(file.data() + l.tag + 24, 0);
      const Walk w = WalkAll(file);
      ASSERT_EQ(w.reports.size(), 3u);
      EXPECT_FALSE(w.reports[0].Damaged());
      EXPECT_FALSE(w.reports[1].Damaged());
      const BlockReport& r = w.reports[2];
      EXPECT_EQ(r.missing, missing);
      EXPECT_EQ(r.damagedData, !missing);
      EXPECT_EQ(r.decoded, 0u);
      EXPECT_EQ(r.planned, frameCount ? 10u : 0u);
      ASSERT_EQ(w.pcm.size(), 2048u * (frameCount ? 30 : 20));
      if (frameCount) {
        EXPECT_TRUE(SilentFrom(w, 25, 30));
      }
    }
  }
}

}  // namespace
}  // namespace kest
