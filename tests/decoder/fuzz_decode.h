// Decoding of arbitrary bytes, shared by the bounded fuzz test and the
// libFuzzer target: whatever the input, the decoder must stay inside its
// tables and its block, and return values within their ranges.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "decoder/bitstream/ari_storage.h"
#include "decoder/bitstream/byte_source.h"
#include "decoder/bitstream/container.h"
#include "decoder/bitstream/frame_syntax.h"
#include "decoder/stream/block_walker.h"
#include "platform/byte_order.h"
#include "support/fuzz_check.h"

namespace kest::test {

inline void CheckHitPart(const uint8_t* flags, const int8_t* values) {
  for (int i = 0; i < 376; ++i) KEST_FUZZ_CHECK(flags[i] == 0 || flags[i] == 0xFF);
  for (int i = 0; i < 256; ++i) KEST_FUZZ_CHECK(values[i] >= -15 && values[i] <= 15);
}

// Decodes up to maxFrames frames of a block made of data[0..n) with the given
// block limit. Returns the number of frames decoded before the end-of-block
// decision (or maxFrames).
inline int DecodeArbitraryBlock(AriLossyStorage& s, const uint8_t* data, size_t n, uint32_t limit, int channels,
                                int maxFrames) {
  MemoryByteSource src(data, n);
  StartDecodeBlock(s, src, limit, channels);
  auto f = std::make_unique<HitFrame>();
  std::memset(f.get(), 0, sizeof(HitFrame));
  int frames = 0;
  for (; frames < maxFrames; ++frames) {
    const int end = load_hits(s, *f);
    KEST_FUZZ_CHECK(s.byteCount <= limit);
    if (end) break;
    const int nc = channels < 2 ? 1 : 2;
    for (int c = 0; c < nc; ++c) {
      KEST_FUZZ_CHECK(f->sideWord[c] >= 0 && f->sideWord[c] <= 31);
      const int lines = (c == 0 || f->postHit) ? kLinesChannel0 : kLinesChannel1;
      for (int i = 0; i < 1024; ++i) {
        const int32_t v = f->quantLines[c][i];
        KEST_FUZZ_CHECK(v >= -kMaxValueMagnitude && v <= kMaxValueMagnitude);
        if (i >= lines) KEST_FUZZ_CHECK(v == 0);
      }
      const HitData& h = f->hitData[c];
      KEST_FUZZ_CHECK(h.hasPart1 == 0 || h.hasPart1 == 1);
      KEST_FUZZ_CHECK(h.hasPart2 == 0 || h.hasPart2 == 1);
      KEST_FUZZ_CHECK(h.slot1 >= 0 && h.slot1 <= 31);
      KEST_FUZZ_CHECK(h.slot2 >= 0 && h.slot2 <= 31);
      CheckHitPart(h.flags1, h.values1);
      CheckHitPart(h.flags2, h.values2);
    }
    KEST_FUZZ_CHECK(f->postHit == 0 || f->postHit == 1);
  }
  KEST_FUZZ_CHECK(src.Tell() <= static_cast<int64_t>(limit));
  return frames;
}

// Reads a container from arbitrary bytes and asks for every block's size.
inline void ReadArbitraryContainer(const uint8_t* data, size_t n) {
  MemoryByteSource src(data, n);
  Container c;
  if (ReadContainer(src, c) != kContainerOk) return;
  KEST_FUZZ_CHECK(c.table.size() <= n);
  const uint32_t usable = c.UsableBlocks();
  KEST_FUZZ_CHECK(usable <= c.table.size());
  for (uint32_t k = 0; k < usable + 2 && k < 100000; ++k) (void)c.BlockSize(k);
}

// What a walk yields: every frame's samples and every block's report.
struct WalkResult {
  std::vector<int16_t> pcm;
  std::vector<BlockReport> reports;
};

inline bool SameReport(const BlockReport& a, const BlockReport& b) {
  return a.index == b.index && std::memcmp(&a.hdr, &b.hdr, sizeof a.hdr) == 0 && a.tableSize == b.tableSize &&
         a.planned == b.planned && a.decoded == b.decoded && a.missing == b.missing && a.endedEarly == b.endedEarly &&
         a.cut == b.cut && a.damagedData == b.damagedData;
}

// Walks a whole file from arbitrary bytes through the block walker and the
// signal path (dequantisation, inverse transform, post-hit correction,
// limiter) with `threads` threads, at most maxFrames frames. The walk must
// keep to its plan: blocks in order, each yielding its planned frames, never
// more frames than the time line and never more than the input can hold.
inline WalkResult WalkArbitraryFileWith(const uint8_t* data, size_t n, uint64_t maxFrames, int threads) {
  WalkResult out;
  MemoryByteSource src(data, n);
  Container c;
  if (ReadContainer(src, c) != kContainerOk) return out;
  KEST_FUZZ_CHECK(c.table.size() * 4 <= n);
  BlockWalker w(&src, c);
  w.SetThreads(threads);
  KEST_FUZZ_CHECK(w.Frames() <= w.Capacity());
  KEST_FUZZ_CHECK(w.Capacity() <= n * kFramesPerInputByte);
  KEST_FUZZ_CHECK(w.BlockLength() == c.header.blocksize);
  uint64_t frames = 0, reported = 0;
  uint32_t nextBlock = 0;
  w.OnBlockEnd([&](const BlockReport& r) {
    KEST_FUZZ_CHECK(r.index == nextBlock);
    ++nextBlock;
    KEST_FUZZ_CHECK(r.decoded <= r.planned);
    KEST_FUZZ_CHECK(r.planned <= w.BlockLength());
    KEST_FUZZ_CHECK(!r.missing || r.decoded == 0);
    reported += r.planned;
    out.reports.push_back(r);
  });
  int16_t pcm[2048];
  while (frames < maxFrames && w.Next(pcm)) {
    ++frames;
    KEST_FUZZ_CHECK(w.Position() == frames);
    KEST_FUZZ_CHECK(frames <= w.Frames());
    out.pcm.insert(out.pcm.end(), pcm, pcm + 2048);
  }
  // Every finished block accounted for exactly its frames.
  KEST_FUZZ_CHECK(reported <= frames);
  KEST_FUZZ_CHECK(frames - reported < w.BlockLength() || frames == 0);
  return out;
}

// The walk with one thread and with blocks decoded ahead on helpers (which
// the walk may leave in the middle of a block): both yield the same frames
// and reports. Returns the frames walked.
inline uint64_t WalkArbitraryFile(const uint8_t* data, size_t n, uint64_t maxFrames) {
  const WalkResult one = WalkArbitraryFileWith(data, n, maxFrames, 1);
  const WalkResult ahead = WalkArbitraryFileWith(data, n, maxFrames, 4);
  KEST_FUZZ_CHECK(one.pcm == ahead.pcm);
  KEST_FUZZ_CHECK(one.reports.size() == ahead.reports.size());
  for (size_t i = 0; i < one.reports.size(); ++i) KEST_FUZZ_CHECK(SameReport(one.reports[i], ahead.reports[i]));
  return one.pcm.size() / 2048;
}

// A well-formed container around arbitrary block bytes: `shape` chooses the
// block length (1..8 frames) and how many blocks the bytes are split into
// (1..4); the split points and the frame count come from the bytes' ends.
inline std::vector<uint8_t> WrapBlocks(const uint8_t* data, size_t n, uint8_t shape) {
  const uint32_t blockLength = 1 + (shape & 7);
  const uint32_t blocks = 1 + ((shape >> 3) & 3);
  Header h = DefaultHeader();
  h.blocksize = blockLength;
  h.blockcount = blocks;
  h.framecount = n > 0 ? 1 + data[n - 1] % (blocks * blockLength) : blocks * blockLength;
  h.tableoffset = kHeaderBytes;
  h.tablesize = 4 * blocks;
  h.dataoffset = kHeaderBytes + h.tablesize;
  h.datasize = static_cast<uint32_t>(n);
  h.padding = 0;
  std::vector<uint8_t> out(kHeaderBytes + h.tablesize);
  StoreHeader(h, out.data());
  for (uint32_t k = 0; k < blocks; ++k)
    plat::StoreLe32(out.data() + kHeaderBytes + 4 * k, h.dataoffset + static_cast<uint32_t>(n * k / blocks));
  out.insert(out.end(), data, data + n);
  return out;
}

}  // namespace kest::test
