// Whether a thread sleeps in the kernel now, read from /proc: a test that
// saw a thread reach the point where it goes to sleep (a hook of the code
// under test) waits for this before it wakes the thread, so that the wake-up
// meets a sleeping thread and not one still on its way to the sleep.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kest::test {

inline pid_t ThisThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Thread `tid` of process `pid` is asleep (state S). Uses no allocation, so
// a child forked from a threaded test may call it too.
inline bool ThreadAsleep(pid_t pid, pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", int(pid), int(tid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // "tid (name) S ...": the name may hold anything, the state follows the
  // last parenthesis.
  const char* end = std::strrchr(text, ')');
  return end != nullptr && end[1] == ' ' && end[2] == 'S';
}

}  // namespace kest::test
