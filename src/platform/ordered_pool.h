// Items of work done ahead by a few worker threads and taken by one consumer
// in order. Workers take the items first .. end - 1 in order, each item
// whole on one worker, and leave its result in a place; the consumer takes
// the results in order, each from its place, which is then free for a later
// item. So at most `places` results wait, whichever worker ends first.
//
// What a result holds beyond its fixed part lives in chunks of one store of
// fixed size, taken as the work needs them, never after what an input
// claims: all the results held, the one the consumer reads included, share
// the store, and a chunk the consumer has read goes back at once. A work
// that needs a chunk when none is free waits until one comes back, except
// for the item the consumer needs next while the consumer holds none: that
// work is given up (the consumer does it itself), so nothing waits for a
// chunk that nobody will hand back. The store's pages take memory only as
// chunks are written.
//
// Workers sleep while every place is taken (or no chunk is free), the
// consumer sleeps while the item it needs is not done; nothing spins. A stop
// is terminal and safe from any thread, in any order and more than once:
// every wait ends, work under way is asked to end (ShouldEnd) and is given
// up, and Take returns false from then on.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pages.h"

namespace plat {

namespace detail {
// The pool whose worker the calling thread is (null: none).
inline thread_local const void* tlsPoolOfWorker = nullptr;
}  // namespace detail

// The part of a result that the pool manages: its chunks, in the order the
// work took them, and whether it was given up (then it holds none).
struct ChunkedResult {
  static constexpr uint32_t kReturned = UINT32_MAX;  // a chunk handed back
  std::vector<uint32_t> chunks;
  bool givenUp = false;
  // The store the chunks lie in: kept alive, so that a result taken stays
  // readable after its pool is gone.
  std::shared_ptr<Pages> store;
};

template <typename R>  // R derives from ChunkedResult
class OrderedPool {
 public:
  // Where a thread of the pool is about to sleep (for tests).
  enum class Wait { kPlace, kChunk, kResult, kShrink };
  using Work = std::function<void(int worker, uint64_t item, R& result)>;

  // Items first .. end - 1, `places` results at most, a store of `chunks`
  // chunks of `chunkBytes` (none when 0). No thread runs before Start.
  OrderedPool(uint64_t first, uint64_t end, size_t places, size_t chunks, size_t chunkBytes)
      : end_(end), places_(std::max<size_t>(places, 1)), next_(first), taken_(first), chunkBytes_(chunkBytes),
        limit_(chunks) {
    if (chunks == 0) return;
    auto store = std::make_shared<Pages>();
    if (!store->Map(chunks * chunkBytes)) return;
    store_ = std::move(store);
    // The first chunks first, so that a store never filled keeps to its
    // first pages.
    for (size_t c = chunks; c-- > 0;) free_.push_back(static_cast<uint32_t>(c));
  }
  ~OrderedPool() { Stop(); }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Whether the store was mapped (a pool asked for chunks may get none).
  bool hasStore() const { return store_ != nullptr; }

