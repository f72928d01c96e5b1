#include "encoder/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "encoder/audio_files.h"
#include "encoder/wave_file.h"
#include "support/scratch_dir.h"

using namespace kest;

namespace {

uint32_t gFakeTick = 0;
uint32_t FakeTick() { return gFakeTick; }

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::RegSetStorageRoots(dir_.sub("persist"), dir_.sub("volatile"));
    plat::EventSetStorageRoot(dir_.sub("events"));
    state_.tick = FakeTick;
  }
  void TearDown() override {
    CloseProgressChannels(state_);
    plat::RegSetStorageRoots("", "");
    plat::EventSetStorageRoot("");
  }
  static void CreateProgressKey(const char* path = kProgressKeyPath) {
    plat::HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKeyExA(plat::HKEY_CURRENT_USER, path, 0, nullptr, plat::REG_OPTION_NON_VOLATILE,
                                    plat::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              plat::ERROR_SUCCESS);
    plat::RegCloseKey(key);
  }
  // The stored progress value, or -1 when there is none.
  static int64_t StoredProgress() {
    plat::HKEY key = nullptr;
    if (plat::RegOpenKeyExA(plat::HKEY_CURRENT_USER, kProgressKeyPath, 0, plat::KEY_READ, &key) !=
        plat::ERROR_SUCCESS) {
      return -1;
    }
    uint32_t type = 0, value = 0, size = sizeof value;
    const auto r = plat::RegQueryValueExA(key, kProgressValueName, nullptr, &type, &value, &size);
    plat::RegCloseKey(key);
    if (r != plat::ERROR_SUCCESS) return -1;
    EXPECT_EQ(type, plat::REG_DWORD);
    EXPECT_EQ(size, 4u);
    return value;
  }
  static void DeleteStoredProgress() {
    plat::HKEY key = nullptr;
    ASSERT_EQ(plat::RegOpenKeyExA(plat::HKEY_CURRENT_USER, kProgressKeyPath, 0, plat::KEY_ALL_ACCESS, &key),
              plat::ERROR_SUCCESS);
    plat::RegDeleteValueA(key, kProgressValueName);
    plat::RegCloseKey(key);
  }
  ScratchDir dir_;
  ProgressState state_;
};

TEST_F(ProgressTest, ProgressIsWrittenOnlyUnderAnExistingKey) {
  ASSERT_EQ(OpenProgressChannels(state_), 1);
  EXPECT_EQ(state_.key, nullptr);
  EXPECT_EQ(ReportProgress(state_, 123), 0);
  EXPECT_EQ(StoredProgress(), -1);  // the key was not created either
  CloseProgressChannels(state_);

  // The controlling application's key, whatever its case.
  CreateProgressKey("Software\\Brannok");
  ASSERT_EQ(OpenProgressChannels(state_), 1);
  ASSERT_NE(state_.key, nullptr);
  EXPECT_EQ(ReportProgress(state_, 737), 0);
  EXPECT_EQ(StoredProgress(), 737);
  EXPECT_EQ(ReportProgress(state_, 1000), 0);
  EXPECT_EQ(StoredProgress(), 1000);
}

