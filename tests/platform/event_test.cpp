#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/event.h"
#include "support/deadline.h"
#include "support/scratch_dir.h"
#include "support/thread_state.h"

using namespace plat;
using kest::test::ThreadAsleep;

namespace {

class EventTest : public ::testing::Test {
 protected:
  void SetUp() override { EventSetStorageRoot(dir_.path()); }
  void TearDown() override { EventSetStorageRoot(""); }
  ScratchDir dir_;
};

const char* kName = "Codec_terminator_{E0B9A28C-6E6A-44b5-9C15-3429ACC02A98}";

TEST_F(EventTest, UnsetEventReadsUnsetAndSetStaysSetUntilReset) {
  HANDLE e = CreateEventA(nullptr, true, false, kName);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(e));
  // Checking does not consume a manual-reset event.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

// Where the sleep hook of the events reports the thread about to sleep: a
// pipe to another process, or a variable of this one.
int g_sleeperPipe = -1;
std::atomic<pid_t> g_sleeper{0};
void SendSleeper() {
  const pid_t tid = kest::test::ThisThreadId();
  if (write(g_sleeperPipe, &tid, sizeof tid) != sizeof tid) std::abort();
}
void NoteSleeper() { g_sleeper = kest::test::ThisThreadId(); }

TEST_F(EventTest, EventSetByOneProcessIsSeenByAnother) {
  HANDLE e = CreateEventA(nullptr, true, false, kName);
  ASSERT_NE(e, nullptr);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t parent = getpid();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A separate process opens the event by name and signals it once this
    // one sleeps on it.
    close(pipeFds[1]);
    HANDLE mine = OpenEventA(0, false, kName);
    if (!mine) _exit(2);
    pid_t sleeper = 0;
    if (read(pipeFds[0], &sleeper, sizeof sleeper) != sizeof sleeper) _exit(3);
    const auto deadline = std::chrono::steady_clock::now() + kest::test::kHangLimit;
    while (!ThreadAsleep(parent, sleeper)) {
      if (std::chrono::steady_clock::now() > deadline) _exit(4);
      sched_yield();
    }
    SetEvent(mine);
    CloseHandle(mine);
    _exit(0);
  }
  close(pipeFds[0]);
  g_sleeperPipe = pipeFds[1];
  EventSetSleepHook(SendSleeper);
  // The waiter sleeps until the other process sets it (a wait without a
  // time-out: only the wake-up ends it).
  const uint32_t waited =
      kest::test::WithinDeadline("the wait for the other process", [&] { return WaitForSingleObject(e, INFINITE); });
  EXPECT_EQ(waited, WAIT_OBJECT_0);
  EventSetSleepHook(nullptr);
  close(pipeFds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // It stays set for anyone who opens it later.
  HANDLE again = CreateEventA(nullptr, true, false, kName);
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
  CloseHandle(again);
  CloseHandle(e);
}

TEST_F(EventTest, OpenFailsForAnUnknownName) { EXPECT_EQ(OpenEventA(0, false, "no-such-event"), nullptr); }

TEST_F(EventTest, NamesWithSeparatorsStayInTheEventDirectory) {
  HANDLE e = CreateEventA(nullptr, true, false, "../../escape");
  ASSERT_NE(e, nullptr);
  CloseHandle(e);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_.path()).parent_path() / "escape"));
}