  // Starts up to `workers` threads named `name` (fewer when the system
  // refuses one) that run work(worker, item, result) for the items in order;
  // returns how many run. Once only.
  int Start(int workers, const char* name, Work work) {
    work_ = std::move(work);
    std::lock_guard<std::mutex> lock(joinMutex_);
    for (int i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this, i, name] { Worker(i, name); });
      } catch (const std::system_error&) {
        break;  // fewer workers; the items are shared among those there are
      }
    }
    return static_cast<int>(threads_.size());
  }
  int workers() const {
    std::lock_guard<std::mutex> lock(joinMutex_);
    return static_cast<int>(threads_.size());
  }

  // ---- the work's side ----

  // A chunk for `result` of `item`, appended to result.chunks; false when
  // the work is to give up (see above), ends with a stop, or holds a chunk
  // beyond a store that shrank.
  bool NewChunk(uint64_t item, R& result) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (stopped_ || HoldsBeyond(result) || !store_) return false;
      if (!free_.empty()) break;
      // The item the consumer needs next waits only for the chunks the
      // consumer holds, which come back as it reads them; later items wait
      // for those too, or for an item given up.
      if (item == taken_ && consumerChunks_ == 0) return false;
      ++chunkWaits_;
      Sleeping(Wait::kChunk);
      ++chunkWaiters_;
      chunkCv_.wait(lock);
      --chunkWaiters_;
    }
    result.chunks.push_back(free_.back());
    free_.pop_back();
    return true;
  }

  // Whether the work should end now: the pool stops, or the result holds a
  // chunk beyond a store that shrank. Cheap between steps of a work: it
  // takes the lock only when the store shrank since `shrinksSeen` (which the
  // work starts at 0).
  bool ShouldEnd(const R& result, uint32_t& shrinksSeen) {
    if (stopping_.load(std::memory_order_relaxed)) return true;
    const uint32_t shrinks = shrinks_.load(std::memory_order_relaxed);
    if (shrinks == shrinksSeen) return false;
    shrinksSeen = shrinks;
    std::lock_guard<std::mutex> lock(mutex_);
    return HoldsBeyond(result);
  }

  uint8_t* ChunkData(uint32_t c) const { return store_->data() + size_t{c} * chunkBytes_; }
  // The store; a result taken keeps it alive (and readable) after the pool.
  const std::shared_ptr<Pages>& store() const { return store_; }

  // ---- the consumer's side ----

  // Item `item` (the items are taken in order from `first`), waiting until
  // a worker has done it: swapped into `into`, and its place goes to a
  // later item. The chunks that `into` still held (of the item taken
  // before, which the consumer no longer reads) go back to the store.
  // False, with `into` emptied of chunks, once the pool is stopped.
  bool Take(uint64_t item, R& into) {
    std::unique_lock<std::mutex> lock(mutex_);
    ReleaseChunks(into);
    consumerChunks_ = 0;
    Place& place = places_[item % places_.size()];
    if (!place.ready && !stopped_) {
      ++resultWaits_;
      Sleeping(Wait::kResult);
      consumerWaiting_ = true;
      readyCv_.wait(lock, [&] { return place.ready || stopped_; });
      consumerWaiting_ = false;
    }
    if (stopped_) return false;
    std::swap(place.result, into);
    place.ready = false;
    for (uint32_t c : into.chunks)
      if (c != ChunkedResult::kReturned) ++consumerChunks_;
    taken_ = item + 1;
    placeCv_.notify_all();
    ChunksChanged();
    return true;
  }

  // Hands chunk k of `taken` (the result last taken) back to the store once
  // the consumer has read it.
  void Return(R& taken, size_t k) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (taken.store != store_ || k >= taken.chunks.size() || taken.chunks[k] == ChunkedResult::kReturned) return;
    Recycle(taken.chunks[k]);
    taken.chunks[k] = ChunkedResult::kReturned;
    if (consumerChunks_ > 0) --consumerChunks_;
    ChunksChanged();
  }

  // Makes the store `chunks` chunks smaller for the rest of its life: results
  // that hold chunks beyond its new size are given up (waiting ones at once,
  // those under way at their next ShouldEnd or NewChunk), and the pages of
  // those chunks go back to the system before this returns. The consumer
  // holds no chunk.
  void Shrink(size_t chunks) {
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
        store_->Discard(size_t{c} * chunkBytes_, chunkBytes_);
        --beyond_;
      }
    }
    free_.swap(kept);
    for (Place& place : places_) {
      if (place.ready && HoldsBeyond(place.result)) {
        place.result.givenUp = true;
        ReleaseChunks(place.result);
      }
    }
    shrinks_.fetch_add(1, std::memory_order_relaxed);
    ChunksChanged();
    if (beyond_ != 0 && !stopped_) {
      Sleeping(Wait::kShrink);
      shrunkCv_.wait(lock, [this] { return beyond_ == 0 || stopped_; });
    }
  }

  // Ends the pool for good (see above) and waits for the workers, unless
  // called on one of them. Any thread, any number of times.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      stopping_.store(true, std::memory_order_relaxed);
    }
    placeCv_.notify_all();
    chunkCv_.notify_all();
    readyCv_.notify_all();
    shrunkCv_.notify_all();
    // A worker that stops its own pool only signals: the owner's stop (at
    // the latest its destructor) joins the workers. Any other caller returns
    // once every worker has ended, also when another thread joins them.
    if (detail::tlsPoolOfWorker == this) return;
    std::lock_guard<std::mutex> lock(joinMutex_);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  bool stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

  // For tests and measurements: how often workers slept for a place and for
  // a chunk, and the consumer for a result; and a call made (with the lock
  // held: it must not call the pool) just before any of them sleeps.
  struct Waits {
    size_t place = 0, chunk = 0, result = 0;
  };
  Waits waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {placeWaits_, chunkWaits_, resultWaits_};
  }
  void SetSleepHook(std::function<void(Wait)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    sleepHook_ = std::move(hook);
  }

 private:
  struct Place {
    R result;
    bool ready = false;
  };

  void Worker(int index, const char* name) {
    pthread_setname_np(pthread_self(), name);
    detail::tlsPoolOfWorker = this;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // The place of item i is free once item i - places is taken.
      if (!(stopped_ || next_ >= end_ || next_ - taken_ < places_.size())) {
        ++placeWaits_;
        Sleeping(Wait::kPlace);
        placeCv_.wait(lock, [this] { return stopped_ || next_ >= end_ || next_ - taken_ < places_.size(); });
      }
      if (stopped_ || next_ >= end_) return;
      const uint64_t item = next_++;
      Place& place = places_[item % places_.size()];
      place.result.givenUp = false;
      place.result.chunks.clear();
      place.result.store = store_;
      lock.unlock();
      work_(index, item, place.result);
      lock.lock();
      // A result that holds chunks beyond a store that shrank meanwhile, or
      // whose work a stop cut short, is given up as well.
      if (stopped_ || HoldsBeyond(place.result)) place.result.givenUp = true;
      if (place.result.givenUp) ReleaseChunks(place.result);
      place.ready = true;
      if (consumerWaiting_) readyCv_.notify_one();
    }
  }

  // The rest runs with the lock held.
  void Sleeping(Wait where) {
    if (sleepHook_) sleepHook_(where);
  }
  bool HoldsBeyond(const R& result) const {
    if (beyond_ == 0 || result.store != store_) return false;
    for (uint32_t c : result.chunks)
      if (c != ChunkedResult::kReturned && c >= limit_) return true;
    return false;
  }
  // Puts chunk c back among the free ones, or gives its pages back to the
  // system when it lies beyond the store's size.
  void Recycle(uint32_t c) {
    if (c < limit_) {
      free_.push_back(c);
      return;
    }
    store_->Discard(size_t{c} * chunkBytes_, chunkBytes_);
    if (beyond_ > 0 && --beyond_ == 0) shrunkCv_.notify_all();
  }
  // Gives the chunks that `result` holds of this store back.
  void ReleaseChunks(R& result) {
    if (result.store == store_) {
      for (uint32_t c : result.chunks)
        if (c != ChunkedResult::kReturned) Recycle(c);
    }
    result.chunks.clear();
    result.store.reset();
    ChunksChanged();
  }
  // Workers waiting for a chunk look again (a chunk came back, or the item
  // the consumer needs next changed).
  void ChunksChanged() {
    if (chunkWaiters_ > 0) chunkCv_.notify_all();
  }

  const uint64_t end_;
  Work work_;

  mutable std::mutex mutex_;
  std::condition_variable placeCv_;   // workers: a place became free
  std::condition_variable chunkCv_;   // workers: a chunk came back, or the next item needed changed
  std::condition_variable readyCv_;   // the consumer: a result is ready
  std::condition_variable shrunkCv_;  // Shrink: every chunk beyond the size came back
  std::vector<Place> places_;         // item i lives in place i % size
  uint64_t next_;                     // the next item for a worker
  uint64_t taken_;                    // items before this one are taken
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};  // stopped_, read between steps without the lock
  bool consumerWaiting_ = false;
  int chunkWaiters_ = 0;

  const size_t chunkBytes_;
  std::shared_ptr<Pages> store_;
  std::vector<uint32_t> free_;  // chunks not in use
  size_t limit_;                // chunks below this index are in use or free
  size_t beyond_ = 0;           // chunks beyond the store's size still held
  size_t consumerChunks_ = 0;   // chunks held by the result the consumer reads
  std::atomic<uint32_t> shrinks_{0};

  size_t placeWaits_ = 0, chunkWaits_ = 0, resultWaits_ = 0;
  std::function<void(Wait)> sleepHook_;

  mutable std::mutex joinMutex_;  // the threads, held while a stop joins them
  std::vector<std::thread> threads_;
};

}  // namespace plat
