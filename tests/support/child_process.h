// Holding a program that runs as a child process at a known point of its
// run, whatever the machine's load: its console goes to a ConsoleGate, a
// pipe that holds one write at a time and that the test empties one write at
// a time. Every console write of the child so waits until the test has let
// the one before it through; the test looks at the write the child is
// waiting in (its text, read from the child's memory) and holds the child
// there, blocked, until it has acted (a signal, a kill, a stop event, a
// second process). Nothing depends on how long any step of the child takes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace testchild {

// The console of a child process, letting its writes through one at a
// time. Made before the child: the child writes to writeFd() (as its
// standard output and error), and the test closes its own copy of that end
// (CloseWriter) once the child is started. Writes longer than a page are
// not held as one (a console's lines are far shorter).
class ConsoleGate {
 public:
  // Long enough for any step of a child on a loaded machine and under the
  // sanitizers: only a child that hangs reaches it.
  static constexpr std::chrono::seconds kLimit{120};

  ConsoleGate() { Setup(); }
  ~ConsoleGate() {
    CloseWriter();
    if (read_ >= 0) close(read_);
  }
  ConsoleGate(const ConsoleGate&) = delete;
  ConsoleGate& operator=(const ConsoleGate&) = delete;

  bool ok() const { return problem_.empty(); }
  // What went wrong (the gate's setup, a child that ended or hung).
  const std::string& problem() const { return problem_; }
  int writeFd() const { return write_; }
  void CloseWriter() {
    if (write_ >= 0) close(write_);
    write_ = -1;
  }

