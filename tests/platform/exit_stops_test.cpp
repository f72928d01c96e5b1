// Stops registered for the end of the process: a child process registers
// three, withdraws one and exits; the stops still registered run at its
// exit, newest first, and the withdrawn one does not.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/exit_stops.h"

namespace {

int g_pipe = -1;

void WriteKey(void* key) {
  const char c = *static_cast<const char*>(key);
  if (write(g_pipe, &c, 1) != 1) _exit(3);
}

}  // namespace

TEST(ExitStops, RegisteredStopsRunAtExitNewestFirst) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    g_pipe = fds[1];
    static char keys[] = "abc";
    plat::StopAtExit(&keys[0], WriteKey);
    plat::StopAtExit(&keys[1], WriteKey);
    plat::StopAtExit(&keys[2], WriteKey);
    plat::NoStopAtExit(&keys[1]);
    plat::NoStopAtExit(&keys[1]);  // nothing: no longer registered
    std::exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[16];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, "ca");
}
