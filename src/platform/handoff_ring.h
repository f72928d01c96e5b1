// A fixed ring of work slots handed from one producer thread to one consumer
// thread, in order. Both sides block on condition variables when they have
// to wait (a full ring, an empty ring, a drain); nothing spins.
//
// The producer claims the next free slot, fills it and publishes it; the
// consumer takes published slots in the order they were published and
// releases each when it is done with it, which frees it for the producer.
// A slot belongs to exactly one side at a time, and every hand-off goes
// through the ring's lock, so what one side wrote into a slot is seen whole
// by the other.
//
// Wake-ups are batched: a sleeping consumer is woken when `wakeBatch` slots
// are waiting for it (or on Drain or Close), and a producer waiting
// for room when `wakeBatch` slots are free (or the ring is empty), so two
// threads that each keep up with the other trade a wake-up per batch rather
// than per slot.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace plat {

template <typename T>
class HandoffRing {
 public:
  explicit HandoffRing(size_t slots, size_t wakeBatch = 1)
      : slots_(new T[slots]()), size_(slots), batch_(wakeBatch < 1 ? 1 : wakeBatch > slots ? slots : wakeBatch) {}
  HandoffRing(const HandoffRing&) = delete;
  HandoffRing& operator=(const HandoffRing&) = delete;

  size_t size() const { return size_; }

  // Producer: the next free slot, waiting while the ring is full; null once
  // the ring is cancelled or closed.
  T* Claim() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (published_ - released_ >= size_ && !ended()) {
      ++producerWaits_;
      producerWaiting_ = true;
      producerCv_.wait(lock, [this] { return published_ - released_ < size_ || ended(); });
      producerWaiting_ = false;
    }
    if (ended()) return nullptr;
    return &slots_[published_ % size_];
  }

  // Producer: the next free slot when there is one now, else null (as
  // after a cancel or close); never waits. For requests that a pending one
  // already covers.
  T* TryClaim() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended() || published_ - released_ >= size_) return nullptr;
    return &slots_[published_ % size_];
  }

  // Producer: the claimed slot is ready for the consumer.
  void Publish() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++published_;
    WakeConsumer(lock, published_ - taken_ >= batch_);
  }

  // Producer: waits until the consumer has released every published slot
  // (or the ring is cancelled).
  void Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (released_ == published_ || cancelled_) return;
    WakeConsumer(lock, published_ != taken_);
    ++drainWaits_;
    drainWaiting_ = true;
    drainCv_.wait(lock, [this] { return released_ == published_ || cancelled_; });
    drainWaiting_ = false;
  }

  // Producer: nothing more will be published. The consumer still takes what
  // was published before, then gets null.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    consumerCv_.notify_all();
    producerCv_.notify_all();
  }

  // Either side: the work is abandoned. Every wait ends; Claim and Take
  // return null from now on.
  void Cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    consumerCv_.notify_all();
    producerCv_.notify_all();
    drainCv_.notify_all();
  }

  bool cancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
  }

  // Consumer: the oldest published slot not yet taken, waiting while there
  // is none; null once the ring is cancelled, or closed with nothing left.
  T* Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (taken_ == published_ && !closed_ && !cancelled_) {
      ++consumerWaits_;
      consumerWaiting_ = true;
      consumerCv_.wait(lock, [this] { return taken_ != published_ || closed_ || cancelled_; });
      consumerWaiting_ = false;
    }
    if (cancelled_ || taken_ == published_) return nullptr;
    return &slots_[taken_++ % size_];
  }

  // Consumer: done with the oldest taken slot; it is free again.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++released_;
    const size_t free = size_ - (published_ - released_);
    if (producerWaiting_ && (free >= batch_ || released_ == published_)) producerCv_.notify_one();
    if (drainWaiting_ && released_ == published_) drainCv_.notify_one();
  }

  // How often each side had to sleep, for tests and measurements.
  size_t producerWaits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return producerWaits_;
  }
  size_t consumerWaits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return consumerWaits_;
  }
  size_t drainWaits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return drainWaits_;
  }

 private:
  bool ended() const { return cancelled_ || closed_; }
  void WakeConsumer(std::unique_lock<std::mutex>&, bool due) {
    if (consumerWaiting_ && due) consumerCv_.notify_one();
  }

  mutable std::mutex mutex_;
  std::condition_variable producerCv_;
  std::condition_variable consumerCv_;
  std::condition_variable drainCv_;
  std::unique_ptr<T[]> slots_;
  const size_t size_;
  const size_t batch_;
  // Running counts: published_ >= taken_ >= released_, published_ -
  // released_ <= size_.
  size_t published_ = 0;
  size_t taken_ = 0;
  size_t released_ = 0;
  bool closed_ = false;
  bool cancelled_ = false;
  bool producerWaiting_ = false;
  bool consumerWaiting_ = false;
  bool drainWaiting_ = false;
  size_t producerWaits_ = 0;
  size_t consumerWaits_ = 0;
  size_t drainWaits_ = 0;
};

}  // namespace plat
