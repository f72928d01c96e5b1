// A stopped, failed or refused encode never destroys a finished file: the
// pass structure around a stop, writes that fail (a disk without space),
// blocks that lose frames, side files in use by another encode, refused
// inputs and names with dots, with a stand-in for the two libraries.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "encoder/driver_fixture.h"
#include "encoder/progress.h"
#include "encoder/side_files.h"

namespace blockcoder_test {
namespace {

namespace fs = std::filesystem;

uint32_t gTick = 0;
uint32_t EveryFrameReports() { return gTick += 600; }

// 431 frames in two blocks; every pass codes its frames with its own
// payload size, and the search never ends early.
class SafetyTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    input_ = WriteInput("in.wav", 433153);
    output_ = dir_.sub("out.kest");
  }
  static void Script(FakeLibs& libs) {
    libs.payloadPerPass = {16, 20, 24, 28, 32};
    libs.corrQuants = {5.0, 5.5, 6.0, 6.5, 7.0};
  }
  // A complete run whose files the next run must not destroy.
  void EarlierRun() {
    FakeLibs libs;
    libs.payloadPerPass = {40};
    libs.corrResults = {0, 1};
    ASSERT_EQ(Run({input_, output_, "0"}, libs), kest::kExitOk);
    ASSERT_EQ(libs.kernelPasses, 2);
    ASSERT_FALSE(ReadKest(output_).blocks.empty());
  }
  // Runs the driver with its standard error captured in err_.
  int RunCapturingErrors(const std::vector<std::string>& args, FakeLibs& libs,
                         const kest::DriverOptions& options = {}) {
    testing::internal::CaptureStderr();
    const int rc = Run(args, libs, options);
    err_ = testing::internal::GetCapturedStderr();
    return rc;
  }

  std::string input_;
  std::string output_;
  std::string err_;
};

// The frames of the output as the stand-in coded them, each with the
// payload size of the pass that wrote them.
std::vector<CodedFrame> OutputFrames(const std::string& output, int payload) {
  const KestFile k = ReadKest(output);
  EXPECT_TRUE(k.ok);
  return CheckBlocks(k, payload);
}

// Without an earlier output, a stop in correction pass 2 leaves correction
// pass 1's file, staged until then, as the output.
TEST_F(SafetyTest, StopDuringCorrectionPassTwoLeavesCorrectionPassOnesFile) {
  FakeLibs libs;
  Script(libs);
  std::vector<uint8_t> passOne;
  libs.onBlockEnd = [&](int pass, int frame) {
    if (pass != 2 || frame != 429) return;
    // Correction pass 1's file: the staged output whose Header is written.
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().rfind("out.kest.kest-tmp-", 0) != 0) continue;
      const std::vector<uint8_t> bytes = ReadBytes(e.path().string());
      if (bytes.size() >= kest::kHeaderBytes &&
          kest::LoadHeader(bytes.data(), bytes.size()).magic == kest::kKestMagic) {
        passOne = bytes;
      }
    }
    SetStopEventFromAnotherProcess();
  };
  kest::DriverOptions options;
  options.tick = EveryFrameReports;
  ASSERT_EQ(Run({input_, output_}, libs, options), kest::kExitOk);
  EXPECT_NE(out_.find("\nTerminating event fired."), std::string::npos);
  // Correction pass 2 stopped at the next frame; no pass started after it.
  EXPECT_EQ(libs.kernelPasses, 3);
  EXPECT_EQ(libs.lastFlags[2], (std::vector<int>{429, 430}));
  EXPECT_EQ(LineCount(dir_.sub("in_brt.txt")), 2);
  ASSERT_FALSE(passOne.empty());
  EXPECT_TRUE(ReadBytes(output_) == passOne);
  const std::vector<CodedFrame> frames = OutputFrames(output_, 20);
  ASSERT_EQ(frames.size(), 431u);
  for (uint32_t y = 0; y < 431; ++y) ASSERT_EQ(frames[y].record, y + 4);
  // The stopped pass's file is gone.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().string().find(".kest-tmp-"), std::string::npos) << e.path();
  }
}