TEST_F(ProgressTest, StopEventSignalledByAnotherProcessEndsTheRun) {
  ASSERT_EQ(OpenProgressChannels(state_), 1);
  EXPECT_EQ(ReportProgress(state_, 10), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    plat::HANDLE e = plat::OpenEventA(0, false, kStopEventName);
    _exit(e && plat::SetEvent(e) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReportProgress(state_, 20), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nTerminating event fired.");
  // The event is never reset: every later poll sees it.
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReportProgress(state_, 30), 1);
  testing::internal::GetCapturedStdout();
}

// Opens the channels while standard error is `fd`, so that they note what it
// is; standard error is restored afterwards.
int OpenChannelsWithStderr(ProgressState& state, int fd) {
  std::fflush(stderr);
  const int saved = dup(2);
  EXPECT_GE(saved, 0);
  EXPECT_EQ(dup2(fd, 2), 2);
  const int r = OpenProgressChannels(state);
  EXPECT_EQ(dup2(saved, 2), 2);
  close(saved);
  return r;
}

// A pass's last progress line (of its last frame, or of the frame that sees
// the stop event) ends with a newline when standard error is a file or a
// pipe, so a log of it ends its last line; on a terminal every line ends
// with the carriage return alone, and so does an ordinary frame's line.
TEST_F(ProgressTest, ThePassLastLineEndsWithANewlineOffTheTerminal) {
  const int file = open(dir_.sub("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  int terminal = -1;
  if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
    terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  }
  if (terminal < 0) {
    close(file);
    if (master >= 0) close(master);
    GTEST_SKIP() << "no pseudo-terminal to stand for a terminal";
  }
  const struct {
    const char* what;
    int stderrFd;
    bool lastFrame;
    bool stopEvent;
    const char* line;
  } cases[] = {
      {"log, ordinary frame", file, false, false, "inp=0        out=5       <     100 speed=1.159X\r"},
      {"log, last frame", file, true, false, "inp=0        out=5       <     100 speed=1.159X\r\n"},
      {"log, stop event seen", file, false, true, "inp=0        out=5       <     100 speed=1.159X\r\n"},
      {"terminal, last frame", terminal, true, false, "inp=0        out=5       <     100 speed=1.159X\r"},
      {"terminal, stop event seen", terminal, false, true, "inp=0        out=5       <     100 speed=1.159X\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(OpenChannelsWithStderr(state_, c.stderrFd), 1);
    EXPECT_EQ(state_.endLastLine, c.stderrFd == file);
    if (c.stopEvent) {
      ASSERT_TRUE(plat::SetEvent(state_.stopEvent));
    }
    gFakeTick = 1000;
    StartProgressTiming(state_);
    gFakeTick += 100;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ProgressStep(state_, 0, 1000, 5, 100, c.lastFrame), c.stopEvent ? 1 : 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    testing::internal::GetCapturedStdout();
    // The last handle goes, so the next case's event starts unset.
    CloseProgressChannels(state_);
  }
  close(terminal);
  close(master);
  close(file);
}

TEST_F(ProgressTest, ReportsAreAtLeast500MsApartExceptTheLastFrame) {
  // Frame ticks with uneven steps, starting shortly before the tick count wraps.
  const uint32_t steps[] = {0, 37, 120, 0, 343, 1, 499, 600, 20, 480, 0, 1, 3000, 100, 250, 149, 1, 60};
  for (uint32_t start : {0u, 0xFFFFFE00u}) {
    SCOPED_TRACE(start);
    gFakeTick = start;
    StartProgressTiming(state_);
    std::vector<uint32_t> reported;
    uint32_t lastReport = 0;
    const int frames = int(std::size(steps));
    for (int y = 0; y < frames; ++y) {
      gFakeTick += steps[y];
      const bool last = y == frames - 1;
      const bool due = ProgressDue(state_, last);
      if (y == 0) {
        EXPECT_TRUE(due);  // the first frame always reports
      } else if (!last) {
        // Due exactly when 500 ms have passed since the previous report.
        EXPECT_EQ(due, gFakeTick - lastReport >= 500) << "frame " << y;
      }
      if (due) {
        reported.push_back(gFakeTick);
        lastReport = gFakeTick;
      }
    }
    // The last frame reports although it follows the previous report by 60 ms.
    ASSERT_GE(reported.size(), 3u);
    EXPECT_EQ(reported.back(), gFakeTick);
    EXPECT_EQ(reported.back() - reported[reported.size() - 2], 60u);
    for (size_t k = 1; k + 1 < reported.size(); ++k) EXPECT_GE(reported[k] - reported[k - 1], 500u);
  }
}

TEST_F(ProgressTest, AFrameStepReportsThePerMilleOfTheInputRead) {
  const std::string wav = dir_.sub("in.wav");
  testfiles::WriteFile(wav, testfiles::SimpleWav(1, 2, 44100, 16,
                                                 testfiles::Pcm16Stereo(1000, [](int, int) { return 0; })));
  WaveFile input;
  ASSERT_EQ(input.Open(wav.c_str()), 1);
  std::vector<float> l(1000), r(1000);
  input.ReadFloat(l.data(), r.data(), 333);
  EXPECT_EQ(ProgressPerMille(input), 333u);
  CreateProgressKey();
  ASSERT_EQ(OpenProgressChannels(state_), 1);

  gFakeTick = 5000;
  StartProgressTiming(state_);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ProgressStep(state_, input, 0, 1234, false), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "inp=333      out=0       <    1234 speed=1.000X\r");
  EXPECT_EQ(StoredProgress(), 333);

  DeleteStoredProgress();
  gFakeTick += 499;
  EXPECT_EQ(ProgressStep(state_, input, 1, 2000, false), 0);
  EXPECT_EQ(StoredProgress(), -1);  // not due: nothing written
  input.ReadFloat(l.data(), r.data(), 1000);
  gFakeTick += 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ProgressStep(state_, input, 2, 3000, false), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(StoredProgress(), 1000);

  WaveFile none;
  EXPECT_EQ(ProgressPerMille(none), 0u);
}

}  // namespace
