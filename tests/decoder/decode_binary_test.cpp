// The decode executable itself: exit codes of its failure paths, what a
// failed run leaves behind, and the version strings it carries. (Decoding
// runs in-process in the program test.)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/module_version.h"
#include "support/damage.h"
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

TEST(DecodeBinary, CarriesItsVersionStrings) {
  const auto v = plat::ReadModuleVersion(KEST_DECODE_BINARY);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->internalName, "decode");
  EXPECT_EQ(v->description, "Mobile Kest Decoder");
}

}  // namespace