// Every file the encoder writes, on a disk without space, in both modes that
// write them all; the short input's envelopes fit the write buffer, so their
// failure shows only when the file is flushed.
TEST_F(SafetyTest, FailedWritesLeaveTheEarlierFilesAsTheyWere) {
  for (int samples : {433153, 1024}) {
    input_ = WriteInput("in.wav", samples);
    for (const char* mode : {"0", "1"}) {
      for (const char* name : {"out.kest", "in_mdct.bin", "in_env.bin"}) {
        SCOPED_TRACE(testing::Message() << samples << " samples, mode " << mode << ", " << name);
        EarlierRun();
        const auto before = Snapshot(dir_.path());
        FakeLibs libs;
        Script(libs);
        kest::DriverOptions options;
        const std::string full = dir_.sub(name);
        options.diskFull = [&](const std::string& n) { return n == full; };
        EXPECT_EQ(RunCapturingErrors({input_, output_, mode}, libs, options), kest::kExitFileFailure);
        EXPECT_NE(err_.find("Cannot write " + full + ": No space left on device"), std::string::npos) << err_;
        EXPECT_TRUE(Snapshot(dir_.path()) == before);
      }
    }
  }
}

// An input whose samples cannot be read partway through (a damaged disk)
// fails the run instead of coding the rest as silence, in every mode that
// reads it and with the analysis ahead of the coding or in step with it.
TEST_F(SafetyTest, FailedInputReadLeavesTheEarlierFilesAsTheyWere) {
  for (int threads : {1, 2}) {
    for (const char* mode : {"0", "1"}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, mode " << mode);
      EarlierRun();
      const auto before = Snapshot(dir_.path());
      FakeLibs libs;
      Script(libs);
      kest::DriverOptions options;
      options.threads = threads;
      options.inputFailsAfter = 4 * 8192 * 20;  // in the twentieth chunk
      EXPECT_EQ(RunCapturingErrors({input_, output_, mode}, libs, options), kest::kExitFileFailure);
      EXPECT_NE(err_.find("Cannot read the input file " + input_ + ": Input/output error"), std::string::npos)
          << err_;
      EXPECT_EQ(libs.kernelPasses, 1);
      EXPECT_TRUE(Snapshot(dir_.path()) == before);
    }
  }
}

// The bitrate log is empty when the first pass ends, so it fails with the
// first measurement it logs: the run fails and leaves every earlier file as
// it was.
TEST_F(SafetyTest, FailedLogWriteLeavesTheEarlierFilesAsTheyWere) {
  EarlierRun();
  const auto before = Snapshot(dir_.path());
  FakeLibs libs;
  Script(libs);
  kest::DriverOptions options;
  const std::string log = dir_.sub("in_brt.txt");
  options.diskFull = [&](const std::string& n) { return n == log; };
  EXPECT_EQ(RunCapturingErrors({input_, output_, "0"}, libs, options), kest::kExitFileFailure);
  EXPECT_NE(err_.find("Cannot write " + log + ": No space left on device"), std::string::npos) << err_;
  EXPECT_EQ(libs.kernelPasses, 1);
  EXPECT_TRUE(Snapshot(dir_.path()) == before);
}

// A correction pass that fails (its output on a full disk) fails the run,
// which leaves every earlier file as it was, and without earlier files none
// of its own: the passes before it replace nothing until the run ends.
TEST_F(SafetyTest, FailedCorrectionPassLeavesTheEarlierFilesAsTheyWere) {
  for (bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "after an earlier run" : "without earlier files");
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.is_regular_file() && e.path().string() != input_) fs::remove(e.path());
    }
    if (earlier) EarlierRun();
    const auto before = Snapshot(dir_.path());
    FakeLibs libs;
    Script(libs);
    kest::DriverOptions options;
    // The disk fills up while correction pass 2 writes the output.
    options.diskFull = [&](const std::string& n) { return n == output_ && libs.kernelPasses == 3; };
    EXPECT_EQ(RunCapturingErrors({input_, output_, "0"}, libs, options), kest::kExitFileFailure);
    EXPECT_NE(err_.find("Cannot write " + output_ + ": No space left on device"), std::string::npos) << err_;
    EXPECT_EQ(libs.kernelPasses, 3);
    EXPECT_TRUE(Snapshot(dir_.path()) == before);
  }
}

TEST_F(SafetyTest, BlockThatLeftFramesOutFailsTheRun) {
  EarlierRun();
  const auto before = Snapshot(dir_.path());
  {
    FakeLibs libs;
    Script(libs);
    libs.droppedPass = 0;
    EXPECT_EQ(RunCapturingErrors({input_, output_, "0"}, libs), kest::kExitCoderFailure);
    EXPECT_NE(err_.find("frames would be lost"), std::string::npos) << err_;
    EXPECT_TRUE(Snapshot(dir_.path()) == before);
  }
  {
    FakeLibs libs;
    Script(libs);
    libs.droppedPass = 2;
    EXPECT_EQ(RunCapturingErrors({input_, output_, "0"}, libs), kest::kExitCoderFailure);
    EXPECT_EQ(libs.kernelPasses, 3);
    EXPECT_TRUE(Snapshot(dir_.path()) == before);
  }
}

