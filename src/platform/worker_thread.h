// A thread that works through items handed to it, one after the other in
// the order they came, while the thread that hands them over goes on with
// other work. Items are filled straight into a ring of slots (see
// HandoffRing), so handing one over costs the filling and, now and then, a
// wake-up.
//
// A stop is terminal and may come from any thread, in any order with the
// other calls: from the worker itself (its work returns false, e.g. on a
// failed write), from the owner (Stop, or the destructor), or twice. Once
// stopped, items not yet worked through are given up, Claim and Submit hand
// nothing over, Drain returns at once and reports the stop.
#pragma once

#include <pthread.h>

#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/handoff_ring.h"

namespace plat {

namespace detail {
// The worker whose thread the calling thread is (null: none).
inline thread_local const void* tlsWorkerThread = nullptr;
}  // namespace detail

template <typename T>
class WorkerThread {
 public:
  // `work` is called on the thread for every item; when it returns false
  // (a work that returns nothing never does) the worker stops for good. At
  // most `slots` items wait at a time; the thread is woken when `wakeBatch`
  // are waiting.
  template <typename Work>
  WorkerThread(const char* name, size_t slots, size_t wakeBatch, Work work)
      : name_(name), work_(Adapt(std::move(work))), ring_(slots, wakeBatch) {}
  // Items not yet worked through are given up.
  ~WorkerThread() { Stop(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts the thread; false when the system cannot start one (or the
  // worker was stopped before).
  bool Start() {
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (ring_.cancelled() || thread_.joinable()) return false;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  bool started() const {
    std::lock_guard<std::mutex> lock(joinMutex_);
    return thread_.joinable();
  }

  // The next slot to fill, waiting while every slot is taken; null once the
  // worker is stopped. Publish hands it over.
  T* Claim() { return ring_.Claim(); }
  // The next slot when one is free now, else null; never waits.
  T* TryClaim() { return ring_.TryClaim(); }
  void Publish() { ring_.Publish(); }

  // Hands over an item that fill(T&) writes into its slot, waiting while
  // every slot is taken; false (nothing handed over) once stopped.
  template <typename Fill>
  bool Submit(Fill fill) {
    T* slot = ring_.Claim();
    if (slot == nullptr) return false;
    fill(*slot);
    ring_.Publish();
    return true;
  }

  // Waits until every item handed over is worked through; false when the
  // worker stopped instead (what was handed over may be given up).
  bool Drain() {
    ring_.Drain();
    return !ring_.cancelled();
  }

  // Ends the worker for good; the item under way is finished first, the
  // others are given up. Safe from any thread and any number of times; the
  // calling thread waits for the worker to end (also when another thread
  // joins it) unless it is the worker.
  void Stop() {
    ring_.Cancel();
    if (detail::tlsWorkerThread == this) return;  // the owner's stop joins it
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (thread_.joinable()) thread_.join();
  }
  bool stopped() const { return ring_.cancelled(); }

  // How often each side slept (for tests and measurements).
  size_t producerWaits() const { return ring_.producerWaits(); }
  size_t workerWaits() const { return ring_.consumerWaits(); }

 private:
  template <typename Work>
  static std::function<bool(T&)> Adapt(Work work) {
    if constexpr (std::is_same_v<std::invoke_result_t<Work&, T&>, void>) {
      return [w = std::move(work)](T& item) mutable {
        w(item);
        return true;
      };
    } else {
      return std::function<bool(T&)>(std::move(work));
    }
  }

  void Run() {
    pthread_setname_np(pthread_self(), name_);
    detail::tlsWorkerThread = this;
    while (T* item = ring_.Take()) {
      const bool more = work_(*item);
      ring_.Release();
      if (!more) {
        ring_.Cancel();
        return;
      }
    }
  }

  const char* name_;
  std::function<bool(T&)> work_;
  HandoffRing<T> ring_;
  mutable std::mutex joinMutex_;  // the thread, held while a stop joins it
  std::thread thread_;
};

}  // namespace plat
