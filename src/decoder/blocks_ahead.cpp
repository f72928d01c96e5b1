#include "decoder/blocks_ahead.h"

#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "decoder/byte_source.h"
#include "decoder/frame_pack.h"

namespace kest {

static_assert(kAheadChunkBytes >= kMaxPackedFrameBytes, "a chunk holds the largest frame");

BlocksAhead::BlocksAhead(const Container& container, const ByteSource& source,
                         std::function<BlockSpan(uint32_t)> span, uint32_t first, uint32_t end, int helpers,
                         size_t storeChunks)
    : container_(container), span_(std::move(span)), end_(end), next_(first), taken_(first), limit_(storeChunks) {
  if (helpers < 1 || first >= end || storeChunks == 0) return;
  // The store's pages take memory only as chunks are written.
  store_ = std::make_shared<plat::Pages>();
  if (!store_->Map(storeChunks * kAheadChunkBytes)) return;
  // The first chunks first, so that a store that is never filled keeps to
  // its first pages.
  for (size_t c = storeChunks; c-- > 0;) free_.push_back(static_cast<uint32_t>(c));
  slots_.resize(static_cast<size_t>(helpers));
  for (int i = 0; i < helpers; ++i) {
    std::unique_ptr<ByteSource> clone = source.Clone();
    if (!clone) break;
    try {
      threads_.emplace_back(&BlocksAhead::Helper, this, std::move(clone));
    } catch (const std::system_error&) {
      break;  // fewer helpers; the blocks are shared among those there are
    }
  }
}

BlocksAhead::~BlocksAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  placeCv_.notify_all();
  chunkCv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void BlocksAhead::Helper(std::unique_ptr<ByteSource> source) {
  // A coder, two frame records and a packing area for the helper's whole
  // life: the record decoded into and the one before it, against which band
  // values are packed.
  std::unique_ptr<AriLossyStorage> storage(new (std::nothrow) AriLossyStorage());
  std::unique_ptr<HitFrame[]> frames(new (std::nothrow) HitFrame[2]);
  std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[kMaxPackedFrameBytes]);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The place of block b is free once block b - places is taken.
    placeCv_.wait(lock, [this] { return stop_ || next_ >= end_ || next_ - taken_ < slots_.size(); });
    if (stop_ || next_ >= end_) return;
    const uint32_t b = next_++;
    Slot& slot = slots_[b % slots_.size()];
    lock.unlock();
    if (storage && frames && scratch) {
      Decode(b, source.get(), *storage, frames.get(), scratch.get(), slot.block);
    } else {
      slot.block.tooLarge = true;  // no memory for a coder: the walker decodes it
    }
    lock.lock();
    // A block that holds chunks beyond a store that shrank meanwhile is
    // given up as well.
    if (HoldsBeyond(slot.block)) slot.block.tooLarge = true;
    if (slot.block.tooLarge) Release(slot.block);
    slot.ready = true;
    if (waiting_) readyCv_.notify_one();
  }
}

void BlocksAhead::Decode(uint32_t b, ByteSource* source, AriLossyStorage& storage, HitFrame* frames,
                         uint8_t* scratch, AheadBlock& out) {
  out.tooLarge = false;
  out.tail = BlockRun::Step::kFrame;
  out.store = store_;
  try {
    BlockRun run;
    const BlockSpan span = span_(b);
    uint32_t shrinks = shrinks_.load();
    run.Begin(storage, source, container_, span);
    for (uint32_t i = 0; i < span.planned; ++i) {
      if (stop_.load(std::memory_order_relaxed)) return;
      if (shrinks_.load(std::memory_order_relaxed) != shrinks) {
        // The store shrank: a block that holds chunks beyond it is given up.
        shrinks = shrinks_.load();
        std::lock_guard<std::mutex> lock(mutex_);
        if (HoldsBeyond(out)) {
          out.tooLarge = true;
          return;
        }
      }
      HitFrame& f = frames[i & 1];
      ClearHitStreams(f);
      const BlockRun::Step step = run.Next(f);
      if (step != BlockRun::Step::kFrame) {
        out.tail = step;
        break;
      }
      const size_t n = PackFrame(f, i > 0 ? &frames[(i - 1) & 1] : nullptr, run.InputPosition(), scratch);
      // A frame goes whole into the last chunk, or into a new one.
      if (out.chunks.empty() || out.used.back() + n > kAheadChunkBytes) {
        if (!NewChunk(b, out)) {
          out.tooLarge = true;
          return;
        }
      }
      std::memcpy(store_->data() + size_t{out.chunks.back()} * kAheadChunkBytes + out.used.back(), scratch, n);
      out.used.back() += static_cast<uint32_t>(n);
    }
    if (out.tail != BlockRun::Step::kEnd) run.Finish(frames[0]);
    out.report = run.report();
    out.startSeed = run.StartSeed();
  } catch (const std::bad_alloc&) {
    out.tooLarge = true;  // no room for the list of its chunks
  }
}

