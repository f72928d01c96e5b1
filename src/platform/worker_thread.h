// A thread that works through items handed to it, one after the other in
// the order they came, while the thread that hands them over goes on with
// other work. Items are filled straight into a ring of slots (see
// HandoffRing), so handing one over costs the filling and, now and then, a
// wake-up.
#pragma once

#include <pthread.h>

#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/handoff_ring.h"

namespace plat {

template <typename T>
class WorkerThread {
 public:
  // `work` is called on the thread for every item. At most `slots` items
  // wait at a time; the thread is woken when `wakeBatch` are waiting.
  WorkerThread(const char* name, size_t slots, size_t wakeBatch, std::function<void(T&)> work)
      : name_(name), work_(std::move(work)), ring_(slots, wakeBatch) {}
  // Items not yet worked through are given up.
  ~WorkerThread() {
    ring_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts the thread; false when the system cannot start one.
  bool Start() {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Hands over an item that fill(T&) writes into its slot, waiting while
  // every slot is taken.
  template <typename Fill>
  void Submit(Fill fill) {
    T* slot = ring_.Claim();
    if (slot == nullptr) return;  // only once the thread is being ended
    fill(*slot);
    ring_.Publish();
  }

  // Waits until every item handed over is worked through.
  void Drain() { ring_.Drain(); }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), name_);
    while (T* item = ring_.Take()) {
      work_(*item);
      ring_.Release();
    }
  }

  const char* name_;
  std::function<void(T&)> work_;
  HandoffRing<T> ring_;
  std::thread thread_;
};

}  // namespace plat