  // Lets the child's console writes through, one at a time, until it waits
  // in a write whose text satisfies `at` (given the text and everything let
  // through before it). Returns true with the child blocked in that write:
  // it goes no further until the test lets it (Release). False when the
  // child ended first, or hung (problem() says which).
  bool HoldAt(pid_t pid, const std::function<bool(const std::string& pending, const std::string& before)>& at) {
    if (!ok()) return false;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      Waiting w;
      if (!WaitForWrite(pid, deadline, w)) return false;
      if (at(w.text, text_)) {
        held_ = w.text;
        return true;
      }
      if (!PassOne(deadline)) return false;
      // The write it waited in goes through now and lies in the pipe (its
      // text is known); the next one it makes waits again.
      for (;;) {
        if (Writes(pid, w.tid) > w.writes) {
          text_ += w.text;
          ++known_;
          break;
        }
        if (Ended(pid)) break;
        if (std::chrono::steady_clock::now() > deadline) return Fail("the child's console write did not end");
        usleep(200);
      }
    }
  }

  // The text of the write the child is held in.
  const std::string& held() const { return held_; }
  // Everything the child wrote that the gate let through (not the write
  // it is held in).
  const std::string& text() const { return text_; }

  // Lets every write through until the child has closed its console (it
  // ended); false when it does not within the limit.
  bool Release() {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now())
                             .count());
      if (ms <= 0) return Fail("the child did not close its console");
      pollfd p{read_, POLLIN, 0};
      if (poll(&p, 1, ms) < 0 && errno != EINTR) return Fail("cannot wait for the console");
      char buf[65536];
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n == 0) return true;
      if (n > 0) Take(buf, size_t(n));
    }
  }

 private:
  bool Setup() {
    int fds[2];
    // Packets (O_DIRECT): each write stays a write of its own, and a pipe of
    // one page holds exactly one of them.
    if (pipe2(fds, O_CLOEXEC | O_DIRECT) != 0) return Fail("cannot make the console pipe");
    read_ = fds[0];
    write_ = fds[1];
    const long page = sysconf(_SC_PAGESIZE);
    if (fcntl(write_, F_SETPIPE_SZ, int(page)) < 0 || fcntl(write_, F_GETPIPE_SZ) != page) {
      return Fail("cannot make the console pipe one page long");
    }
    struct stat st {};
    if (fstat(read_, &st) != 0) return Fail("cannot identify the console pipe");
    pipeName_ = "pipe:[" + std::to_string(st.st_ino) + "]";
    // The pipe starts full (with a packet of the gate's own), so that the
    // child's first write already waits.
    if (::write(write_, "", 1) != 1) return Fail("cannot fill the console pipe");
    known_ = 1;
    return true;
  }

  struct Waiting {
    pid_t tid = 0;
    unsigned long long writes = 0;  // the thread's completed writes so far
    std::string text;
  };

  bool Fail(const std::string& why) {
    if (problem_.empty()) problem_ = why;
    return false;
  }

  static bool Ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }

  static std::string Read(const std::string& path) {
    std::string s;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
    return s;
  }

  // The write system calls that thread `tid` of `pid` has completed.
  static unsigned long long Writes(pid_t pid, pid_t tid) {
    const std::string io = Read("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/io");
    const size_t at = io.find("syscw:");
    return at == std::string::npos ? ~0ull : std::strtoull(io.c_str() + at + 6, nullptr, 10);
  }

  // Waits until a thread of the child sleeps in a write to the console (the
  // pipe is full, so a write there waits) and reads what it writes.
  bool WaitForWrite(pid_t pid, std::chrono::steady_clock::time_point deadline, Waiting& w) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (;;) {
      if (DIR* d = opendir(task.c_str())) {
        while (const dirent* e = readdir(d)) {
          if (e->d_name[0] == '.') continue;
          const pid_t tid = pid_t(std::atoi(e->d_name));
          if (InConsoleWrite(pid, tid, w)) {
            closedir(d);
            return true;
          }
        }
        closedir(d);
      }
      if (Ended(pid)) return Fail("the child ended before the awaited console write");
      if (std::chrono::steady_clock::now() > deadline) return Fail("the child made no console write in time");
      usleep(200);
    }
  }

  // Whether thread `tid` sleeps in a write to the console; if so, what it
  // writes.
  bool InConsoleWrite(pid_t pid, pid_t tid, Waiting& w) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    // The count of completed writes, the same before and after the call is
    // seen: the write seen is not one of them.
    const unsigned long long writes = Writes(pid, tid);
    long nr = -1;
    unsigned long fd = 0, addr = 0, len = 0;
    if (std::sscanf(Read(base + "/syscall").c_str(), "%ld %lx %lx %lx", &nr, &fd, &addr, &len) != 4) return false;
    if (nr != SYS_write || Writes(pid, tid) != writes) return false;
    char link[64] = {};
    const std::string fdPath = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    if (readlink(fdPath.c_str(), link, sizeof link - 1) <= 0 || pipeName_ != link) return false;
    std::string text(std::min<unsigned long>(len, 65536), '\0');
    iovec local{text.data(), text.size()}, remote{reinterpret_cast<void*>(addr), text.size()};
    const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (got < 0) return Fail(std::string("cannot read the child's console write: ") + std::strerror(errno));
    text.resize(size_t(got));
    w.tid = tid;
    w.writes = writes;
    w.text = std::move(text);
    return true;
  }

  // Takes the write that lies in the pipe.
  bool PassOne(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      char buf[65536];
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n > 0) {
        Take(buf, size_t(n));
        return true;
      }
      if (n == 0) return Fail("the console closed");
      if (errno != EINTR || std::chrono::steady_clock::now() > deadline) return Fail("cannot read the console");
    }
  }

  // A write read from the pipe: the gate's own, or one whose text is in
  // text_ already, or else one that went through unseen (after Release).
  void Take(const char* bytes, size_t n) {
    if (known_ > 0) {
      --known_;
      return;
    }
    text_.append(bytes, n);
  }

  int read_ = -1;
  int write_ = -1;
  int known_ = 0;  // writes in the pipe that text_ holds already (or the gate's own)
  std::string pipeName_;
  std::string problem_;
  std::string text_;
  std::string held_;
};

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