TEST_F(SafetyTest, SecondEncodeOfTheSameSideFilesIsRefused) {
  EarlierRun();
  kest::SideFileLock other;  // another encode of this input (or of in.aiff)
  ASSERT_EQ(other.Take(dir_.sub("in_side.lock")), kest::SideFileLock::kTaken);
  const auto before = Snapshot(dir_.path());
  for (const char* mode : {"0", "1", "2"}) {
    SCOPED_TRACE(mode);
    FakeLibs libs;
    EXPECT_EQ(RunCapturingErrors({input_, dir_.sub("other.kest"), mode}, libs), kest::kExitSideFilesBusy);
    EXPECT_NE(err_.find("The side files " + dir_.sub("in_mdct.bin") + " and " + dir_.sub("in_env.bin") +
                        " are in use by another encode"),
              std::string::npos)
        << err_;
    EXPECT_EQ(libs.analysisAlive, 0);
    EXPECT_EQ(libs.processCalls, 0);
    EXPECT_TRUE(Snapshot(dir_.path()) == before);
  }
}

TEST_F(SafetyTest, LockIsGivenBackAndItsFileRemovedAtTheEnd) {
  for (int run = 0; run < 2; ++run) {
    FakeLibs libs;
    libs.corrResults = {1};
    ASSERT_EQ(Run({input_, output_, "0"}, libs), kest::kExitOk);
    EXPECT_FALSE(fs::exists(dir_.sub("in_side.lock")));
  }
  kest::SideFileLock after;
  EXPECT_EQ(after.Take(dir_.sub("in_side.lock")), kest::SideFileLock::kTaken);
}

TEST_F(SafetyTest, RefusedInputsLeaveTheEarlierFilesAsTheyWere) {
  const testfiles::Bytes pcm = testfiles::Pcm16Stereo(2048, [](int i, int ch) { return i * 5 - ch; });
  const struct {
    const char* name;
    testfiles::Bytes file;
  } inputs[] = {
      {"mono", testfiles::SimpleWav(1, 1, 44100, 16, pcm)},
      {"six channels", testfiles::SimpleWav(1, 6, 44100, 16, pcm)},
      {"48000 Hz", testfiles::SimpleWav(1, 2, 48000, 16, pcm)},
      {"ADPCM", testfiles::SimpleWav(2, 2, 44100, 4, pcm)},
      {"A-law", testfiles::SimpleWav(6, 2, 44100, 8, pcm)},
      {"header only", testfiles::SimpleWav(1, 2, 44100, 16, {})},
      {"empty", {}},
  };
  EarlierRun();
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.name);
    testfiles::WriteFile(input_, in.file);
    const auto before = Snapshot(dir_.path());
    FakeLibs libs;
    EXPECT_EQ(RunCapturingErrors({input_, output_, "0"}, libs), kest::kExitInputRefused);
    EXPECT_NE(err_.find(input_), std::string::npos) << err_;
    EXPECT_TRUE(Snapshot(dir_.path()) == before);
    EXPECT_EQ(libs.analysisAlive, 0);
  }
}

// Side files of an earlier run give way to the new ones and leave nothing
// behind, whether they are removed beside the correction passes or at once;
// a side file name taken by a folder fails the run and keeps the folder.
TEST_F(SafetyTest, EarlierSideFilesAreReplacedAndRemoved) {
  const std::string mdct = dir_.sub("in_mdct.bin");
  const std::string env = dir_.sub("in_env.bin");
  for (int threads : {1, 2}) {
    for (const char* mode : {"0", "1"}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, mode " << mode);
      kest::DriverOptions options;
      options.threads = threads;
      fs::remove(mdct);
      fs::remove(env);
      FakeLibs fresh;
      Script(fresh);
      ASSERT_EQ(Run({input_, output_, mode}, fresh, options), kest::kExitOk);
      const auto expected = Snapshot(dir_.path());
      testfiles::WriteFile(mdct, {1, 2, 3});
      testfiles::WriteFile(env, {4, 5});
      FakeLibs libs;
      Script(libs);
      ASSERT_EQ(Run({input_, output_, mode}, libs, options), kest::kExitOk);
      EXPECT_TRUE(Snapshot(dir_.path()) == expected);
    }
  }
  fs::remove(mdct);
  fs::create_directory(mdct);
  testfiles::WriteFile(mdct + "/kept", {7});
  FakeLibs libs;
  Script(libs);
  EXPECT_EQ(RunCapturingErrors({input_, output_, "0"}, libs), kest::kExitFileFailure);
  EXPECT_NE(err_.find("Cannot create " + mdct + ": Is a directory"), std::string::npos) << err_;
  EXPECT_TRUE(fs::is_directory(mdct));
  EXPECT_EQ(ReadBytes(mdct + "/kept"), std::vector<uint8_t>{7});
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().string().find(".kest-tmp-"), std::string::npos) << e.path();
  }
}

