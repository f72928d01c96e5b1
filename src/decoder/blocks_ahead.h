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

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "decoder/block_run.h"
#include "decoder/container.h"
#include "platform/pages.h"

namespace kest {

class ByteSource;

// Bytes of a chunk of packed records: room for the largest frame.
inline constexpr size_t kAheadChunkBytes = 32 * 1024;

// One block as a helper left it.
struct AheadBlock {
  BlockReport report;  // final: the block was run to its end
  // What follows the packed frames: kFrame when all the planned frames were
  // decoded, else the step that ended them (silence, or the time line's end).
  BlockRun::Step tail = BlockRun::Step::kFrame;
  uint32_t startSeed = 0;  // the noise word at the block's start
  // report.decoded frames, packed, in order: the first used[k] bytes of
  // chunk chunks[k] of the store hold whole frames (no frame spans two
  // chunks). The block keeps the store alive, so a block taken stays
  // readable after the helpers are gone.
  std::shared_ptr<plat::Pages> store;
  std::vector<uint32_t> chunks;
  std::vector<uint32_t> used;
  // The records found no room in the store (dense frames, as damaged data
  // makes them): nothing is kept, the caller decodes the block itself.
  bool tooLarge = false;

  static constexpr uint32_t kReturned = UINT32_MAX;  // a chunk handed back
  const uint8_t* Chunk(size_t k) const { return store->data() + size_t{chunks[k]} * kAheadChunkBytes; }
};

class BlocksAhead {
 public:
  // Chunks of the store (1.5 MB): a block of real music packs into about
  // 200 KB (450 bytes a frame), so the store holds a block for each helper
  // and a few more, and no helper waits for room on music (with 1 MB the
  // helpers waited so often that five of them decoded 300 s of music in
  // 2.7 times the wall time they took with room); blocks of denser frames
  // take more, and then fewer are held ahead. What the walk holds stays bounded whatever a header
  // claims or the data turns out to be.
  static constexpr size_t kRecordChunks = 48;
  // Chunks as large as a coder state: once the caller decodes blocks with a
  // coder of its own as well (blocks given up), the store is that much
  // smaller, so that records and coders together stay within one bound.
  static constexpr size_t kCoderChunks = (sizeof(AriLossyStorage) + kAheadChunkBytes - 1) / kAheadChunkBytes;

  // Starts up to `helpers` threads (fewer when the system refuses one) that
  // decode blocks first .. end - 1 of `container`, each through its own
  // clone of `source`; span(b) says what the time line asks of block b.
  // The store holds `storeChunks` chunks. The container and the source
  // must outlive this object unchanged.
  BlocksAhead(const Container& container, const ByteSource& source, std::function<BlockSpan(uint32_t)> span,
              uint32_t first, uint32_t end, int helpers, size_t storeChunks = kRecordChunks);
  // Stops the helpers (a block under way is left unfinished) and joins them.
  ~BlocksAhead();
  BlocksAhead(const BlocksAhead&) = delete;
  BlocksAhead& operator=(const BlocksAhead&) = delete;

  // Helpers running; 0 when none could start (or the source cannot be
  // cloned, or there is no memory for the store): then Take must not be
  // called.
  int helpers() const { return static_cast<int>(threads_.size()); }

  // Makes the store `chunks` chunks smaller for the rest of its life, before
  // the caller's own coder comes into use: blocks that hold chunks beyond
  // its new size are given up (the caller decodes them itself), and the
  // pages of those chunks go back to the system before this returns. The
  // caller holds no chunk.
  void Shrink(size_t chunks);

  // Hands chunk k of `block` (the block last taken) back to the store once
  // the walker has read it.
  void Return(AheadBlock& block, size_t k);

  // Block b, waiting until a helper has finished it: moved into `into`,
  // and its place goes to a later block. The chunks that `into` still held
  // (of the block taken before, which the caller no longer reads) go back
  // to the store. Blocks are taken in order from `first`.
  void Take(uint32_t b, AheadBlock& into);

 private:
  struct Slot {
    AheadBlock block;
    bool ready = false;
  };

  void Helper(std::unique_ptr<ByteSource> source);
  // Decodes block b into `out` with the helper's coder, two records and a
  // scratch area for a packed frame.
  void Decode(uint32_t b, ByteSource* source, AriLossyStorage& storage, HitFrame* frames, uint8_t* scratch,
              AheadBlock& out);
  // A chunk from the store for block b, appended to `out`; false when the
  // block is given up (see above) or the helpers stop.
  bool NewChunk(uint32_t b, AheadBlock& out);
  // Gives the chunks that `block` holds of this store back; the lock held.
  void Release(AheadBlock& block);
  // Wakes the helpers that wait for a chunk, if any; the lock held.
  void ChunksChanged();
  // Whether `block` holds a chunk beyond the store's size; the lock held.
  bool HoldsBeyond(const AheadBlock& block) const;
  // Puts chunk c back among the free ones, or gives its pages back to the
  // system when it lies beyond the store's size; the lock held.
  void Recycle(uint32_t c);

  const Container& container_;
  std::function<BlockSpan(uint32_t)> span_;
  const uint32_t end_;

  std::mutex mutex_;
  std::condition_variable placeCv_;  // helpers: a place became free (a block was taken)
  std::condition_variable chunkCv_;  // helpers: a chunk came back, or the rule of giving up changed
  int chunkWaiters_ = 0;             // helpers asleep on chunkCv_
  std::condition_variable readyCv_;  // the walker: a block became ready
  std::vector<Slot> slots_;          // block b lives in slot b % size
  uint32_t next_;                    // the next block for a helper to take
  uint32_t taken_;                   // blocks before this one are taken
  std::atomic<bool> stop_{false};  // read between frames without the lock
  bool waiting_ = false;             // the walker sleeps on readyCv_
  std::shared_ptr<plat::Pages> store_;
  std::vector<uint32_t> free_;  // chunks of the store not in use
  size_t limit_;                // chunks below this index are in use or free
  size_t walkerChunks_ = 0;     // chunks held by the block the walker reads
  size_t beyond_ = 0;           // chunks beyond the store's size still held
  std::atomic<uint32_t> shrinks_{0};  // Shrink calls, read between frames
  std::condition_variable shrunkCv_;  // Shrink: a chunk beyond the size came back
  std::vector<std::thread> threads_;
};

}  // namespace kest
