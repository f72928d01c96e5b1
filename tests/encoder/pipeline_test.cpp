// The first pass with its analysis running ahead of the coding on a thread
// of its own, against the same pass on one thread: the same files, the same
// calls into the analysis object in the same order, and, with chunks
// analysed ahead and not yet coded, the same result of a stop and of a
// failure.
#include <chrono>
#include <filesystem>
#include <thread>

#include "encoder/driver_fixture.h"

namespace blockcoder_test {
namespace {

uint32_t gTick = 0;
uint32_t EveryFrameReports() { return gTick += 600; }

// Waits (a while at most) until the stand-in analysis has been called n
// times: the analysis thread has run that far ahead.
void WaitForAnalysisCalls(const FakeLibs& libs, int n) {
  for (int i = 0; i < 20000 && libs.processed.load() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct RunResult {
  int rc;
  std::map<std::string, std::vector<uint8_t>> files;
  std::string out;
  std::string err;  // the progress lines: the clock advances 600 ms per reading
  std::vector<std::string> analysisLog;
  std::vector<std::vector<int>> firstFlags, lastFlags;
  int processCalls;
};

class PipelineTest : public DriverTest {
 protected:
  // Runs the driver with `threads` threads on a fresh stand-in that
  // `script` sets up, and collects what the run left.
  template <typename Script>
  RunResult RunWith(int threads, const std::vector<std::string>& args, Script script) {
    FakeLibs libs;
    libs.varyModes = true;
    script(libs, threads);
    kest::DriverOptions options;
    options.threads = threads;
    options.tick = EveryFrameReports;
    testing::internal::CaptureStderr();
    const int rc = Run(args, libs, options);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(libs.protocolFaults, 0);
    EXPECT_EQ(libs.analysisAlive, 0);
    return {rc,         Snapshot(dir_.path()), out_,           err, libs.analysisLog, libs.firstFlags,
            libs.lastFlags, libs.processCalls};
  }

  // `a` may have analysed chunks ahead that it then did not code: its calls
  // into the analysis object, without those of the chunks that `b` did not
  // analyse, are those of `b`.
  static void ExpectSameRun(const RunResult& a, const RunResult& b) {
    EXPECT_EQ(a.rc, b.rc);
    EXPECT_TRUE(a.files == b.files) << "the files differ";
    for (const auto& [name, bytes] : a.files) {
      auto other = b.files.find(name);
      EXPECT_TRUE(other != b.files.end() && other->second == bytes) << name;
    }
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
    std::vector<std::string> calls;
    bool ahead = false;
    for (const std::string& call : a.analysisLog) {
      if (call.rfind("Process ", 0) == 0) ahead = std::stoi(call.substr(8)) >= b.processCalls;
      else if (call.rfind("Ret_man", 0) != 0 && call.rfind("Get", 0) != 0) ahead = false;
      if (!ahead) calls.push_back(call);
    }
    EXPECT_EQ(calls, b.analysisLog);
    EXPECT_EQ(a.firstFlags, b.firstFlags);
    EXPECT_EQ(a.lastFlags, b.lastFlags);
  }
};

// Inputs of one chunk, of some, and of two blocks, in modes 0 and 1, with
// and without the debug dumps: every file, the console output and the calls
// into the analysis object are those of the one-thread run.
TEST_F(PipelineTest, AnalysisAheadOfTheCodingChangesNothing) {
  const struct {
    int samples;
    const char* mode;
    bool dumps;
  } cases[] = {{1024, "1", true}, {44100, "0", true}, {433153, "0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " samples, mode " << c.mode << (c.dumps ? ", dumps" : ""));
    const std::string input = WriteInput("in.wav", c.samples);
    std::vector<std::string> args = {input, dir_.sub("out.kest"), c.mode};
    if (c.dumps) args.push_back("dump");
    auto script = [](FakeLibs& libs, int) {
      libs.corrResults = {0, 0, 1};
      libs.corrQuants = {5.0, 5.5};
      libs.payloadPerPass = {16, 20, 24};
    };
    const RunResult one = RunWith(1, args, script);
    ASSERT_EQ(one.rc, kest::kExitOk);
    ExpectSameRun(RunWith(2, args, script), one);
  }
}

// A stop seen while later chunks are analysed and waiting: the pass stops at
// the same frame as on one thread, with the same files and console output;
// the chunks analysed ahead reach neither (a stop near the end: the input's
// note that its data ran out, printed when the chunk that read it is taken,
// is not printed).
TEST_F(PipelineTest, StopWithChunksAnalysedAheadCodesWhatOneThreadCodes) {
  const std::string input = WriteInput("in.wav", 433153);  // 431 frames, 2 blocks
  // The event is set while frame `setAt` is coded and seen at the next one,
  // the first frame of the chunk after the one coded.
  const struct {
    int setAt;
    int chunksTaken;
  } stops[] = {{71, 11}, {391, 51}};
  for (const auto& stop : stops) {
    for (const char* mode : {"1", "0"}) {
      SCOPED_TRACE(testing::Message() << "frame " << stop.setAt << ", mode " << mode);
      auto script = [&stop](FakeLibs& libs, int threads) {
        libs.onEncode = [&libs, &stop, threads](int pass, int frame) {
          if (pass != 0 || frame != stop.setAt) return;
          // Chunks after the next one are analysed ahead.
          if (threads > 1) WaitForAnalysisCalls(libs, stop.chunksTaken + 3);
          std::thread([] {
            plat::HANDLE e = plat::CreateEventA(nullptr, true, false, kest::kStopEventName);
            plat::SetEvent(e);
            plat::CloseHandle(e);
          }).join();
        };
      };
      // A stopped pass's files go into place where no earlier files exist.
      auto noEarlierFiles = [this] {
        for (const char* name : {"out.kest", "in_mdct.bin", "in_env.bin", "in_brt.txt"}) {
          std::filesystem::remove(dir_.sub(name));
        }
      };
      noEarlierFiles();
      const RunResult one = RunWith(1, {input, dir_.sub("out.kest"), mode}, script);
      ASSERT_EQ(one.rc, kest::kExitOk);
      EXPECT_NE(one.out.find("\nTerminating event fired."), std::string::npos);
      EXPECT_EQ(one.out.find("Corr sampes"), std::string::npos);
      EXPECT_EQ(one.processCalls, stop.chunksTaken);
      FakeLibs check;
      check.lastFlags = one.lastFlags;
      ExpectOnlyAFirstPassStoppedAt(check, dir_.path(), stop.setAt + 1, 431);

      noEarlierFiles();
      const RunResult two = RunWith(2, {input, dir_.sub("out.kest"), mode}, script);
      EXPECT_GE(two.processCalls, stop.chunksTaken + 3);
      ExpectSameRun(two, one);
    }
  }
}

// A block that the coder cannot store fails the run while later chunks are
// analysed and waiting: the analysis ends with the run, and the earlier
// run's files stay as they were. The first block is taken (and found
// wanting) when the sixth starts, at frame 2150.
TEST_F(PipelineTest, FailureWithChunksAnalysedAheadLeavesTheEarlierFiles) {
  const std::string input = WriteInput("in.wav", 2244609);  // 2200 frames, 6 blocks
  {
    FakeLibs earlier;
    earlier.corrResults = {1};
    ASSERT_EQ(Run({input, dir_.sub("out.kest"), "0"}, earlier), kest::kExitOk);
  }
  const auto before = Snapshot(dir_.path());
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    const RunResult run = RunWith(threads, {input, dir_.sub("out.kest"), "0"}, [](FakeLibs& libs, int threads) {
      libs.droppedPass = 0;  // the first block reports frames it left out
      libs.onEncode = [&libs, threads](int pass, int frame) {
        // Frame 2149 is the last one handed in before the first block is
        // taken; chunk 269 holds it and frame 2150.
        if (pass == 0 && frame == 2149 && threads > 1) WaitForAnalysisCalls(libs, 272);
      };
    });
    EXPECT_EQ(run.rc, kest::kExitCoderFailure);
    if (threads > 1) EXPECT_GE(run.processCalls, 272);
    else EXPECT_EQ(run.processCalls, 270);
    EXPECT_TRUE(run.files == before);
  }
}

}  // namespace
}  // namespace blockcoder_test
