// Blocks decoded ahead on helper threads. Every block starts the range
// decoder and its models afresh, so the coder's work of later blocks does
// not wait for earlier ones: helpers take the blocks of the time line in
// order, each block whole on one helper, and keep its frame records packed
// (frame_pack.h) until the walker's signal path, which runs in order on the
// caller's thread, takes them. One place per helper holds a block; the
// walker takes a finished block out of its place (which is then free for a
// later block), so at most one block more than there are helpers is held.
// Helpers sleep while every place is taken and the walker sleeps while the
// block it needs is not done, so nothing spins.
//
// The packed records live in chunks of one store of fixed size, taken as
// frames are decoded, never after what a header claims: all the blocks
// held, the one the walker reads included, share its chunks, and a chunk
// the walker has read goes back at once. A helper whose block needs a chunk
// when none is free waits until one comes back, except for the block the
// walker needs next while the walker holds none: that block is given up
// (the walker decodes it itself), so nothing waits for a chunk that nobody
// will hand back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "decoder/bitstream/container.h"
#include "decoder/stream/block_run.h"
#include "platform/ordered_pool.h"

namespace kest {

class ByteSource;

// Bytes of a chunk of packed records: room for the largest frame.
inline constexpr size_t kAheadChunkBytes = 32 * 1024;

// One block as a helper left it. Its chunks (plat::ChunkedResult): the
// first used[k] bytes of chunk chunks[k] of the store hold whole frames
// (no frame spans two chunks), report.decoded frames in all, in order. The
// block keeps the store alive, so a block taken stays readable after the
// helpers are gone. Given up (givenUp): the records found no room in the
// store (dense frames, as damaged data makes them), nothing is kept, and
// the caller decodes the block itself.
struct AheadBlock : plat::ChunkedResult {
  BlockReport report;  // final: the block was run to its end
  // What follows the packed frames: kFrame when all the planned frames were
  // decoded, else the step that ended them (silence, or the time line's end).
  BlockRun::Step tail = BlockRun::Step::kFrame;
  uint32_t startSeed = 0;  // the noise word at the block's start
  std::vector<uint32_t> used;

  const uint8_t* Chunk(size_t k) const { return store->data() + size_t{chunks[k]} * kAheadChunkBytes; }
};

class BlocksAhead {
 public:
  // Chunks of the store (1.25 MB): a block of real music packs into about
  // 200 KB (450 bytes a frame), so the store holds a block for each helper,
  // the one the walker reads and a few chunks more (five minutes of music
  // had at most 35 chunks in use), and no helper waits for room on music;
  // blocks of denser frames take more, and then fewer are held ahead. What
  // the walk holds stays bounded whatever a header claims or the data turns
  // out to be.
  static constexpr size_t kRecordChunks = 40;
  // Chunks as large as a coder state: once the caller decodes blocks with a
  // coder of its own as well (blocks given up), the store is that much
  // smaller, so that records and coders together stay within one bound.
  static constexpr size_t kCoderChunks = (sizeof(AriLossyStorage) + kAheadChunkBytes - 1) / kAheadChunkBytes;

  // Starts up to `helpers` threads (fewer when the system refuses one) that
  // decode blocks first .. end - 1 of `container`, each through its own
  // clone of `source`; span(b) says what the time line asks of block b.
  // One place per helper holds a block done. The store holds `storeChunks`
  // chunks. The container and the source must outlive this object
  // unchanged.
  BlocksAhead(const Container& container, const ByteSource& source, std::function<BlockSpan(uint32_t)> span,
              uint32_t first, uint32_t end, int helpers, size_t storeChunks = kRecordChunks);
  // Stops the helpers (a block under way is left unfinished) and joins them.
  ~BlocksAhead();
  BlocksAhead(const BlocksAhead&) = delete;
  BlocksAhead& operator=(const BlocksAhead&) = delete;

  // Helpers running; 0 when none could start (or the source cannot be
  // cloned, or there is no memory for the store): then Take must not be
  // called.
  int helpers() const { return pool_.workers(); }

  // Makes the store `chunks` chunks smaller for the rest of its life, before
  // the caller's own coder comes into use: blocks that hold chunks beyond
  // its new size are given up (the caller decodes them itself), and the
  // pages of those chunks go back to the system before this returns. The
  // caller holds no chunk.
  void Shrink(size_t chunks) { pool_.Shrink(chunks); }

  // Hands chunk k of `block` (the block last taken) back to the store once
  // the walker has read it.
  void Return(AheadBlock& block, size_t k) { pool_.Return(block, k); }

  // Block b, waiting until a helper has finished it: moved into `into`,
  // and its place goes to a later block. The chunks that `into` still held
  // (of the block taken before, which the caller no longer reads) go back
  // to the store. Blocks are taken in order from `first`.
  void Take(uint32_t b, AheadBlock& into);

  // The pool under the helpers (for tests: its waits and its sleep hook).
  plat::OrderedPool<AheadBlock>& pool() { return pool_; }

 private:
  // What a helper keeps for its whole life: its clone of the source, a
  // coder, two frame records (the one decoded into and the one before it,
  // against which band values are packed) and a packing area.
  struct Helper {
    std::unique_ptr<ByteSource> source;
    std::unique_ptr<AriLossyStorage> storage;
    std::unique_ptr<HitFrame[]> frames;
    std::unique_ptr<uint8_t[]> scratch;
  };
  // Decodes block b into `out` with helper h's coder.
  void Decode(Helper& h, uint32_t b, AheadBlock& out);

  const Container& container_;
  std::function<BlockSpan(uint32_t)> span_;
  std::vector<Helper> helpers_;
  plat::OrderedPool<AheadBlock> pool_;
};

}  // namespace kest
