#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/event.h"
#include "support/scratch_dir.h"

using namespace plat;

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

TEST_F(EventTest, EventSetByOneProcessIsSeenByAnother) {
  HANDLE e = CreateEventA(nullptr, true, false, kName);
  ASSERT_NE(e, nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A separate process opens the event by name and signals it.
    HANDLE mine = OpenEventA(0, false, kName);
    if (!mine) _exit(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEvent(mine);
    CloseHandle(mine);
    _exit(0);
  }
  // The waiter sleeps until the other process sets it.
  EXPECT_EQ(WaitForSingleObject(e, 10000), WAIT_OBJECT_0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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

TEST_F(EventTest, AutoResetEventReleasesOneWaitPerSet) {
  HANDLE e = CreateEventA(nullptr, false, false, nullptr);
  ASSERT_NE(e, nullptr);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(e);
  });
  EXPECT_EQ(WaitForSingleObject(e, 10000), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

}  // namespace
