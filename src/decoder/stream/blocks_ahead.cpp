#include "decoder/stream/blocks_ahead.h"

#include <cstring>
#include <new>
#include <utility>

#include "decoder/bitstream/byte_source.h"
#include "decoder/stream/frame_pack.h"

namespace kest {

static_assert(kAheadChunkBytes >= kMaxPackedFrameBytes, "a chunk holds the largest frame");

BlocksAhead::BlocksAhead(const Container& container, const ByteSource& source,
                         std::function<BlockSpan(uint32_t)> span, uint32_t first, uint32_t end, int helpers,
                         size_t storeChunks)
    : container_(container), span_(std::move(span)),
      pool_(first, end, helpers < 1 ? 1 : static_cast<size_t>(helpers), storeChunks, kAheadChunkBytes) {
  if (helpers < 1 || first >= end || !pool_.hasStore()) return;
  for (int i = 0; i < helpers; ++i) {
    Helper h;
    h.source = source.Clone();
    if (!h.source) break;  // fewer helpers; the blocks are shared among those there are
    helpers_.push_back(std::move(h));
  }
  pool_.Start(static_cast<int>(helpers_.size()), "kest-ahead",
              [this](int helper, uint64_t b, AheadBlock& out) { Decode(helpers_[helper], uint32_t(b), out); });
}

BlocksAhead::~BlocksAhead() { pool_.Stop(); }

void BlocksAhead::Decode(Helper& h, uint32_t b, AheadBlock& out) {
  out.tail = BlockRun::Step::kFrame;
  out.used.clear();
  // The coder and the records are made at the helper's first block, on its
  // own thread; without memory for them the helper gives its blocks up (the
  // walker decodes them).
  if (!h.storage) {
    h.storage.reset(new (std::nothrow) AriLossyStorage());
    h.frames.reset(new (std::nothrow) HitFrame[2]);
    h.scratch.reset(new (std::nothrow) uint8_t[kMaxPackedFrameBytes]);
  }
  if (!h.storage || !h.frames || !h.scratch) {
    out.givenUp = true;
    return;
  }
  HitFrame* frames = h.frames.get();
  try {
    BlockRun run;
    const BlockSpan span = span_(b);
    uint32_t shrinks = 0;
    run.Begin(*h.storage, h.source.get(), container_, span);
    for (uint32_t i = 0; i < span.planned; ++i) {
      // A stop, or a store that shrank below a chunk the block holds, ends it.
      if (pool_.ShouldEnd(out, shrinks)) {
        out.givenUp = true;
        return;
      }
      HitFrame& f = frames[i & 1];
      ClearHitStreams(f);
      const BlockRun::Step step = run.Next(f);
      if (step != BlockRun::Step::kFrame) {
        out.tail = step;
        break;
      }
      const size_t n = PackFrame(f, i > 0 ? &frames[(i - 1) & 1] : nullptr, run.InputPosition(), h.scratch.get());
      // A frame goes whole into the last chunk, or into a new one.
      if (out.chunks.empty() || out.used.back() + n > kAheadChunkBytes) {
        if (!pool_.NewChunk(b, out)) {
          out.givenUp = true;
          return;
        }
        out.used.push_back(0);
      }
      std::memcpy(pool_.ChunkData(out.chunks.back()) + out.used.back(), h.scratch.get(), n);
      out.used.back() += static_cast<uint32_t>(n);
    }
    if (out.tail != BlockRun::Step::kEnd) run.Finish(frames[0]);
    out.report = run.report();
    out.startSeed = run.StartSeed();
  } catch (const std::bad_alloc&) {
    out.givenUp = true;  // no room for the list of its chunks
  }
}

void BlocksAhead::Take(uint32_t b, AheadBlock& into) {
  // A stopped pool (only when the helpers are being ended) hands out
  // nothing: the walker decodes the block itself.
  if (!pool_.Take(b, into)) into.givenUp = true;
  if (into.givenUp) into.used.clear();
}

}  // namespace kest
