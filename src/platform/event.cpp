#include "platform/event.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/private_folder.h"

namespace plat {

// The shared part of an event: its state word and its reset kind. For a
// named event this lies in a file mapped by every process that opened it.
struct SharedEventWord {
  std::atomic<uint32_t> signalled;
  std::atomic<uint32_t> manualReset;
  std::atomic<uint32_t> initialised;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

struct EventObject {
  SharedEventWord* word;
  int fd;            // the named event's file, holding this handle's shared lock; -1 for a private event
  std::string path;  // the named event's file
};

namespace {

constexpr const char* kRootEnv = "KEST_EVENT_ROOT";

std::mutex gRootMutex;
std::string gRoot;

std::string eventRoot() {
  std::lock_guard<std::mutex> lock(gRootMutex);
  if (const char* e = getenv(kRootEnv); e && *e) return e;
  if (gRoot.empty()) gRoot = DefaultStateFolder("events");
  return gRoot;
}

// Event names may hold any character; the file name keeps the safe ones and
// escapes the rest, so a name can never leave the events directory. A '.' is
// always escaped, so no event file name starts with one.
std::string fileFor(const std::string& root, const char* name) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (std::isalnum(*p) || *p == '_' || *p == '-' || *p == '{' || *p == '}') {
      out += static_cast<char>(*p);
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02x", *p);
      out += buf;
    }
  }
  return root + "/" + out;
}

int flockRetry(int fd, int op) {
  int r;
  do {
    r = ::flock(fd, op);
  } while (r != 0 && errno == EINTR);
  return r;
}

constexpr const char* kWhat = "named events";

// The events directory's guard: creating, opening and closing named events
// take it, so that deciding whether an event is still held and acting on
// that decision happen without another process in between. The directory
// is made when missing and used only when it is this user's alone (see
// private_folder.h); its files are opened without following links.
class Guard {
 public:
  // `make`: the directory is made when missing (not when an event closes).
  Guard(const std::string& root, bool make) {
    if (!(make ? PreparePrivateFolder(root, kWhat).ready() : IsPrivateFolder(root, kWhat, nullptr))) return;
    fd_ = ::open((root + "/.guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd_ >= 0 && flockRetry(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Guard() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

long futexCall(std::atomic<uint32_t>* addr, int op, uint32_t val, const timespec* ts) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), op, val, ts, nullptr, 0);
}

HANDLE mapNamed(const char* name, bool create, bool manualReset, bool initialState) {
  const std::string root = eventRoot();
  Guard guard(root, true);
  if (!guard.held()) return nullptr;
  std::string path = fileFor(root, name);
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return nullptr;
  // Only a plain file of this user holds an event.
  struct stat own;
  if (fstat(fd, &own) != 0 || !S_ISREG(own.st_mode) || own.st_uid != geteuid()) {
    ::close(fd);
    return nullptr;
  }
  // Every open handle holds a shared lock on the file. When an exclusive
  // lock can be had, no handle is open: whatever the file holds is left
  // from an event that has ended.
  const bool ended = flockRetry(fd, LOCK_EX | LOCK_NB) == 0;
  if (ended && !create) {
    ::unlink(path.c_str());
    ::close(fd);
    return nullptr;
  }
  bool sized = ended ? ftruncate(fd, 0) == 0 && ftruncate(fd, sizeof(SharedEventWord)) == 0 : true;
  if (!ended) {
    // A smaller file from another writer would fault on access; refuse it.
    struct stat st;
    sized = fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(SharedEventWord));
  }
  void* mem = sized ? mmap(nullptr, sizeof(SharedEventWord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (mem == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  auto* word = static_cast<SharedEventWord*>(mem);
  if (ended) {
    // A fresh event (the file was just cleared to zeros).
    word->manualReset.store(manualReset ? 1 : 0);
    word->signalled.store(initialState ? 1 : 0);
    word->initialised.store(1);
  }
  // This handle's share. Turning the exclusive lock into a shared one is
  // not atomic, but no other process can look at the file while the guard
  // is held.
  if (flockRetry(fd, LOCK_SH) != 0) {
    munmap(mem, sizeof(SharedEventWord));
    ::close(fd);
    return nullptr;
  }
  return new EventObject{word, fd, std::move(path)};
}

}  // namespace

void EventSetStorageRoot(const std::string& dir) {
  std::lock_guard<std::mutex> lock(gRootMutex);
  gRoot = dir;
  if (dir.empty()) {
    unsetenv(kRootEnv);
  } else {
    setenv(kRootEnv, dir.c_str(), 1);
  }
}

std::string EventStorageRoot() { return eventRoot(); }

FolderCheck EventStorageCheck() { return PreparePrivateFolder(eventRoot(), kWhat); }

HANDLE CreateEventA(void*, bool manualReset, bool initialState, const char* name) {
  if (name && *name) return mapNamed(name, true, manualReset, initialState);
  void* mem = mmap(nullptr, sizeof(SharedEventWord), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  auto* word = static_cast<SharedEventWord*>(mem);
  word->manualReset.store(manualReset ? 1 : 0);
  word->signalled.store(initialState ? 1 : 0);
  word->initialised.store(1);
  return new EventObject{word, -1, std::string()};
}

HANDLE OpenEventA(uint32_t, bool, const char* name) {
  if (!name || !*name) return nullptr;
  return mapNamed(name, false, true, false);
}

bool SetEvent(HANDLE event) {
  if (!event) return false;
  event->word->signalled.store(1);
  futexCall(&event->word->signalled, FUTEX_WAKE, INT_MAX, nullptr);
  return true;
}

bool ResetEvent(HANDLE event) {
  if (!event) return false;
  event->word->signalled.store(0);
  return true;
}

namespace {
std::atomic<void (*)()> g_sleepHook{nullptr};
}  // namespace

void EventSetSleepHook(void (*hook)()) { g_sleepHook.store(hook); }

uint32_t WaitForSingleObject(HANDLE event, uint32_t milliseconds) {
  if (!event) return WAIT_FAILED;
  SharedEventWord* w = event->word;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (w->manualReset.load()) {
      if (w->signalled.load()) return WAIT_OBJECT_0;
    } else {
      uint32_t one = 1;
      if (w->signalled.compare_exchange_strong(one, 0)) return WAIT_OBJECT_0;
    }
    if (milliseconds == 0) return WAIT_TIMEOUT;
    timespec rel{};
    const timespec* timeout = nullptr;
    if (milliseconds != INFINITE) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      long long ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
      if (ns <= 0) return WAIT_TIMEOUT;
      rel.tv_sec = ns / 1000000000LL;
      rel.tv_nsec = ns % 1000000000LL;
      timeout = &rel;
    }
    if (void (*hook)() = g_sleepHook.load()) hook();
    long r = futexCall(&w->signalled, FUTEX_WAIT, 0, timeout);
    if (r != 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) return WAIT_FAILED;
  }
}

bool CloseHandle(HANDLE event) {
  if (!event) return false;
  munmap(event->word, sizeof(SharedEventWord));
  if (event->fd >= 0) {
    // The last handle removes the event's file, so ended events do not pile
    // up in the directory. (A holder that is killed leaves its file behind;
    // the next create finds it unheld and starts afresh.) A failed attempt
    // drops this handle's shared lock, which closing does anyway.
    const std::string root = event->path.substr(0, event->path.rfind('/'));
    Guard guard(root, false);
    if (guard.held() && flockRetry(event->fd, LOCK_EX | LOCK_NB) == 0) ::unlink(event->path.c_str());
    ::close(event->fd);
  }
  delete event;
  return true;
}

}  // namespace plat
