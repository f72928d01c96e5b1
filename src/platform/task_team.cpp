/*
 * Runs one piece of work split by index across the caller and its helpers. Run publishes the part
 * and bumps the round under the lock, each helper wakes on the new round and runs its part
 * unlocked, and the last helper to finish wakes the caller, who then rethrows the first failure.
 */
#include "platform/task_team.h"

#include <pthread.h>

#include <system_error>

namespace plat {

TaskTeam::TaskTeam(int helpers) {
  // Helpers take indices 1 to helpers, leaving index 0 for the caller.
  for (int i = 1; i <= helpers; ++i) {
    try {
      threads_.emplace_back([this, i] { Helper(i); });
    } catch (const std::system_error&) {
      // A refused thread stops the loop, and the team keeps the helpers already started.
      break;
    }
  }
}

TaskTeam::~TaskTeam() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void TaskTeam::Run(const std::function<void(int)>& part) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    part_ = &part;
    running_ = int(threads_.size());
    failure_ = nullptr;
    ++round_;
  }
  start_.notify_all();
  // The helpers hold a reference to `part` until they are done: whatever
  // part 0 does, Run does not return before them.
  std::exception_ptr failure;
  try {
    part(0);
  } catch (...) {
    failure = std::current_exception();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (running_ != 0) {
    ++callerWaits_;
    done_.wait(lock, [this] { return running_ == 0; });
  }
  part_ = nullptr;
  if (!failure) failure = failure_;
  failure_ = nullptr;
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

uint64_t TaskTeam::callerWaits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callerWaits_;
}

void TaskTeam::Helper(int index) {
  pthread_setname_np(pthread_self(), "kest-helper");
  // A helper takes a round only when round_ differs from seen, so it runs each piece once even
  // when it wakes late; starting at 0 keeps it asleep until the first Run.
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    start_.wait(lock, [&] { return quit_ || round_ != seen; });
    if (quit_) return;
    seen = round_;
    const std::function<void(int)>* part = part_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      (*part)(index);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !failure_) failure_ = failure;
    if (--running_ == 0) done_.notify_one();
  }
}

}  // namespace plat
