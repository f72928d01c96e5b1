#include "platform/event.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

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
};

namespace {

std::mutex gRootMutex;
std::string gRoot;

std::string eventRoot() {
  std::lock_guard<std::mutex> lock(gRootMutex);
  if (gRoot.empty()) gRoot = "/dev/shm/kest-events-" + std::to_string(getuid());
  return gRoot;
}

// Event names may hold any character; the file name keeps the safe ones and
// escapes the rest, so a name can never leave the events directory.
std::string fileFor(const char* name) {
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
  return eventRoot() + "/" + out;
}

long futexCall(std::atomic<uint32_t>* addr, int op, uint32_t val, const timespec* ts) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), op, val, ts, nullptr, 0);
}

HANDLE mapNamed(const char* name, bool create, bool manualReset, bool initialState) {
  std::string dir = eventRoot();
  ::mkdir(dir.c_str(), 0700);
  std::string path = fileFor(name);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, sizeof(SharedEventWord)) != 0) {
    // A smaller file from another writer would fault on access; refuse it.
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(SharedEventWord))) {
      ::close(fd);
      return nullptr;
    }
  }
  void* mem = mmap(nullptr, sizeof(SharedEventWord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mem == MAP_FAILED) return nullptr;
  auto* word = static_cast<SharedEventWord*>(mem);
  // The first opener initialises it; a fresh file reads all zero.
  uint32_t expected = 0;
  if (create && word->initialised.compare_exchange_strong(expected, 1)) {
    word->manualReset.store(manualReset ? 1 : 0);
    word->signalled.store(initialState ? 1 : 0);
  }
  return new EventObject{word};
}

}  // namespace

void EventSetStorageRoot(const std::string& dir) {
  std::lock_guard<std::mutex> lock(gRootMutex);
  gRoot = dir;
}

std::string EventStorageRoot() { return eventRoot(); }

HANDLE CreateEventA(void*, bool manualReset, bool initialState, const char* name) {
  if (name && *name) return mapNamed(name, true, manualReset, initialState);
  void* mem = mmap(nullptr, sizeof(SharedEventWord), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  auto* word = static_cast<SharedEventWord*>(mem);
  word->manualReset.store(manualReset ? 1 : 0);
  word->signalled.store(initialState ? 1 : 0);
  word->initialised.store(1);
  return new EventObject{word};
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
    long r = futexCall(&w->signalled, FUTEX_WAIT, 0, timeout);
    if (r != 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) return WAIT_FAILED;
  }
}

bool CloseHandle(HANDLE event) {
  if (!event) return false;
  munmap(event->word, sizeof(SharedEventWord));
  delete event;
  return true;
}

}  // namespace plat
