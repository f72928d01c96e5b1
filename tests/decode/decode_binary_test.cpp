// The decode executable itself: exit codes of its failure paths and what a
// failed run leaves behind. (Decoding runs in-process in the program test;
// the version strings are checked with every deliverable's, tests/platform.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "support/child_process.h"
#include "support/damage.h"
#include "support/device_node.h"
#include "support/file_bytes.h"
#include "support/kest_writer.h"
#include "support/random_frames.h"
#include "support/sanitized.h"
#include "support/scratch_dir.h"

namespace {

// Runs the program through the shell; `before` runs first in the same
// shell (limits), `input` (when given) is piped into it.
int RunBinary(const std::string& args, const std::string& before = "", const std::string& input = "") {
  const std::string cmd = "bash -c \"" + before + (before.empty() ? "" : "; ") + (input.empty() ? "" : input + " | ") +
                          "'" + KEST_DECODE_BINARY + "' " + args + " >/dev/null 2>&1\"";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The registry of a run kept inside the test's directory; a small team.
std::string Private(const ScratchDir& dir) {
  return "export KEST_REGISTRY_ROOT='" + dir.sub("reg") + "' KEST_REGISTRY_VOLATILE_ROOT='" + dir.sub("vreg") +
         "' OMP_NUM_THREADS=2";
}

size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

std::vector<uint8_t> SomeFile(size_t frames) {
  kest::test::TestRng rng(5);
  kest::test::KestWriteOptions o;
  o.blockFrames = 10;
  return kest::test::WriteKest(kest::test::RandomHitFrames(rng, frames, {}), o);
}

TEST(DecodeBinary, ExitCodes) {
  ScratchDir dir;
  { std::ofstream(dir.sub("bad.kest")) << "not a kest file at all, far too short"; }
  // Blocks of 0 frames: invalid input.
  std::vector<uint8_t> noBlockLength = SomeFile(12);
  plat::StoreLe32(noBlockLength.data() + 16, 0);
  kest::test::WriteFileBytes(dir.sub("zero.kest"), noBlockLength);
  struct Case { std::string args; int rc; } cases[] = {
      {"", 0},  // usage text
      {"'" + dir.sub("missing.kest") + "' '" + dir.sub("o.wav") + "'", 1},
      {"'" + dir.sub("bad.kest") + "' '" + dir.sub("o.wav") + "'", 1},
      {"'" + dir.sub("zero.kest") + "' '" + dir.sub("o.wav") + "'", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(RunBinary(c.args, Private(dir)), c.rc);
  }
  std::ifstream out(dir.sub("o.wav"));
  EXPECT_FALSE(out.good());  // refused input creates no output
}

TEST(DecodeBinary, DamagedFileGivesItsWholeWavAndExitThree) {
  ScratchDir dir;
  const auto good = SomeFile(30);
  kest::test::WriteFileBytes(dir.sub("good.kest"), good);
  kest::test::WriteFileBytes(dir.sub("bad.kest"), kest::test::Damaged(good, 1, kest::test::Damage::kZeroed));
  EXPECT_EQ(RunBinary("'" + dir.sub("good.kest") + "' '" + dir.sub("good.wav") + "'", Private(dir)), 0);
  EXPECT_EQ(RunBinary("'" + dir.sub("bad.kest") + "' '" + dir.sub("bad.wav") + "'", Private(dir)), 3);
  EXPECT_EQ(kest::test::ReadFileBytes(dir.sub("bad.wav")).size(), kest::test::ReadFileBytes(dir.sub("good.wav")).size());
  EXPECT_EQ(FilesIn(dir.path()), 4u);
}

// A write that fails (here: the file-size limit, as on a full disk) ends
// the run with exit 4; the earlier file of that name is untouched and the
// temporary file is gone.
TEST(DecodeBinary, FailedWriteLeavesTheEarlierOutput) {
  ScratchDir dir;
  kest::test::WriteFileBytes(dir.sub("in.kest"), SomeFile(60));
  const std::vector<uint8_t> earlier(1000, 0x5A);
  kest::test::WriteFileBytes(dir.sub("out.wav"), earlier);
  EXPECT_EQ(RunBinary("'" + dir.sub("in.kest") + "' '" + dir.sub("out.wav") + "'", Private(dir) + "; ulimit -f 100"), 4);
  EXPECT_EQ(kest::test::ReadFileBytes(dir.sub("out.wav")), earlier);
  EXPECT_EQ(FilesIn(dir.path()), 2u);
}

// Header claims on an input that cannot seek: refused at once, without
// reading (or holding) the table that the header claims (a CPU-time limit
// stops a run that would read the endless input).
TEST(DecodeBinary, PipedHeaderClaimsAreRefused) {
  ScratchDir dir;
  kest::Header h = kest::DefaultHeader();
  h.tableoffset = 48;
  h.blockcount = 0x3FFFFFFF;
  h.tablesize = 0xFFFFFFFC;
  uint8_t bytes[48];
  kest::StoreHeader(h, bytes);
  kest::test::WriteFileBytes(dir.sub("header"), std::vector<uint8_t>(bytes, bytes + 48));
  EXPECT_EQ(RunBinary("/dev/stdin '" + dir.sub("out.wav") + "'", Private(dir) + "; ulimit -t 20",
                      "cat '" + dir.sub("header") + "' /dev/zero"),
            1);
  EXPECT_EQ(FilesIn(dir.path()), 1u);
}

// Starts the program as a child process with its own registry, its
// console output and messages going to `log`.
pid_t StartDecode(const ScratchDir& dir, const std::string& in, const std::string& out, const std::string& log) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
  setenv("KEST_REGISTRY_ROOT", dir.sub("reg").c_str(), 1);
  setenv("KEST_REGISTRY_VOLATILE_ROOT", dir.sub("vreg").c_str(), 1);
  setenv("OMP_NUM_THREADS", "1", 1);
  execl(KEST_DECODE_BINARY, KEST_DECODE_BINARY, in.c_str(), out.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

// Starts the program in the folder with its standard output and standard
// error on the given descriptors (which the test keeps: the child's copies
// are its own), its own registry and `threads` threads.
pid_t StartDecodeOn(const ScratchDir& dir, const std::string& in, const std::string& out, int outFd, int errFd,
                    int threads = 1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (chdir(dir.path().c_str()) != 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(126);
  setenv("KEST_REGISTRY_ROOT", dir.sub("reg").c_str(), 1);
  setenv("KEST_REGISTRY_VOLATILE_ROOT", dir.sub("vreg").c_str(), 1);
  setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1);
  execl(KEST_DECODE_BINARY, KEST_DECODE_BINARY, in.c_str(), out.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A file of many frames and its WAV as decoded to a plain file.
struct Decoded {
  std::vector<uint8_t> kest;
  std::vector<uint8_t> wav;
};
Decoded LargeFile(const ScratchDir& dir, size_t frames) {
  Decoded d{SomeFile(frames), {}};
  kest::test::WriteFileBytes(dir.sub("in.kest"), d.kest);
  EXPECT_EQ(RunBinary("'" + dir.sub("in.kest") + "' '" + dir.sub("ref.wav") + "'", Private(dir)), 0);
  d.wav = kest::test::ReadFileBytes(dir.sub("ref.wav"));
  std::filesystem::remove(dir.sub("ref.wav"));
  return d;
}

// A device or FIFO output is written where it is: a node of the null
// device stays the device (made in the test's folder where the test may
// make one: never the system's own), a FIFO stays a FIFO and carries the
// whole WAV.
TEST(DecodeBinary, DeviceAndFifoOutputsAreWrittenInPlace) {
  ScratchDir dir;
  const Decoded ref = LargeFile(dir, 200);
  if (testdevice::MakeNull(dir.sub("null"))) {
    EXPECT_EQ(RunBinary("'" + dir.sub("in.kest") + "' '" + dir.sub("null") + "'", Private(dir)), 0);
    EXPECT_TRUE(S_ISCHR(Mode(dir.sub("null"))));
    std::filesystem::remove(dir.sub("null"));
  }
  // A name that the system leads on through /proc to a pipe (/dev/stderr,
  // here a pipe) is written in place too.
  const std::string piped = dir.sub("piped.wav");
  const std::string cmd = "bash -c \"set -o pipefail; " + Private(dir) + "; '" + KEST_DECODE_BINARY + "' '" +
                          dir.sub("in.kest") + "' /dev/stderr 2>&1 >/dev/null | cat > '" + piped + "'\"";
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(kest::test::ReadFileBytes(piped) == ref.wav);
  std::filesystem::remove(piped);

  const std::string fifo = dir.sub("out.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Open for reading first, so the program's open does not wait; the
  // writer's close shows as a hang-up once it has written everything.
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const pid_t pid = StartDecode(dir, dir.sub("in.kest"), fifo, dir.sub("log.txt"));
  std::vector<uint8_t> got;
  int exitCode = -1;
  for (bool ended = false;;) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
    if ((p.revents & POLLHUP) && n == 0) break;
    if (ended) break;
    // A program that never opened the FIFO: what it wrote has been read.
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      exitCode = testchild::ExitCode(status);
    }
  }
  close(fd);
  if (exitCode < 0) exitCode = testchild::WaitExit(pid);
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(S_ISFIFO(Mode(fifo)));
  EXPECT_EQ(got.size(), ref.wav.size());
  EXPECT_TRUE(got == ref.wav);
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"in.kest", "log.txt", "out.wav", "reg", "vreg"}));
}

// A linked output replaces the link's target and keeps the link; an
// earlier output keeps its permission bits; a name as long as the file
// system allows works.
TEST(DecodeBinary, OutputKeepsItsLinkItsPermissionsAndItsLongName) {
  ScratchDir dir;
  const Decoded ref = LargeFile(dir, 30);
  std::filesystem::create_directory(dir.sub("music"));
  std::filesystem::create_directory(dir.sub("links"));
  kest::test::WriteFileBytes(dir.sub("music/song.wav"), std::vector<uint8_t>(100, 1));
  std::filesystem::create_symlink("../music/song.wav", dir.sub("links/song.wav"));
  const size_t limit = size_t(pathconf(dir.path().c_str(), _PC_NAME_MAX));
  const std::string longName = std::string(limit - 4, 'n') + ".wav";
  struct Case {
    std::string out;     // the name given to the program
    std::string target;  // the file that gets the WAV
    mode_t mode;         // the earlier file's permissions (0: no earlier file)
  } cases[] = {
      {"links/song.wav", "music/song.wav", 0},
      {"private.wav", "private.wav", 0600},
      {"shared.wav", "shared.wav", 0640},
      {longName, longName, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    if (c.mode != 0) {
      kest::test::WriteFileBytes(dir.sub(c.target), std::vector<uint8_t>(100, 2));
      ASSERT_EQ(chmod(dir.sub(c.target).c_str(), c.mode), 0);
    }
    EXPECT_EQ(RunBinary("'" + dir.sub("in.kest") + "' '" + dir.sub(c.out) + "'", Private(dir) + "; umask 022"), 0);
    EXPECT_TRUE(kest::test::ReadFileBytes(dir.sub(c.target)) == ref.wav);
    if (c.mode != 0) {
      EXPECT_EQ(Mode(dir.sub(c.target)) & 07777, c.mode);
    }
  }
  EXPECT_TRUE(S_ISLNK(Mode(dir.sub("links/song.wav"))));
  EXPECT_EQ(Names(dir.sub("links")), std::set<std::string>{"song.wav"});
  EXPECT_EQ(Names(dir.sub("music")), std::set<std::string>{"song.wav"});
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"in.kest", "links", "music", "private.wav", "shared.wav",
                                                      longName, "reg", "vreg"}));
}

