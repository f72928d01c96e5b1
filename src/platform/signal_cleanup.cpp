#include "platform/signal_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace plat {
namespace {

// The signal handler may only read memory and call async-signal-safe
// functions, so the names live in fixed slots. Slots change only inside a
// deferred scope (which a signal waits for) and under a mutex (between
// threads); the handler reads them only when no scope is open, and from
// then on no scope can open.

constexpr int kSlots = 64;
constexpr size_t kSlotPathBytes = PATH_MAX;

struct Slot {
  std::atomic<bool> used{false};
  char path[kSlotPathBytes];
};

Slot gSlots[kSlots];
std::mutex gSlotMutex;

// Open deferred scopes in the low bits; kExiting once the process is ending
// through a signal.
constexpr uint32_t kExiting = 0x80000000u;
std::atomic<uint32_t> gScopes{0};
std::atomic<int> gPendingSignal{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

[[noreturn]] void RemoveAllAndExit(int sig) {
  for (Slot& s : gSlots) {
    if (s.used.load()) ::unlink(s.path);
  }
  _exit(128 + sig);
}

// Takes the process's end on itself unless a scope is open (its end then
// does it) or another thread has taken it already.
void ExitIfNoScope(int sig) {
  uint32_t s = gScopes.load();
  while (s == 0) {
    if (gScopes.compare_exchange_weak(s, kExiting)) RemoveAllAndExit(sig);
  }
}

void OnSignal(int sig) {
  gPendingSignal.store(sig);
  ExitIfNoScope(sig);
}

// SIGPIPE comes two ways. The system raises it on the thread that wrote to
// a pipe or socket whose reader has gone, as from this process itself
// (SI_USER with the process's own id); the write then fails with EPIPE, and
// the writer decides: a console whose reader went away is no reason to end
// the run, an output that cannot be written is (EndForBrokenPipe). Sent by
// another process (kill), it ends the program as the other signals do.
void OnPipeSignal(int sig, siginfo_t* info, void*) {
  if (info && info->si_code == SI_USER && info->si_pid == ::getpid()) return;
  OnSignal(sig);
}

// Whether InstallSignalCleanup was called.
std::atomic<bool> gCleanupInstalled{false};

bool Remember(const std::string& name) {
  if (name.size() >= kSlotPathBytes) return false;
  std::lock_guard<std::mutex> lock(gSlotMutex);
  for (Slot& s : gSlots) {
    if (s.used.load()) continue;
    std::memcpy(s.path, name.c_str(), name.size() + 1);
    s.used.store(true);
    return true;
  }
  return false;
}

void Forget(const std::string& name) {
  std::lock_guard<std::mutex> lock(gSlotMutex);
  for (Slot& s : gSlots) {
    if (s.used.load() && name == s.path) {
      s.used.store(false);
      return;
    }
  }
}
}  // namespace

void InstallSignalCleanup() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
  struct sigaction pipeAction {};
  pipeAction.sa_sigaction = OnPipeSignal;
  sigfillset(&pipeAction.sa_mask);
  pipeAction.sa_flags = SA_RESTART | SA_SIGINFO;
  ::sigaction(SIGPIPE, &pipeAction, nullptr);
  ::signal(SIGXFSZ, SIG_IGN);
  gCleanupInstalled.store(true);
}

void EndForBrokenPipe() {
  if (!gCleanupInstalled.load()) return;
  // As the signal would: at once, or at the end of the deferred scopes
  // that are open (the caller goes on meanwhile with its failed write).
  OnSignal(SIGPIPE);
}

bool RemoveOnSignal(const std::string& name) {
  SignalCleanupDeferred deferred;
  return Remember(name);
}

void KeepOnSignal(const std::string& name) {
  SignalCleanupDeferred deferred;
  Forget(name);
}

SignalCleanupDeferred::SignalCleanupDeferred() {
  uint32_t s = gScopes.load();
  for (;;) {
    // The process is ending through a signal on another thread: this scope
    // never opens.
    while (s & kExiting) {
      ::pause();
      s = gScopes.load();
    }
    if (gScopes.compare_exchange_weak(s, s + 1)) return;
  }
}

SignalCleanupDeferred::~SignalCleanupDeferred() {
  const uint32_t left = gScopes.fetch_sub(1) - 1;
  if (left == 0) {
    if (const int sig = gPendingSignal.load(); sig != 0) ExitIfNoScope(sig);
  }
}
}  // namespace plat