bool BlocksAhead::NewChunk(uint32_t b, AheadBlock& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_ || HoldsBeyond(out)) return false;
    if (!free_.empty()) break;
    // The block the walker needs next waits only for the chunks the walker
    // holds, which come back as it reads them; later blocks wait for those
    // too, or for a block given up.
    if (b == taken_ && walkerChunks_ == 0) return false;
    ++chunkWaiters_;
    chunkCv_.wait(lock);
    --chunkWaiters_;
  }
  out.chunks.push_back(free_.back());
  out.used.push_back(0);
  free_.pop_back();
  return true;
}

bool BlocksAhead::HoldsBeyond(const AheadBlock& block) const {
  if (beyond_ == 0 || block.store != store_) return false;
  for (uint32_t c : block.chunks)
    if (c != AheadBlock::kReturned && c >= limit_) return true;
  return false;
}

void BlocksAhead::Recycle(uint32_t c) {
  if (c < limit_) {
    free_.push_back(c);
    return;
  }
  store_->Discard(size_t{c} * kAheadChunkBytes, kAheadChunkBytes);
  if (beyond_ > 0 && --beyond_ == 0) shrunkCv_.notify_all();
}

void BlocksAhead::Shrink(size_t chunks) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!store_) return;
  const size_t was = limit_;
  limit_ = limit_ > chunks ? limit_ - chunks : 0;
  beyond_ = was - limit_;
  std::vector<uint32_t> kept;
  for (uint32_t c : free_) {
    if (c < limit_) {
      kept.push_back(c);
    } else {
      store_->Discard(size_t{c} * kAheadChunkBytes, kAheadChunkBytes);
      --beyond_;
    }
  }
  free_.swap(kept);
  // Blocks done and waiting in their places are given up at once; blocks
  // being decoded give up at their next frame (or while they wait for a
  // chunk).
  for (Slot& slot : slots_) {
    if (slot.ready && HoldsBeyond(slot.block)) {
      slot.block.tooLarge = true;
      Release(slot.block);
    }
  }
  ++shrinks_;
  chunkCv_.notify_all();
  shrunkCv_.wait(lock, [this] { return beyond_ == 0; });
}

void BlocksAhead::Return(AheadBlock& block, size_t k) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (block.store != store_ || block.chunks[k] == AheadBlock::kReturned) return;
    Recycle(block.chunks[k]);
    block.chunks[k] = AheadBlock::kReturned;
    if (walkerChunks_ > 0) --walkerChunks_;
    ChunksChanged();
  }
}

void BlocksAhead::ChunksChanged() {
  if (chunkWaiters_ > 0) chunkCv_.notify_all();
}

void BlocksAhead::Release(AheadBlock& block) {
  if (block.store == store_) {
    for (uint32_t c : block.chunks)
      if (c != AheadBlock::kReturned) Recycle(c);
  }
  block.chunks.clear();
  block.used.clear();
  block.store.reset();
  ChunksChanged();
}

void BlocksAhead::Take(uint32_t b, AheadBlock& into) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The block taken before is read: what it still holds goes to blocks
    // being decoded.
    Release(into);
    walkerChunks_ = 0;
    Slot& slot = slots_[b % slots_.size()];
    waiting_ = true;
    readyCv_.wait(lock, [&slot] { return slot.ready; });
    waiting_ = false;
    std::swap(slot.block, into);
    slot.ready = false;
    walkerChunks_ = into.chunks.size();
    taken_ = b + 1;
    ChunksChanged();
  }
  placeCv_.notify_all();
}

}  // namespace kest