// The program's exit code with its standard error in `log`.
int RunBinaryLogged(const std::string& args, const std::string& before, const std::string& log) {
  const std::string cmd = "bash -c \"" + before + "; '" + KEST_DECODE_BINARY + "' " + args + " >/dev/null 2>'" + log +
                          "'\"";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Text(const std::string& path) {
  const std::vector<uint8_t> b = kest::test::ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// An output name that is another user's link in a folder that is sticky
// and open to all (/tmp), leading to a file of ours: the kernel would not
// follow it, and neither does decode (exit 2, a message naming the link);
// the file stays byte for byte. Our own link there is followed. Giving a
// link to another user needs root (as CI runs).
TEST(DecodeBinary, AnotherUsersLinkInASharedFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  ScratchDir dir;
  const Decoded ref = LargeFile(dir, 30);
  const std::string shared = dir.sub("shared");
  std::filesystem::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::vector<uint8_t> mine(3000, 0x4D);
  struct Case {
    uid_t linkOwner;
    int exitCode;
  } cases[] = {{12345, 2}, {geteuid(), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linkOwner);
    const std::string victim = dir.sub("mine-" + std::to_string(c.linkOwner) + ".wav");
    const std::string link = shared + "/out-" + std::to_string(c.linkOwner) + ".wav";
    kest::test::WriteFileBytes(victim, mine);
    std::filesystem::create_symlink(victim, link);
    ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
    EXPECT_EQ(RunBinaryLogged("'" + dir.sub("in.kest") + "' '" + link + "'", Private(dir), dir.sub("err.txt")),
              c.exitCode);
    const std::string err = Text(dir.sub("err.txt"));
    if (c.exitCode != 0) {
      EXPECT_NE(err.find("not following the symbolic link " + link), std::string::npos) << err;
      EXPECT_TRUE(kest::test::ReadFileBytes(victim) == mine);
    } else {
      EXPECT_TRUE(kest::test::ReadFileBytes(victim) == ref.wav);
    }
    EXPECT_TRUE(S_ISLNK(Mode(link)));
  }
  EXPECT_EQ(Names(shared), (std::set<std::string>{"out-12345.wav", "out-" + std::to_string(geteuid()) + ".wav"}));
}

// A volatile registry folder (where the progress value goes) that another
// user made first, or that others may write into, or a link in its place:
// refused as an unusable output is (exit 2, a message naming the folder),
// before any output is made; what its links lead to stays as it was.
TEST(DecodeBinary, RegistryFolderThatIsNotOursAloneIsRefused) {
  ScratchDir dir;
  kest::test::WriteFileBytes(dir.sub("in.kest"), SomeFile(30));
  const std::vector<uint8_t> mine(300, 0x4D);
  kest::test::WriteFileBytes(dir.sub("mine.txt"), mine);
  std::filesystem::create_directory(dir.sub("my-folder"));
  struct Case {
    const char* name;
    uid_t owner;  // 0: ours
    mode_t mode;
    bool link;  // a link to a private folder of ours in its place
  } cases[] = {
      {"another user's folder", 12345, 0777, false},
      {"own folder open to all", 0, 0777, false},
      {"link in place of the folder", 0, 0700, true},
  };
  for (const Case& c : cases) {
    if (c.owner != 0 && geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    const std::string planted = dir.sub("vreg-planted");
    const std::string real = c.link ? dir.sub("vreg-real") : planted;
    std::filesystem::create_directory(real);
    std::filesystem::create_symlink(dir.sub("my-folder"), real + "/HKEY_CURRENT_USER");
    if (c.link) std::filesystem::create_symlink(real, planted);
    if (c.owner != 0) {
      ASSERT_EQ(chown(real.c_str(), c.owner, c.owner), 0);
    }
    ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
    const std::string env = "export KEST_REGISTRY_ROOT='" + dir.sub("reg") + "' KEST_REGISTRY_VOLATILE_ROOT='" +
                            planted + "'";
    EXPECT_EQ(RunBinaryLogged("'" + dir.sub("in.kest") + "' '" + dir.sub("out.wav") + "'", env, dir.sub("err.txt")),
              2);
    const std::string err = Text(dir.sub("err.txt"));
    EXPECT_NE(err.find("Refusing " + planted + " as the folder of the volatile registry"), std::string::npos) << err;
    EXPECT_EQ(Mode(dir.sub("out.wav")), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.sub("my-folder")));
    EXPECT_TRUE(kest::test::ReadFileBytes(dir.sub("mine.txt")) == mine);
    EXPECT_EQ(Names(real), std::set<std::string>{"HKEY_CURRENT_USER"});
    std::filesystem::remove_all(planted);
    std::filesystem::remove_all(real);
  }
}

// The files of the folder that are neither the input, the output, the log
// nor the registry: the program's temporary files.
std::vector<std::string> Temporaries(const ScratchDir& dir) {
  std::vector<std::string> found;
  for (const std::string& n : Names(dir.path())) {
    if (n != "in.kest" && n != "out.wav" && n != "log.txt" && n != "reg" && n != "vreg") found.push_back(n);
  }
  return found;
}

// Holds the program while it decodes into its temporary file: it waits in
// the first console write that reaches the line of block 30 (block lines go
// out when the console's buffer is full, or with a progress line). The WAV
// of the blocks before is in the file then, and the program still has more
// than a console buffer of block lines to print before its end: the file
// holds some, but not nearly all, of the WAV.
bool HoldWhileDecoding(testchild::ConsoleGate& console, pid_t pid, const ScratchDir& dir, size_t wavBytes) {
  if (!console.HoldAt(pid, [](const std::string& pending, const std::string& before) {
        return (before + pending).find(" 30 sign=") != std::string::npos;
      })) {
    ADD_FAILURE() << console.problem() << "\n" << console.text();
    return false;
  }
  const std::vector<std::string> t = Temporaries(dir);
  if (t.size() != 1) {
    ADD_FAILURE() << t.size() << " temporary files";
    return false;
  }
  const uintmax_t size = std::filesystem::file_size(dir.sub(t[0]));
  EXPECT_GT(size, 0u);
  EXPECT_LT(size + 1024 * 1024, wavBytes);
  return size > 0 && size + 1024 * 1024 < wavBytes;
}

// Starts the program on in.kest and out.wav with its console on `console`.
pid_t StartGatedDecode(testchild::ConsoleGate& console, const ScratchDir& dir) {
  const pid_t pid = StartDecodeOn(dir, dir.sub("in.kest"), dir.sub("out.wav"), console.writeFd(), console.writeFd());
  console.CloseWriter();
  return pid;
}

// Ctrl-C, SIGTERM and SIGHUP in the middle of a decode: the temporary file
// goes, the earlier output stays, and the exit code is 128 + the signal.
TEST(DecodeBinary, SignalsLeaveTheEarlierOutputAndNoTemporaryFile) {
  ScratchDir dir;
  const Decoded ref = LargeFile(dir, 1500);
  const std::vector<uint8_t> earlier(1000, 0x5A);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    kest::test::WriteFileBytes(dir.sub("out.wav"), earlier);
    testchild::ConsoleGate console;
    const pid_t pid = StartGatedDecode(console, dir);
    ASSERT_TRUE(HoldWhileDecoding(console, pid, dir, ref.wav.size()));
    kill(pid, sig);
    EXPECT_TRUE(console.Release()) << console.problem();
    EXPECT_EQ(testchild::WaitExit(pid), 128 + sig);
    EXPECT_TRUE(Temporaries(dir).empty());
    EXPECT_EQ(kest::test::ReadFileBytes(dir.sub("out.wav")), earlier);
  }
}

// A WAV that cannot be moved into place at the end (here a folder took the
// earlier output's name while the decode was held): exit 4, a message
// naming the output and why, the folder as it was and no temporary file.
TEST(DecodeBinary, OutputThatCannotBePlacedLeavesNoTemporaryFile) {
  ScratchDir dir;
  const Decoded ref = LargeFile(dir, 1500);
  kest::test::WriteFileBytes(dir.sub("out.wav"), std::vector<uint8_t>(1000, 0x5A));
  testchild::ConsoleGate console;
  const pid_t pid = StartGatedDecode(console, dir);
  ASSERT_TRUE(HoldWhileDecoding(console, pid, dir, ref.wav.size()));
  std::filesystem::remove(dir.sub("out.wav"));
  std::filesystem::create_directory(dir.sub("out.wav"));
  kest::test::WriteFileBytes(dir.sub("out.wav/kept"), {1, 2, 3});
  EXPECT_TRUE(console.Release()) << console.problem();
  EXPECT_EQ(testchild::WaitExit(pid), 4);
  const std::string wanted = "decode: " + dir.sub("out.wav") + ": Cannot move " + dir.sub("out.wav") +
                             " into place: Is a directory";
  EXPECT_NE(console.text().find(wanted), std::string::npos) << console.text();
  EXPECT_TRUE(Temporaries(dir).empty());
  EXPECT_EQ(Names(dir.sub("out.wav")), std::set<std::string>{"kept"});
}

// A decode that was killed leaves its temporary file; the next decode to
// the same name removes it, but not a temporary file whose writer still
// holds it nor a file that only looks like one.
TEST(DecodeBinary, KilledRunsTemporaryFileIsRemovedByTheNextRun) {
  ScratchDir dir;
  const Decoded ref = LargeFile(dir, 1500);
  testchild::ConsoleGate console;
  const pid_t pid = StartGatedDecode(console, dir);
  ASSERT_TRUE(HoldWhileDecoding(console, pid, dir, ref.wav.size()));
  kill(pid, SIGKILL);
  EXPECT_EQ(testchild::WaitExit(pid), 128 + SIGKILL);
  EXPECT_TRUE(console.Release()) << console.problem();
  const std::vector<std::string> left = Temporaries(dir);
  ASSERT_EQ(left.size(), 1u);
  // A living writer's file of the same name, and look-alikes.
  const std::string stem = left[0].substr(0, left[0].size() - 6);
  const std::string living = dir.sub(stem + "Live00");
  kest::test::WriteFileBytes(living, {1});
  const int fd = open(living.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  for (const std::string& alike : {stem + "short", stem + "toolong", "other.wav" + stem.substr(7) + "abcdef"}) {
    kest::test::WriteFileBytes(dir.sub(alike), {2});
  }
  std::vector<std::string> expected = Temporaries(dir);
  expected.erase(std::find(expected.begin(), expected.end(), left[0]));

  EXPECT_EQ(RunBinary("'" + dir.sub("in.kest") + "' '" + dir.sub("out.wav") + "'", Private(dir)), 0);
  close(fd);
  EXPECT_EQ(Temporaries(dir), expected);
  EXPECT_TRUE(kest::test::ReadFileBytes(dir.sub("out.wav")) == ref.wav);
}

constexpr bool kSanitized = KEST_TEST_SANITIZED;  // the sanitizers' own memory hides the program's

// What one run of the program through a FIFO gave: the WAV's bytes (as a
// hash), its exit code, and the peaks of its address space and of its
// resident size, read while it still writes the end of the WAV (a child's
// resource usage would count the test process it was forked from).
struct FifoRun {
  uint64_t bytes = 0;
  uint64_t hash = 1469598103934665603ull;
  int exitCode = -1;
  long peakAddressKb = -1;
  long peakResidentKb = -1;
};

long StatusKb(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Runs the program on `in` with `threads` threads, writing to a FIFO that
// the test reads; once all but the last 256 KB of the `wavBytes` have come,
// more than the FIFO holds, the program cannot have ended yet: its peaks
// are read then.
// Threads get stacks of 1 MB, and the C library one arena
// for every thread (its per-thread arenas reserve 64 MB each, which says
// nothing of the program).
FifoRun DecodeThroughFifo(const ScratchDir& dir, const std::string& in, int threads, uint64_t wavBytes) {
  const std::string fifo = dir.sub("fifo.wav");
  std::filesystem::remove(fifo);
  FifoRun r;
  if (mkfifo(fifo.c_str(), 0600) != 0) return r;
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull < 0 || dup2(devnull, 1) < 0 || dup2(devnull, 2) < 0) _exit(126);
    setenv("KEST_REGISTRY_ROOT", dir.sub("reg").c_str(), 1);
    setenv("KEST_REGISTRY_VOLATILE_ROOT", dir.sub("vreg").c_str(), 1);
    setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1);
    setenv("MALLOC_ARENA_MAX", "1", 1);
    const rlimit stack{1 << 20, 1 << 20};
    if (setrlimit(RLIMIT_STACK, &stack) != 0) _exit(125);
    execl(KEST_DECODE_BINARY, KEST_DECODE_BINARY, in.c_str(), fifo.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<uint8_t> buf(1 << 16);
  bool peaksRead = false;
  for (bool ended = false;;) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
      for (ssize_t i = 0; i < n; ++i) r.hash = (r.hash ^ buf[i]) * 1099511628211ull;
      r.bytes += static_cast<uint64_t>(n);
      if (!peaksRead && r.bytes + (256 << 10) >= wavBytes) {
        // What is left does not fit in the pipe: the program cannot end
        // before the test reads on (its peaks are read once only if so).
        peaksRead = true;
        if (wavBytes > r.bytes + uint64_t(fcntl(fd, F_GETPIPE_SZ))) {
          r.peakAddressKb = StatusKb(pid, "VmPeak:");
          r.peakResidentKb = StatusKb(pid, "VmHWM:");
        }
      }
    }
    if ((p.revents & POLLHUP) && n == 0) break;
    if (ended) break;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      r.exitCode = testchild::ExitCode(status);
    }
  }
  close(fd);
  if (r.exitCode < 0) r.exitCode = testchild::WaitExit(pid);
  return r;
}

