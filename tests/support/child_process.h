// Holding a program that runs as a child process at a known point: the
// child is stopped (SIGSTOP) before each look at what it has done so far,
// so whatever the look finds is still true when the test acts on it. Tests
// that send a signal, or start a second process, while the child is at some
// point of its run use this instead of guessing how long that point lasts.
#pragma once

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace testchild {

// Stops `pid` and asks `reached` whether the child is at the wanted point;
// if not, lets it run a little and asks again. Returns true with the child
// stopped at that point, false when the child ended first (its status then
// lies in *ended).
inline bool StopWhen(pid_t pid, const std::function<bool()>& reached, int* ended = nullptr) {
  for (;;) {
    if (kill(pid, SIGSTOP) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, WUNTRACED) != pid) return false;
    if (!WIFSTOPPED(status)) {
      if (ended) *ended = status;
      return false;
    }
    if (reached()) return true;
    kill(pid, SIGCONT);
    usleep(200);
  }
}

// Lets a child that StopWhen stopped run on.
inline void Continue(pid_t pid) { kill(pid, SIGCONT); }

// The exit code of a child, 128 + the signal for a child that a signal
// ended (as a shell reports it), -1 when it cannot be had.
inline int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for the child to end; its exit code as ExitCode gives it.
inline int WaitExit(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return ExitCode(status);
  }
}

// Whether some other process holds an exclusive advisory lock (flock) on
// the file. Meant for a moment when the process that may hold it is
// stopped: a lock that can be had is given back at once.
inline bool LockedElsewhere(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);  // drops the lock if it was taken
  return held;
}

}  // namespace testchild
