#include "decoder/blocks_ahead.h"

#include <new>
#include <system_error>
#include <utility>

#include "decoder/byte_source.h"
#include "decoder/frame_pack.h"

namespace kest {

BlocksAhead::BlocksAhead(const Container& container, const ByteSource& source,
                         std::function<BlockSpan(uint32_t)> span, uint32_t first, uint32_t end, int helpers)
    : container_(container), span_(std::move(span)), end_(end), next_(first), taken_(first) {
  if (helpers < 1 || first >= end) return;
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
  roomCv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void BlocksAhead::Helper(std::unique_ptr<ByteSource> source) {
  // A coder and two frame records for the helper's whole life: the record
  // decoded into and the one before it, against which band values are packed.
  std::unique_ptr<AriLossyStorage> storage(new (std::nothrow) AriLossyStorage());
  std::unique_ptr<HitFrame[]> frames(new (std::nothrow) HitFrame[2]);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The place of block b is free once block b - places is taken.
    roomCv_.wait(lock, [this] { return stop_ || next_ >= end_ || next_ - taken_ < slots_.size(); });
    if (stop_ || next_ >= end_) return;
    const uint32_t b = next_++;
    Slot& slot = slots_[b % slots_.size()];
    lock.unlock();
    if (storage && frames) {
      Decode(b, source.get(), *storage, frames.get(), slot.block);
    } else {
      slot.block.tooLarge = true;  // no memory for a coder: the walker decodes it
    }
    lock.lock();
    slot.ready = true;
    if (waiting_) readyCv_.notify_one();
  }
}

void BlocksAhead::Decode(uint32_t b, ByteSource* source, AriLossyStorage& storage, HitFrame* frames,
                         AheadBlock& out) {
  out.records.clear();
  out.tooLarge = false;
  out.tail = BlockRun::Step::kFrame;
  try {
    BlockRun run;
    const BlockSpan span = span_(b);
    // Room for what frames of real music take: the buffer seldom grows.
    out.records.reserve(size_t{span.planned} * kUsualRecordBytesPerFrame);
    run.Begin(storage, source, container_, span);
    for (uint32_t i = 0; i < span.planned; ++i) {
      if (stop_.load(std::memory_order_relaxed)) return;
      HitFrame& f = frames[i & 1];
      ClearHitStreams(f);
      const BlockRun::Step step = run.Next(f);
      if (step != BlockRun::Step::kFrame) {
        out.tail = step;
        break;
      }
      PackFrame(f, i > 0 ? &frames[(i - 1) & 1] : nullptr, run.InputPosition(), out.records);
      if (out.records.size() > size_t{span.planned} * kMaxRecordBytesPerFrame) {
        out.tooLarge = true;
        std::vector<uint8_t>().swap(out.records);
        return;
      }
    }
    if (out.tail != BlockRun::Step::kEnd) run.Finish(frames[0]);
    out.report = run.report();
    out.startSeed = run.StartSeed();
  } catch (const std::bad_alloc&) {
    out.tooLarge = true;
    std::vector<uint8_t>().swap(out.records);
  }
}

void BlocksAhead::Take(uint32_t b, AheadBlock& into) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = slots_[b % slots_.size()];
    waiting_ = true;
    readyCv_.wait(lock, [&slot] { return slot.ready; });
    waiting_ = false;
    std::swap(slot.block, into);
    slot.ready = false;
    taken_ = b + 1;
  }
  roomCv_.notify_all();
}

}  // namespace kest