// Blocks of dense frames (as damaged data makes them, about 2 KB a frame
// packed, 600 KB a block) under a header that claims 12000 frames a block:
// what the program holds for the blocks it decodes ahead follows neither the
// claims nor the blocks' size. With eight threads (five helpers) its peak
// resident memory stays within 3 MB of what one thread takes (the helpers'
// coders, 1.7 MB, the 1 MB of records they share, their stacks and
// buffers), and its address space within 16 MB beyond the threads' stacks;
// the WAV is the same.
TEST(DecodeBinary, MemoryOfBlocksDecodedAheadIsBoundedWhateverTheyClaim) {
  if (kSanitized) GTEST_SKIP() << "memory figures of a sanitized build";
  ScratchDir dir;
  kest::test::TestRng rng(61);
  kest::test::RandomFrameOptions dense;
  dense.lineDensityPercent = 100;
  dense.absentLinesPercent = 0;
  dense.escapePercent = 60;
  dense.maxEscapeBits = 20;
  kest::test::KestWriteOptions o;
  o.blockFrames = 300;
  constexpr uint32_t kClaimed = 12000, kBlocks = 6;
  o.editHeader = [](kest::Header& h) {
    h.blocksize = kClaimed;
    h.framecount = kClaimed * kBlocks;
  };
  kest::test::WriteFileBytes(dir.sub("in.kest"),
                             kest::test::WriteKest(kest::test::RandomHitFrames(rng, 300 * kBlocks, dense), o));
  // The header's length: 7168 samples of padding less, 4 bytes a sample.
  const uint64_t wavBytes = 44 + (uint64_t{kClaimed} * kBlocks * 1024 - 7168) * 4;
  const FifoRun one = DecodeThroughFifo(dir, dir.sub("in.kest"), 1, wavBytes);
  const FifoRun eight = DecodeThroughFifo(dir, dir.sub("in.kest"), 8, wavBytes);
  // Every block yields fewer frames than it claims (the rest is silence):
  // damaged, exit 3.
  ASSERT_EQ(one.exitCode, 3);
  ASSERT_EQ(one.bytes, wavBytes);
  EXPECT_EQ(eight.exitCode, 3);
  EXPECT_EQ(eight.bytes, one.bytes);
  EXPECT_EQ(eight.hash, one.hash);
  ASSERT_GT(one.peakResidentKb, 0);
  ASSERT_GT(eight.peakResidentKb, 0);
  EXPECT_LE(eight.peakResidentKb, one.peakResidentKb + 3072)
      << "peak resident memory " << eight.peakResidentKb << " KB against " << one.peakResidentKb << " KB";
  // Eight threads: the caller, five helpers, the WAV's writer and its syncer.
  EXPECT_LE(eight.peakAddressKb, one.peakAddressKb + 7 * 1024 + 16 * 1024)
      << "peak address space " << eight.peakAddressKb << " KB against " << one.peakAddressKb << " KB";
}

