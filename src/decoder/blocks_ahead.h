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

namespace kest {

class ByteSource;

// One block as a helper left it.
struct AheadBlock {
  BlockReport report;  // final: the block was run to its end
  // What follows the packed frames: kFrame when all the planned frames were
  // decoded, else the step that ended them (silence, or the time line's end).
  BlockRun::Step tail = BlockRun::Step::kFrame;
  uint32_t startSeed = 0;        // the noise word at the block's start
  std::vector<uint8_t> records;  // report.decoded frames, packed
  // The records would have grown past what a block may hold (only damaged
  // data gets there): nothing is kept, the caller decodes the block itself.
  bool tooLarge = false;
};

class BlocksAhead {
 public:
  // Most bytes of packed records a block may hold per frame: four times
  // what frames of real music take (about 500 bytes), a third of what
  // damaged data can make a frame take.
  static constexpr size_t kMaxRecordBytesPerFrame = 2048;
  // What a block's records are given at its start, per frame.
  static constexpr size_t kUsualRecordBytesPerFrame = 640;

  // Starts up to `helpers` threads (fewer when the system refuses one) that
  // decode blocks first .. end - 1 of `container`, each through its own
  // clone of `source`; span(b) says what the time line asks of block b.
  // The container and the source must outlive this object unchanged.
  BlocksAhead(const Container& container, const ByteSource& source, std::function<BlockSpan(uint32_t)> span,
              uint32_t first, uint32_t end, int helpers);
  // Stops the helpers (a block under way is left unfinished) and joins them.
  ~BlocksAhead();
  BlocksAhead(const BlocksAhead&) = delete;
  BlocksAhead& operator=(const BlocksAhead&) = delete;

  // Helpers running; 0 when none could start (or the source cannot be
  // cloned): then Take must not be called.
  int helpers() const { return static_cast<int>(threads_.size()); }

  // Block b, waiting until a helper has finished it: swapped into `into`
  // (whose earlier contents the place keeps for reuse), and its place goes
  // to a later block. Blocks are taken in order from `first`.
  void Take(uint32_t b, AheadBlock& into);

 private:
  struct Slot {
    AheadBlock block;
    bool ready = false;
  };

  void Helper(std::unique_ptr<ByteSource> source);
  // Decodes block b into `out` with the helper's coder and two records.
  void Decode(uint32_t b, ByteSource* source, AriLossyStorage& storage, HitFrame* frames, AheadBlock& out);

  const Container& container_;
  std::function<BlockSpan(uint32_t)> span_;
  const uint32_t end_;

  std::mutex mutex_;
  std::condition_variable roomCv_;   // helpers: a place became free
  std::condition_variable readyCv_;  // the walker: a block became ready
  std::vector<Slot> slots_;          // block b lives in slot b % size
  uint32_t next_;                    // the next block for a helper to take
  uint32_t taken_;                   // blocks before this one are taken
  std::atomic<bool> stop_{false};  // read between frames without the lock
  bool waiting_ = false;             // the walker sleeps on readyCv_
  std::vector<std::thread> threads_;
};

}  // namespace kest
