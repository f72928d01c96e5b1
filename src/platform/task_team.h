// A calling thread and a few helper threads that do the parts of one piece
// of work together and meet when all parts are done. The helpers live as
// long as the team and sleep on a condition variable between pieces of
// work; nothing spins. Meant for pieces of work of a millisecond or more:
// each one costs a wake-up per helper.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace plat {

class TaskTeam {
 public:
  // Starts up to `helpers` helper threads (fewer when the system refuses
  // one).
  explicit TaskTeam(int helpers);
  // Ends the helpers.
  ~TaskTeam();
  TaskTeam(const TaskTeam&) = delete;
  TaskTeam& operator=(const TaskTeam&) = delete;

  int helpers() const { return int(threads_.size()); }

  // Runs part(0) on the calling thread and part(1) .. part(helpers()) on the
  // helpers, and returns when every part has ended. A part that throws ends
  // that part only: Run still waits for every other part, then throws the
  // first exception that a part threw (part 0's first when it threw). The
  // team can take the next piece of work afterwards. One caller at a time.
  void Run(const std::function<void(int)>& part);
  // How often Run had to sleep until the helpers' parts ended (for tests).
  uint64_t callerWaits() const;

 private:
  void Helper(int index);

  mutable std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void(int)>* part_ = nullptr;
  uint64_t round_ = 0;  // counts the pieces of work handed out
  int running_ = 0;     // helpers still on the current piece
  uint64_t callerWaits_ = 0;
  std::exception_ptr failure_;  // the first exception a helper's part threw
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace plat