// ---- standard output, and pipes whose reader goes away ----

// A pipe whose two ends close at exec (the child gets only what it is
// given through dup2).
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read >= 0) close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) close(write);
    write = -1;
  }
  // Everything until the writers have gone.
  std::vector<uint8_t> ReadAll() {
    std::vector<uint8_t> got;
    uint8_t buf[65536];
    for (ssize_t n; (n = ::read(read, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
  // Reads until `stop` has come (or the writers have gone); what was read.
  std::string ReadThrough(char stop) {
    std::string got;
    char c;
    while (::read(read, &c, 1) == 1) {
      got += c;
      if (c == stop) break;
    }
    return got;
  }
};

// Inputs of every kind of WAV length, with their WAVs as decoded to a
// plain file and the exit code of that decode.
struct Input {
  const char* what;
  std::string path;
  std::vector<uint8_t> wav;
  int rc;
};
std::vector<Input> Inputs(const ScratchDir& dir) {
  kest::test::TestRng rng(9);
  const auto frames = kest::test::RandomHitFrames(rng, 40, {});
  kest::test::KestWriteOptions o;
  o.blockFrames = 10;
  const std::vector<uint8_t> good = kest::test::WriteKest(frames, o);
  // The header's padding takes all the frames: the PCM length is 0 and the
  // WAV keeps what the frames give.
  kest::test::KestWriteOptions noLength = o;
  noLength.padding = 40 * 1024;
  // No frame count: the last block ends with its data.
  kest::test::KestWriteOptions openEnded = o;
  openEnded.editHeader = [](kest::Header& h) { h.framecount = 0; };
  std::vector<Input> inputs = {
      {"whole", "whole.kest", {}, 0},
      {"damaged", "damaged.kest", {}, 3},
      {"cut short", "cut.kest", {}, 3},
      {"no PCM length", "nolength.kest", {}, 0},
      {"no frame count", "openended.kest", {}, 0},
  };
  const std::vector<uint8_t> bytes[] = {good, kest::test::Damaged(good, 1, kest::test::Damage::kZeroed),
                                        std::vector<uint8_t>(good.begin(), good.end() - 300),
                                        kest::test::WriteKest(frames, noLength),
                                        kest::test::WriteKest(frames, openEnded)};
  for (size_t i = 0; i < inputs.size(); ++i) {
    Input& in = inputs[i];
    in.path = dir.sub(in.path);
    kest::test::WriteFileBytes(in.path, bytes[i]);
    EXPECT_EQ(RunBinary("'" + in.path + "' '" + dir.sub("ref.wav") + "'", Private(dir)), in.rc) << in.what;
    in.wav = kest::test::ReadFileBytes(dir.sub("ref.wav"));
    EXPECT_GT(in.wav.size(), 44u) << in.what;
    std::filesystem::remove(dir.sub("ref.wav"));
  }
  return inputs;
}

// The WAV goes to standard output for "-", "/dev/stdout" and the name of
// the file that standard output was sent to, into a pipe or into a file:
// the same bytes as the decode to a file (after what a file sent to already
// held), the same exit code, the console text on standard error, and no
// file made anywhere (none named "-", no temporary file). Only the WAV of a
// file without a frame count differs on a pipe, where its header cannot be
// rewritten: it keeps the template's sizes (36, 0) before the same PCM.
TEST(DecodeBinary, StandardOutputCarriesTheWavAndTheConsoleGoesToStandardError) {
  ScratchDir dir;
  const std::vector<Input> inputs = Inputs(dir);
  const std::set<std::string> names = Names(dir.path());
  const std::string sent = dir.sub("sent.wav");
  const std::vector<uint8_t> prefix = {'h', 'e', 'l', 'd'};
  struct Case {
    const char* out;  // the output's name ("" for the file standard output is sent to)
    bool pipe;        // standard output is a pipe (else the file sent.wav)
    bool held;        // the file holds earlier bytes, and the WAV follows them
  } cases[] = {
      {"-", true, false},
      {"-", false, false},
      {"-", false, true},
      {"/dev/stdout", true, false},
      {"/dev/stdout", false, false},
      {"", false, false},
      {"/proc/self/fd/1", false, true},
  };
  for (const Input& in : inputs) {
    for (const Case& c : cases) {
      for (int threads : {1, 2}) {
        const std::string out = *c.out ? c.out : sent;
        SCOPED_TRACE(std::string(in.what) + " to " + out + (c.pipe ? " (a pipe)" : " (a file)") +
                     (c.held ? " after earlier bytes" : "") + ", " + std::to_string(threads) + " threads");
        const int err = open(dir.sub("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(err, 0);
        std::vector<uint8_t> got;
        int rc = -1;
        if (c.pipe) {
          Pipe p;
          const pid_t pid = StartDecodeOn(dir, in.path, out, p.write, err, threads);
          p.CloseWrite();
          got = p.ReadAll();
          rc = testchild::WaitExit(pid);
        } else {
          kest::test::WriteFileBytes(sent, c.held ? prefix : std::vector<uint8_t>{});
          const int fd = open(sent.c_str(), O_WRONLY | O_CLOEXEC);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(lseek(fd, 0, SEEK_END), off_t(c.held ? prefix.size() : 0));
          rc = testchild::WaitExit(StartDecodeOn(dir, in.path, out, fd, err, threads));
          close(fd);
          got = kest::test::ReadFileBytes(sent);
          std::filesystem::remove(sent);
        }
        close(err);
        EXPECT_EQ(rc, in.rc);
        std::vector<uint8_t> expected = c.held ? prefix : std::vector<uint8_t>{};
        expected.insert(expected.end(), in.wav.begin(), in.wav.end());
        if (c.pipe && std::string(in.what) == "no frame count") {
          plat::StoreLe32(expected.data() + 4, 36);
          plat::StoreLe32(expected.data() + 40, 0);
        }
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        const std::string console = Text(dir.sub("err.txt"));
        EXPECT_NE(console.find("Mobile Kest Decoder"), std::string::npos) << console;
        EXPECT_NE(console.find("Init passed\n"), std::string::npos) << console;
        std::filesystem::remove(dir.sub("err.txt"));
        EXPECT_EQ(Names(dir.path()), names);
      }
    }
  }
}

// A console whose reader has gone (closed before the program starts, or
// after its first line) does not stop the run: the WAV is whole and the
// exit code is the run's own, whether the console is standard output or
// (with the WAV on standard output) standard error, and whether the
// messages' standard error is gone too.
TEST(DecodeBinary, ConsoleReaderGoneDoesNotStopTheRun) {
  ScratchDir dir;
  const std::vector<Input> inputs = Inputs(dir);
  const Input& whole = inputs[0];
  const Input& damaged = inputs[1];
  struct Case {
    const char* what;
    const Input& in;
    bool wavOnStdout;  // the WAV goes to standard output, the console to standard error
    bool errorsGone;   // standard error is the gone console too
    bool firstLine;    // the reader reads the first line before it goes
  } cases[] = {
      {"console gone at the start", whole, false, false, false},
      {"console gone after its first line", whole, false, false, true},
      {"console and messages gone", damaged, false, true, false},
      {"console on standard error gone, WAV on standard output", damaged, true, true, false},
      {"console on standard error gone after its first line", whole, true, true, true},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 2}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " threads");
      Pipe console;
      if (!c.firstLine) console.CloseRead();
      const int wav = c.wavOnStdout ? open(dir.sub("out.wav").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                                    : console.write;
      const int errors = c.errorsGone ? console.write
                                      : open(dir.sub("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(wav, 0);
      ASSERT_GE(errors, 0);
      const pid_t pid =
          StartDecodeOn(dir, c.in.path, c.wavOnStdout ? "-" : dir.sub("out.wav"), wav, errors, threads);
      if (wav != console.write) close(wav);
      if (errors != console.write) close(errors);
      console.CloseWrite();
      if (c.firstLine) {
        EXPECT_NE(console.ReadThrough('\n').find("Mobile Kest Decoder"), std::string::npos);
        console.CloseRead();
      }
      EXPECT_EQ(testchild::WaitExit(pid), c.in.rc);
      EXPECT_TRUE(kest::test::ReadFileBytes(dir.sub("out.wav")) == c.in.wav);
      std::filesystem::remove(dir.sub("out.wav"));
      std::filesystem::remove(dir.sub("err.txt"));
    }
  }
}

// Reads n bytes from fd, which the test also holds a writer's end of, as
// long as the child runs: what was read, fewer when the child ended first
// (its exit code then in *ended).
std::vector<uint8_t> ReadWhileRunning(int fd, size_t n, pid_t pid, int* ended) {
  std::vector<uint8_t> got(n);
  size_t read = 0;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  while (read < n) {
    const ssize_t k = ::read(fd, got.data() + read, n - read);
    if (k > 0) {
      read += size_t(k);
      continue;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      *ended = testchild::ExitCode(status);
      break;
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
  }
  got.resize(read);
  return got;
}

// An output whose reader has gone ends the run as SIGPIPE does: exit 141,
// no temporary file, nothing made in the folder. The output is standard
// output ("-") or a FIFO; its reader reads the WAV's first 100000 bytes and
// goes. (A FIFO is opened for reading first, so that the program's open does
// not wait, and the test holds a writer's end of it too, so that its reads
// wait for the program's bytes instead of finding none.)
TEST(DecodeBinary, OutputReaderGoneEndsTheRunAsSigpipe) {
  ScratchDir dir;
  const Decoded ref = LargeFile(dir, 200);
  // Far more than the bytes read, the pipe and the program's buffer hold.
  ASSERT_GT(ref.wav.size(), 500000u);
  const std::string fifo = dir.sub("out.wav");
  for (bool toFifo : {false, true}) {
    for (int threads : {1, 2}) {
      SCOPED_TRACE(std::string(toFifo ? "a FIFO, " : "standard output, ") + std::to_string(threads) + " threads");
      Pipe reader;
      if (toFifo) {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        reader.CloseRead();
        reader.CloseWrite();
        reader.read = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader.read, 0);
        reader.write = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader.write, 0);
        ASSERT_EQ(fcntl(reader.read, F_SETFL, 0), 0);
      }
      const int log = open(dir.sub("log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(log, 0);
      const std::set<std::string> names = Names(dir.path());
      const pid_t pid = toFifo ? StartDecodeOn(dir, dir.sub("in.kest"), fifo, log, log, threads)
                               : StartDecodeOn(dir, dir.sub("in.kest"), "-", reader.write, log, threads);
      close(log);
      int ended = -1;
      const std::vector<uint8_t> got = ReadWhileRunning(reader.read, 100000, pid, &ended);
      reader.CloseRead();
      reader.CloseWrite();
      EXPECT_EQ(ended < 0 ? testchild::WaitExit(pid) : ended, 128 + SIGPIPE) << Text(dir.sub("log.txt"));
      ASSERT_EQ(got.size(), 100000u);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), ref.wav.begin()));
      EXPECT_NE(Text(dir.sub("log.txt")).find("Init passed\n"), std::string::npos);
      EXPECT_EQ(Names(dir.path()), names);
      if (toFifo) {
        EXPECT_TRUE(S_ISFIFO(Mode(fifo)));
        std::filesystem::remove(fifo);
      }
      std::filesystem::remove(dir.sub("log.txt"));
    }
  }
}

}  // namespace