// The encoder's outputs go through links to their targets, keep an earlier
// file's permission bits, and work under names as long as the file system
// allows (the side files' names of a long input name).
TEST_F(SafetyTest, OutputsFollowLinksKeepPermissionsAndFitLongNames) {
  fs::create_directory(dir_.sub("kept"));
  testfiles::WriteFile(dir_.sub("kept/real.kest"), {1, 2, 3});
  ASSERT_EQ(chmod(dir_.sub("kept/real.kest").c_str(), 0600), 0);
  testfiles::WriteFile(dir_.sub("in_brt.txt"), {4});
  ASSERT_EQ(chmod(dir_.sub("in_brt.txt").c_str(), 0640), 0);
  fs::create_symlink("kept/real.kest", output_);
  FakeLibs libs;
  libs.corrResults = {0, 1};
  ASSERT_EQ(Run({input_, output_, "0"}, libs), kest::kExitOk);
  EXPECT_TRUE(fs::is_symlink(output_));
  EXPECT_EQ(fs::read_symlink(output_), "kept/real.kest");
  const KestFile k = ReadKest(dir_.sub("kept/real.kest"));
  ASSERT_TRUE(k.ok);
  EXPECT_EQ(k.header.framecount, 431u);
  EXPECT_EQ(k.blocks.size(), 2u);
  EXPECT_EQ(fs::status(dir_.sub("kept/real.kest")).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(dir_.sub("in_brt.txt")).permissions(), fs::perms(0640));
  EXPECT_EQ(LineCount(dir_.sub("in_brt.txt")), 2);

  // "_side.lock" is the longest suffix of a name made from the input's.
  const size_t limit = size_t(pathconf(dir_.path().c_str(), _PC_NAME_MAX));
  const std::string base = std::string(limit - 10, 'b');
  const std::string input = WriteInput(base + ".wav", 20000);
  FakeLibs longNames;
  longNames.corrResults = {0, 1};
  ASSERT_EQ(RunCapturingErrors({input, dir_.sub("long.kest"), "0"}, longNames), kest::kExitOk) << err_;
  EXPECT_EQ(fs::file_size(dir_.sub(base + "_env.bin")), (4u + (20000u + 7167u) / 1024u + 1u) * 256u);
  EXPECT_TRUE(fs::exists(dir_.sub(base + "_mdct.bin")));
  EXPECT_EQ(LineCount(dir_.sub(base + "_brt.txt")), 2);
}

// Names are cut in the file name only, so outputs and side files land in the
// folders the arguments name.
TEST_F(SafetyTest, NamesWithDotsLandInTheirOwnFolders) {
  struct Case {
    const char* folder;
    const char* input;
    const char* output;
    const char* kest;
    const char* base;
  } cases[] = {
      {"dir.with.dots", "clip", "clipout", "clipout.kest", "clip"},
      {"x.y", "a.b.c.wav", "o.p.q", "o.p.kest", "a.b.c"},
      {"z.z", ".hidden.wav", ".out", ".out.kest", ".hidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string folder = dir_.sub(c.folder);
    fs::create_directory(folder);
    fs::copy_file(input_, folder + "/" + c.input);
    const auto parent = Snapshot(dir_.path());
    FakeLibs libs;
    libs.corrResults = {0, 1};
    ASSERT_EQ(Run({folder + "/" + c.input, folder + "/" + c.output, "0"}, libs), kest::kExitOk);
    EXPECT_TRUE(Snapshot(dir_.path()) == parent);
    std::set<std::string> made;
    for (const auto& e : fs::directory_iterator(folder)) made.insert(e.path().filename().string());
    const std::string base = c.base;
    EXPECT_EQ(made, (std::set<std::string>{c.input, c.kest, base + "_mdct.bin", base + "_env.bin", base + "_brt.txt",
                                           base + "_src.txt"}));
    EXPECT_EQ(OutputFrames(folder + "/" + c.kest, 16).size(), 431u);
  }
}

}  // namespace
}  // namespace blockcoder_test
