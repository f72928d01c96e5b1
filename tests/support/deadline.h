// Waits of the threaded tests that fail the test instead of hanging it. A
// thread that hangs can be neither joined nor left to a destructor that
// waits for it (a std::async future does): when a wait passes its limit, the
// failure is printed and the process ends at once, so that the test run
// reports it instead of stopping for good.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace kest::test {

// Long enough for any wait that ends at all, on a loaded machine and under
// the sanitizers: only a hang reaches it.
inline constexpr std::chrono::milliseconds kHangLimit{60000};

// Fails the test and ends the process: `what` did not happen in time.
[[noreturn]] inline void FailHung(const char* what, std::chrono::milliseconds limit) {
  ADD_FAILURE() << what << " did not happen within " << limit.count() << " ms (a hang)";
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

// Waits until pred() holds (polling, yielding the processor in between);
// fails as above when it does not within `limit`.
template <typename Pred>
void WaitUntil(const char* what, Pred pred, std::chrono::milliseconds limit = kHangLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) FailHung(what, limit);
    std::this_thread::yield();
  }
}

// Runs f on a thread of its own. Ended() tells whether it has returned
// without waiting; Get() waits for it (and gives its result), failing as
// above when it does not end within the limit. The destructor waits the
// same way when nobody did, so f never outlives what it refers to.
template <typename R>
class InBackground {
 public:
  template <typename F>
  InBackground(const char* what, F f) : what_(what) {
    auto done = std::make_shared<std::promise<R>>();
    result_ = done->get_future();
    std::thread([done, f = std::move(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          done->set_value();
        } else {
          done->set_value(f());
        }
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    }).detach();
  }
  ~InBackground() {
    if (result_.valid()) Wait(kHangLimit);
  }
  InBackground(const InBackground&) = delete;
  InBackground& operator=(const InBackground&) = delete;

  bool Ended() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  R Get(std::chrono::milliseconds limit = kHangLimit) {
    Wait(limit);
    return result_.get();
  }

 private:
  void Wait(std::chrono::milliseconds limit) {
    if (result_.wait_for(limit) != std::future_status::ready) FailHung(what_, limit);
  }

  const char* what_;
  std::future<R> result_;
};

// Runs f and gives its result, failing as above when it does not return
// within `limit`.
template <typename F>
auto WithinDeadline(const char* what, F f, std::chrono::milliseconds limit = kHangLimit) {
  return InBackground<std::invoke_result_t<F&>>(what, std::move(f)).Get(limit);
}

}  // namespace kest::test
