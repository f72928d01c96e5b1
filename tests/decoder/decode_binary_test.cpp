// The decode executable itself: exit codes of its failure paths, what a
// failed run leaves behind, and the version strings it carries. (Decoding
// runs in-process in the program test.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/module_version.h"
#include "support/child_process.h"
#include "support/damage.h"
#include "support/device_node.h"
#include "support/file_bytes.h"
#include "support/kest_writer.h"
#include "support/random_frames.h"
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

// Stops the program at a moment when it is decoding into its temporary
// file: the file holds some, but not nearly all, of the WAV (so the program
// is not yet moving it into place).
bool StopWhileDecoding(pid_t pid, const ScratchDir& dir, size_t wavBytes) {
  return testchild::StopWhen(pid, [&] {
    const std::vector<std::string> t = Temporaries(dir);
    if (t.size() != 1) return false;
    const uintmax_t size = std::filesystem::file_size(dir.sub(t[0]));
    return size > 0 && size + 1024 * 1024 < wavBytes;
  });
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
    const pid_t pid = StartDecode(dir, dir.sub("in.kest"), dir.sub("out.wav"), dir.sub("log.txt"));
    ASSERT_TRUE(StopWhileDecoding(pid, dir, ref.wav.size()));
    kill(pid, sig);
    testchild::Continue(pid);
    EXPECT_EQ(testchild::WaitExit(pid), 128 + sig);
    EXPECT_TRUE(Temporaries(dir).empty());
    EXPECT_EQ(kest::test::ReadFileBytes(dir.sub("out.wav")), earlier);
  }
}

// A decode that was killed leaves its temporary file; the next decode to
// the same name removes it, but not a temporary file whose writer still
// holds it nor a file that only looks like one.
TEST(DecodeBinary, KilledRunsTemporaryFileIsRemovedByTheNextRun) {
  ScratchDir dir;
  const Decoded ref = LargeFile(dir, 1500);
  const pid_t pid = StartDecode(dir, dir.sub("in.kest"), dir.sub("out.wav"), dir.sub("log.txt"));
  ASSERT_TRUE(StopWhileDecoding(pid, dir, ref.wav.size()));
  kill(pid, SIGKILL);
  EXPECT_EQ(testchild::WaitExit(pid), 128 + SIGKILL);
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

TEST(DecodeBinary, CarriesItsVersionStrings) {
  const auto v = plat::ReadModuleVersion(KEST_DECODE_BINARY);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->internalName, "decode");
  EXPECT_EQ(v->description, "Mobile Kest Decoder");
}

}  // namespace