// A process that creates the event and signals it, tells this process
// through a pipe, and holds its handle (never closing it) until it is told
// to exit or is killed.
class Holder {
 public:
  Holder() {
    int ready[2];
    if (pipe(ready) != 0 || pipe(hold_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold_[1]);
      HANDLE e = CreateEventA(nullptr, true, false, kName);
      const char ok = e && SetEvent(e) ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(3);
      char c;
      while (read(hold_[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold_[0]);
    char ok = 'n';
    if (read(ready[0], &ok, 1) != 1) ok = 'n';
    close(ready[0]);
    signalled_ = ok == 'y';
  }
  ~Holder() { Exit(); }
  bool signalled() const { return signalled_; }
  // Ends the holder: it exits without closing its handle.
  bool Exit() {
    if (hold_[1] >= 0) close(hold_[1]);
    hold_[1] = -1;
    return Reap() && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }
  // Ends the holder with SIGKILL.
  bool Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    return Reap() && WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
  }

 private:
  bool Reap() {
    if (pid_ <= 0) return false;
    const bool reaped = waitpid(pid_, &status_, 0) == pid_;
    pid_ = -1;
    return reaped;
  }
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
  int status_ = 0;
  bool signalled_ = false;
};

TEST_F(EventTest, EventEndsWithItsLastHolderHoweverItEnds) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder exits");
    Holder holder;
    ASSERT_TRUE(holder.signalled());
    {
      // While the holder lives, the event is there and set.
      HANDLE seen = OpenEventA(0, false, kName);
      ASSERT_NE(seen, nullptr);
      EXPECT_EQ(WaitForSingleObject(seen, 0), WAIT_OBJECT_0);
      CloseHandle(seen);
    }
    ASSERT_TRUE(killed ? holder.Kill() : holder.Exit());
    // The holder's handle went with it: nothing to open, and a create
    // starts a fresh, unset event.
    EXPECT_EQ(OpenEventA(0, false, kName), nullptr);
    HANDLE fresh = CreateEventA(nullptr, true, false, kName);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
    CloseHandle(fresh);
  }
}

TEST_F(EventTest, EventLivesWhileAnyHandleIsOpen) {
  Holder holder;
  ASSERT_TRUE(holder.signalled());
  // This process's handles come and go; the other process still holds it.
  HANDLE a = CreateEventA(nullptr, true, false, kName);
  ASSERT_NE(a, nullptr);
  CloseHandle(a);
  HANDLE b = OpenEventA(0, false, kName);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(holder.Kill());
  // Now this process holds the only handle: the event stays set for it,
  // and a second handle of this process keeps it alive when b closes.
  HANDLE c = OpenEventA(0, false, kName);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);
  CloseHandle(b);
  EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);
  HANDLE d = OpenEventA(0, false, kName);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(WaitForSingleObject(d, 0), WAIT_OBJECT_0);
  CloseHandle(d);
  CloseHandle(c);
  // The last handle closed: the event and its file are gone.
  EXPECT_EQ(OpenEventA(0, false, kName), nullptr);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().front(), '.') << entry.path();
  }
}

TEST_F(EventTest, StorageRootReachesStartedPrograms) {
  EXPECT_EQ(EventStorageRoot(), dir_.path());
  const char* inherited = std::getenv("KEST_EVENT_ROOT");
  ASSERT_NE(inherited, nullptr);
  EXPECT_EQ(std::string(inherited), dir_.path());
  EventSetStorageRoot("");
  EXPECT_EQ(std::getenv("KEST_EVENT_ROOT"), nullptr);
  EXPECT_NE(EventStorageRoot(), dir_.path());
  EventSetStorageRoot(dir_.path());
}

// A waiter asleep on an auto-reset event wakes when it is set and consumes
// it.
TEST_F(EventTest, AutoResetEventReleasesOneWaitPerSet) {
  HANDLE e = CreateEventA(nullptr, false, false, nullptr);
  ASSERT_NE(e, nullptr);
  g_sleeper = 0;
  EventSetSleepHook(NoteSleeper);
  kest::test::InBackground<void> setter("the setter", [&] {
    kest::test::WaitUntil("the waiter's sleep", [] {
      const pid_t sleeper = g_sleeper.load();
      return sleeper != 0 && ThreadAsleep(getpid(), sleeper);
    });
    SetEvent(e);
  });
  const uint32_t waited =
      kest::test::WithinDeadline("the wait for the setter", [&] { return WaitForSingleObject(e, INFINITE); });
  EXPECT_EQ(waited, WAIT_OBJECT_0);
  setter.Get();
  EventSetSleepHook(nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

}  // namespace
