// The decode executable itself: exit codes of its failure paths, what a
// failed run leaves behind, and the version strings it carries. (Decoding
// runs in-process in the program test.)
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers' own memory hides the program's
#else
constexpr bool kSanitized = false;
#endif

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
// the test reads; stopped (SIGSTOP) once all but the last 256 KB of the
// `wavBytes` have come, when it cannot have ended yet, to read its peaks.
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
  for (bool ended = false;;) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
      for (ssize_t i = 0; i < n; ++i) r.hash = (r.hash ^ buf[i]) * 1099511628211ull;
      r.bytes += static_cast<uint64_t>(n);
      if (r.peakAddressKb < 0 && r.bytes + (256 << 10) >= wavBytes) {
        // What is left does not fit in the pipe: the program is writing it.
        if (testchild::StopWhen(pid, [] { return true; })) {
          r.peakAddressKb = StatusKb(pid, "VmPeak:");
          r.peakResidentKb = StatusKb(pid, "VmHWM:");
          testchild::Continue(pid);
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

TEST(DecodeBinary, CarriesItsVersionStrings) {
  const auto v = plat::ReadModuleVersion(KEST_DECODE_BINARY);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->internalName, "decode");
  EXPECT_EQ(v->description, "Mobile Kest Decoder");
}

}  // namespace
