// Pass control of the encoder with a stand-in for the analysis and the
// kernel: header and block table, block placement, the order of the coded
// records, the correction loop's stop rules, the stop event, modes, names and
// failures.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "decoder/bitstream/crc32.h"
#include "encoder/driver_fixture.h"
#include "encoder/driver_stats.h"
#include "encoder/kest_file.h"
#include "encoder/progress.h"
#include "encoder/side_files.h"
#include "platform/staged_output.h"
#include "support/scoped_env.h"

namespace blockcoder_test {
namespace {

struct LengthCase {
  int samples;
  uint16_t bits;
  uint32_t framecount;
  uint32_t blockcount;
  uint16_t padding;
};

TEST(HeaderValues, FollowThePaddedLength) {
  const LengthCase cases[] = {
      {0, 16, 7, 1, 7168},         {1024, 16, 8, 1, 7168},     {1025, 16, 9, 1, 8191},
      {44100, 16, 51, 1, 8124},    {433152, 16, 430, 1, 7168}, {433153, 16, 431, 2, 8191},
      {860159, 16, 847, 2, 7169},  {3000000, 16, 2937, 7, 7488},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.samples);
    kest::Header h = kest::DefaultHeader();
    kest::FillHeader(h, uint64_t(c.samples));
    EXPECT_EQ(h.framecount, c.framecount);
    EXPECT_EQ(h.blockcount, c.blockcount);
    EXPECT_EQ(h.padding, c.padding);
    EXPECT_EQ(h.blocksize, 430u);
    EXPECT_EQ(h.tableoffset, 48u);
    EXPECT_EQ(h.tablesize, 4 * c.blockcount);
    EXPECT_EQ(h.dataoffset, 48 + 4 * c.blockcount);
    EXPECT_EQ(h.datasize, 0u);
  }
}

// The first pass over inputs of several lengths and sample widths: the
// Header planned from the sample frames alone, one table entry per block,
// every block's BlockHeader, and frame Y coded from the Y-th record of the
// sequence that starts with the first chunk's records 4..7.
TEST_F(DriverTest, FirstPassWritesHeaderTableAndBlocks) {
  const LengthCase cases[] = {
      {1024, 16, 8, 1, 7168},   {1025, 16, 9, 1, 8191},     {44100, 16, 51, 1, 8124},
      {44100, 8, 51, 1, 8124},  {44100, 24, 51, 1, 8124},   {433152, 16, 430, 1, 7168},
      {433153, 16, 431, 2, 8191},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " samples, " << c.bits << " bits");
    const std::string input = WriteInput("in.wav", c.samples, c.bits);
    FakeLibs libs;
    ASSERT_EQ(Run({input, dir_.sub("out.kest"), "1"}, libs), kest::kExitOk) << out_;
    EXPECT_EQ(libs.protocolFaults, 0);
    EXPECT_EQ(libs.analysisAlive, 0);
    const KestFile k = ReadKest(dir_.sub("out.kest"));
    ASSERT_TRUE(k.ok);
    EXPECT_EQ(k.header.magic, kest::kKestMagic);
    EXPECT_EQ(k.header.framecount, c.framecount);
    EXPECT_EQ(k.header.blockcount, c.blockcount);
    EXPECT_EQ(k.header.padding, c.padding);
    EXPECT_EQ(k.header.formattag[0], 'i');
    EXPECT_EQ(k.header.formattag[1], '1');
    ASSERT_EQ(k.table.size(), c.blockcount);
    ASSERT_EQ(k.blocks.size(), c.blockcount);
    const std::vector<CodedFrame> frames = CheckBlocks(k, 16);
    ASSERT_EQ(frames.size(), c.framecount);
    for (uint32_t y = 0; y < c.framecount; ++y) ASSERT_EQ(frames[y].record, y + 4) << "frame " << y;
    // Blocks start at frames 0, 430, ... and end at 429, ... and the last.
    EXPECT_EQ(libs.firstFlags[0].front(), 0);
    EXPECT_EQ(libs.lastFlags[0].back(), int(c.framecount) - 1);
    for (size_t b = 0; b + 1 < libs.lastFlags[0].size(); ++b) EXPECT_EQ(libs.lastFlags[0][b], int(430 * b + 429));
    // The side files: the Header before coding, one envelope per coded or
    // primed record.
    const std::vector<uint8_t> mdct = ReadBytes(dir_.sub("in_mdct.bin"));
    ASSERT_GE(mdct.size(), 48u);
    kest::Header planned = k.header;
    planned.datasize = 0;
    uint8_t plannedBytes[48];
    kest::StoreHeader(planned, plannedBytes);
    EXPECT_TRUE(std::equal(plannedBytes, plannedBytes + 48, mdct.begin()));
    EXPECT_EQ(std::filesystem::file_size(dir_.sub("in_env.bin")), (c.framecount + 4) * 256u);
    // Mode 1 makes no correction pass; the bitrate log exists and is empty.
    EXPECT_EQ(libs.kernelPasses, 1);
    EXPECT_TRUE(libs.corrBitrates.empty());
    EXPECT_TRUE(std::filesystem::exists(dir_.sub("in_brt.txt")));
    EXPECT_EQ(std::filesystem::file_size(dir_.sub("in_brt.txt")), 0u);
  }
}

TEST_F(DriverTest, NoiseGeneratorIsReseededBeforePrimingAndAtPosition426) {
  const std::string input = WriteInput("in.wav", 433153 + 430 * 1024);
  FakeLibs libs;
  ASSERT_EQ(Run({input, dir_.sub("out.kest"), "1"}, libs), kest::kExitOk);
  EXPECT_EQ(libs.reseeds[0], (std::vector<int>{-1, 426, 856}));
  EXPECT_EQ(libs.firstFlags[0], (std::vector<int>{0, 430, 860}));
  EXPECT_EQ(libs.lastFlags[0], (std::vector<int>{429, 859, 860}));
}

// The run reads its thread count once, from its option or else from the
// process's setting, and hands that count to both libraries before it
// makes the analysis object.
TEST_F(DriverTest, TheRunsThreadCountReachesTheLibraries) {
  const std::string input = WriteInput("in.wav", 5000);
  ScopedEnv env("OMP_NUM_THREADS", nullptr);
  const struct {
    const char* env;
    int option;
    int handed;
  } cases[] = {{"8", 1, 1}, {"1", 3, 3}, {"3", 0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "OMP_NUM_THREADS=" << c.env << ", option " << c.option);
    env.Set(c.env);
    FakeLibs libs;
    kest::DriverOptions options;
    options.threads = c.option;
    ASSERT_EQ(Run({input, dir_.sub("out.kest"), "1"}, libs, options), kest::kExitOk) << out_;
    EXPECT_EQ(libs.threadsSet, std::vector<int>{c.handed});
    EXPECT_EQ(libs.protocolFaults, 0);
  }
}

TEST(CorrectionLoop, EndsOnSearchEndWindowOrPassLimit) {
  struct Case {
    int r;
    double bitrate;
    int pass;
    bool ends;
  } cases[] = {
      {0, 70100.0, 1, false}, {0, 70100.5, 1, true},  {0, 70900.0, 1, false}, {0, 70899.9, 1, true},
      {0, 50000.0, 4, false}, {0, 50000.0, 5, true},  {1, 50000.0, 1, true},  {0, std::nan(""), 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kest::CorrectionLoopEnds(c.r, c.bitrate, c.pass), c.ends) << c.r << " " << c.bitrate << " " << c.pass;
  }
}

TEST_F(DriverTest, CorrectionPassesStopByTheirRules) {
  // 2 s of input: 94 frames in one block, a file of 64 + 94 x payload bytes
  // measured at 4 x its size in bit/s. 187 bytes a frame lie inside the window.
  struct Case {
    const char* name;
    std::vector<int> corrResults;
    std::vector<int> payloads;
    int logLines;
    int kernelPasses;
  } cases[] = {
      {"never inside the window", {}, {16}, 5, 5},
      {"search over at once", {1}, {16}, 1, 1},
      {"search over after one rewrite", {0, 1}, {16}, 2, 2},
      {"inside the window after one rewrite", {}, {16, 187}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = WriteInput("in.wav", 88200);
    FakeLibs libs;
    libs.corrResults = c.corrResults;
    libs.corrQuants = {5.0, 5.5, 6.0, 6.5, 7.0};
    libs.payloadPerPass = c.payloads;
    ASSERT_EQ(Run({input, dir_.sub("out.kest")}, libs), kest::kExitOk);
    EXPECT_EQ(libs.protocolFaults, 0);
    EXPECT_EQ(LineCount(dir_.sub("in_brt.txt")), c.logLines);
    EXPECT_EQ(int(libs.corrBitrates.size()), c.logLines);
    EXPECT_EQ(libs.kernelPasses, c.kernelPasses);
    EXPECT_EQ(libs.setParamCalls, 2);
    // Every measurement is the size of the previous pass's output.
    EXPECT_DOUBLE_EQ(libs.corrBitrates[0], (64.0 + 94 * 16) * 4);
    const KestFile k = ReadKest(dir_.sub("out.kest"));
    ASSERT_TRUE(k.ok);
    const int lastPayload = c.payloads[size_t(std::min<int>(c.kernelPasses, int(c.payloads.size())) - 1)];
    const std::vector<CodedFrame> frames = CheckBlocks(k, lastPayload);
    ASSERT_EQ(frames.size(), 94u);
    for (uint32_t y = 0; y < 94; ++y) ASSERT_EQ(frames[y].record, y + 4);
    if (c.kernelPasses > 1) {
      // The last rewrite quantised record Z with multiplier Z x the global
      // quantiser, the multipliers averaging 1; its coded frames carry it.
      const std::vector<double>& corrs = libs.passCorrs.back();
      ASSERT_EQ(corrs.size(), 4u + 94u);
      double sum = 0.0;
      for (uint32_t y = 0; y < 94; ++y) {
        EXPECT_EQ(frames[y].quantTag, int32_t(corrs[y] * 1000.0 + 0.5));
        sum += corrs[y];
      }
      EXPECT_NEAR(sum / 94.0, libs.corrQuants[size_t(c.kernelPasses - 2)], 1e-9);
    }
  }
  // The log line of a measurement inside the window.
  std::ifstream log(dir_.sub("in_brt.txt"));
  std::string first, second;
  std::getline(log, first);
  std::getline(log, second);
  EXPECT_EQ(first, "Pass: 1, Bitrate: 6272.000000, Globl quant 3.890610");
  EXPECT_EQ(second, "Pass: 2, Bitrate: 70568.000000, Globl quant 5.000000");
}

// The correction curve goes by what the kernel reported for every frame of
// the first pass (its size less its hit size, at its place in its block):
// stretches of larger and smaller frames, some of them mostly hit bytes,
// across three blocks give the multipliers that the curve makes of them,
// whatever the thread count.
TEST_F(DriverTest, TheCurveWeighsEveryFrameSizeOfTheFirstPass) {
  const int frames = 900;  // 3 blocks
  const std::string input = WriteInput("in.wav", (frames - 1) * 1024 - 7167);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    FakeLibs libs;
    libs.corrResults = {0, 1};
    libs.corrQuants = {5.0};
    for (int y = 0; y < frames; ++y) {
      const int payload = 16 + 90 * ((y / 70) % 3);
      libs.frameSizes.push_back({payload, (y / 110) % 2 == 1 ? payload - 12 : 0});
    }
    kest::DriverOptions options;
    options.threads = threads;
    ASSERT_EQ(Run({input, dir_.sub("out.kest")}, libs, options), kest::kExitOk) << out_;
    EXPECT_EQ(libs.protocolFaults, 0);
    ASSERT_EQ(libs.kernelPasses, 2);
    ASSERT_EQ(libs.sizesRead[0].size(), size_t(frames));
    ASSERT_EQ(libs.hitSizesRead[0].size(), size_t(frames));
    kest::FrameStats expected;
    const size_t entries = size_t((frames - 1) * 1024 - 7167 + 1023) / 1024 + 16;
    expected.Reset(entries);
    for (size_t z = 0; z < size_t(frames) + 4; ++z) expected.SetMode(z, 4);
    for (int y = 0; y < frames; ++y) {
      expected.SetCodedSize(size_t(y), libs.sizesRead[0][size_t(y)], libs.hitSizesRead[0][size_t(y)], y % 430);
    }
    expected.ComputeCurve(frames, nullptr);
    const std::vector<double>& corrs = libs.passCorrs[1];
    ASSERT_EQ(corrs.size(), size_t(frames) + 4);
    double lo = corrs[0], hi = corrs[0];
    for (size_t z = 0; z < corrs.size(); ++z) {
      ASSERT_DOUBLE_EQ(corrs[z], expected.Multiplier(std::min(z, size_t(frames - 1))) * 5.0) << "record " << z;
      lo = std::min(lo, corrs[z]);
      hi = std::max(hi, corrs[z]);
    }
    EXPECT_GT(hi - lo, 0.01);  // the sizes shape the curve
  }
}

// A line of the bitrate log, without its newline.
std::string Logged(int pass, double bitrate, double quant) {
  std::string line = kest::BitrateLogLine({pass, bitrate, quant});
  line.pop_back();
  return line;
}

// The calls of a run that set or measure the global quantiser, in order.
std::vector<std::string> CorrectionCalls(const FakeLibs& libs) {
  std::vector<std::string> calls;
  for (const std::string& c : libs.analysisLog) {
    if (c.rfind("SetM_Corrquant", 0) == 0 || c == "CorrBitr") calls.push_back(c);
  }
  return calls;
}

// A correction pass hands the kernel the frames of four blocks beyond the
// oldest block it has not written before it takes (and writes) that block,
// whatever the thread count, and writes the blocks in order; at most five
// ended blocks wait at once.
TEST_F(DriverTest, CorrectionPassesHandInLaterBlocksBeforeTheyTakeAnEarlierOne) {
  // 8 blocks: 3435 frames (7 x 430 + 425).
  const std::string input = WriteInput("in.wav", 3435 * 1024 - 7168);
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    FakeLibs libs;
    libs.corrResults = {0, 1};
    libs.corrQuants = {5.0};
    kest::DriverOptions options;
    options.threads = threads;
    ASSERT_EQ(Run({input, dir_.sub("out.kest")}, libs, options), kest::kExitOk) << out_;
    EXPECT_EQ(libs.protocolFaults, 0);
    ASSERT_EQ(libs.kernelPasses, 2);
    ASSERT_EQ(libs.takes.size(), 2u);
    const std::vector<FakeLibs::Take>& takes = libs.takes[1];
    ASSERT_EQ(takes.size(), 8u);
    for (int b = 0; b < 8; ++b) {
      EXPECT_EQ(takes[size_t(b)].block, b);
      // Block b is taken when block b + 5 starts, or at the end of the pass.
      EXPECT_EQ(takes[size_t(b)].framesIn, b + 5 < 8 ? 430 * (b + 5) : 3435) << "block " << b;
    }
    EXPECT_EQ(libs.mostWaiting, 5u);
    const KestFile k = ReadKest(dir_.sub("out.kest"));
    ASSERT_TRUE(k.ok);
    const std::vector<CodedFrame> frames = CheckBlocks(k, 16);
    ASSERT_EQ(frames.size(), 3435u);
    for (uint32_t y = 0; y < 3435; ++y) ASSERT_EQ(frames[y].record, y + 4);
  }
}

// Mode 2 measures the output an earlier run left, hands CorrBitr that
// bitrate and re-codes once with multipliers 1; when the measurement ends
// the search, the output stays as it was. The log keeps what the earlier
// run logged and ends with a measurement of the output as the run leaves
// it.
TEST_F(DriverTest, ModeTwoRecodesWithTheMeasuredBitrateOfTheEarlierOutput) {
  const std::string input = WriteInput("in.wav", 44100);
  const std::string output = dir_.sub("out.kest");
  struct Case {
    const char* name;
    std::vector<int> corrResults;
    int firstPayload;
    bool rewrites;
  } cases[] = {
      {"outside the window", {0}, 16, true},
      {"search over", {1}, 16, false},
      {"inside the window", {0}, 172, false},  // 64 + 51 x 172 bytes in one second: 70688 bit/s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLibs first;
    first.payloadPerPass = {c.firstPayload};
    ASSERT_EQ(Run({input, output, "1"}, first), kest::kExitOk);
    const std::vector<uint8_t> earlier = ReadBytes(output);
    const double measured = double(earlier.size()) * 8.0;  // one second of audio

    FakeLibs second;
    second.corrResults = c.corrResults;
    second.corrQuants = {5.0};
    second.payloadPerPass = {24};
    ASSERT_EQ(Run({input, output, "2"}, second), kest::kExitOk) << out_;
    EXPECT_EQ(second.processCalls, 0);
    ASSERT_EQ(second.corrBitrates.size(), 1u);
    EXPECT_DOUBLE_EQ(second.corrBitrates[0], measured);
    std::vector<std::string> log = {Logged(1, measured, 3.89061)};
    if (!c.rewrites) {
      EXPECT_EQ(second.kernelPasses, 0);
      EXPECT_TRUE(ReadBytes(output) == earlier);
      EXPECT_EQ(LogLines(dir_.sub("in_brt.txt")), log);
      continue;
    }
    EXPECT_EQ(second.kernelPasses, 1);
    for (double q : second.passCorrs[0]) EXPECT_DOUBLE_EQ(q, 5.0);
    const KestFile k = ReadKest(output);
    ASSERT_TRUE(k.ok);
    const std::vector<CodedFrame> frames = CheckBlocks(k, 24);
    ASSERT_EQ(frames.size(), 51u);
    for (uint32_t y = 0; y < 51; ++y) {
      EXPECT_EQ(frames[y].record, y + 4);
      EXPECT_EQ(frames[y].quantTag, 5000);
    }
    log.push_back(Logged(2, double(ReadBytes(output).size()) * 8.0, 5.0));
    EXPECT_EQ(LogLines(dir_.sub("in_brt.txt")), log);
  }
}

// Repeated mode-2 runs continue the logged search: each replays the passes
// of the earlier runs with the quantisers they were coded with (the last
// being the output's own), then measures the output against its quantiser.
// A log whose last measurement is not of this output, or that is damaged,
// starts a new search and keeps its lines.
TEST_F(DriverTest, RepeatedModeTwoRunsContinueTheLoggedSearch) {
  const std::string input = WriteInput("in.wav", 44100);
  const std::string output = dir_.sub("out.kest");
  const std::string brt = dir_.sub("in_brt.txt");
  auto bitrate = [&] { return double(ReadBytes(output).size()) * 8.0; };  // one second of audio
  auto mode2 = [&](FakeLibs& libs, std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    const int rc = Run({input, output, "2"}, libs);
    const std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return rc;
  };
  FakeLibs first;
  ASSERT_EQ(Run({input, output, "1"}, first), kest::kExitOk);
  const double b1 = bitrate();

  FakeLibs second;
  second.corrQuants = {5.0};
  second.payloadPerPass = {24};
  ASSERT_EQ(mode2(second), kest::kExitOk);
  const double b2 = bitrate();

  // The third run replays the first measurement under the first pass's
  // quantiser and measures the output as one coded with 5.
  FakeLibs third;
  third.corrQuants = {4.0, 4.5};
  third.payloadPerPass = {20};
  ASSERT_EQ(mode2(third), kest::kExitOk);
  EXPECT_EQ(CorrectionCalls(third), (std::vector<std::string>{"SetM_Corrquant " + std::to_string(3.89061),
                                                               "CorrBitr", "SetM_Corrquant " + std::to_string(5.0),
                                                               "CorrBitr"}));
  EXPECT_EQ(third.corrBitrates, (std::vector<double>{b1, b2}));
  ASSERT_EQ(third.kernelPasses, 1);
  for (double q : third.passCorrs[0]) EXPECT_DOUBLE_EQ(q, 4.5);
  const double b3 = bitrate();
  std::vector<std::string> log = {Logged(1, b1, 3.89061), Logged(2, b2, 5.0),
                                  Logged(3, b3, 4.5)};
  EXPECT_EQ(LogLines(brt), log);

  // Inside the window: nothing re-coded, nothing logged.
  {
    FakeLibs libs;
    libs.corrResults = {0, 0, 1};
    const auto before = Snapshot(dir_.path());
    ASSERT_EQ(mode2(libs), kest::kExitOk);
    EXPECT_EQ(libs.corrBitrates, (std::vector<double>{b1, b2, b3}));
    EXPECT_EQ(libs.kernelPasses, 0);
    EXPECT_TRUE(Snapshot(dir_.path()) == before);
  }

  // An output that is not the one the log measured last (another program
  // changed it): a new search from the first quantiser, the old lines kept.
  {
    std::vector<uint8_t> changed = ReadBytes(output);
    changed.push_back(0);
    testfiles::WriteFile(output, changed);
    FakeLibs libs;
    libs.corrResults = {1};
    std::string err;
    ASSERT_EQ(mode2(libs, &err), kest::kExitOk);
    EXPECT_NE(err.find("The bitrate log " + brt + " does not end with a measurement of " + output), std::string::npos)
        << err;
    EXPECT_EQ(libs.corrBitrates, (std::vector<double>{b3 + 8.0}));
    EXPECT_EQ(CorrectionCalls(libs), (std::vector<std::string>{"CorrBitr"}));
    log.push_back(Logged(1, b3 + 8.0, 3.89061));
    EXPECT_EQ(LogLines(brt), log);
  }
  // The new search goes on from there.
  {
    FakeLibs libs;
    libs.corrResults = {0, 1};
    ASSERT_EQ(mode2(libs), kest::kExitOk);
    EXPECT_EQ(libs.corrBitrates, (std::vector<double>{b3 + 8.0}));
    EXPECT_EQ(CorrectionCalls(libs), (std::vector<std::string>{"SetM_Corrquant " + std::to_string(3.89061),
                                                               "CorrBitr"}));
  }
  // A damaged line: a new search.
  {
    std::vector<std::string> damaged = LogLines(brt);
    damaged.back().insert(6, "x");
    std::string text;
    for (const std::string& l : damaged) text += l + "\n";
    testfiles::WriteFile(brt, testfiles::Bytes(text.begin(), text.end()));
    FakeLibs libs;
    libs.corrResults = {1};
    std::string err;
    ASSERT_EQ(mode2(libs, &err), kest::kExitOk);
    EXPECT_NE(err.find("the quantiser search starts afresh"), std::string::npos) << err;
    EXPECT_EQ(libs.corrBitrates.size(), 1u);
    damaged.push_back(Logged(1, bitrate(), 3.89061));
    EXPECT_EQ(LogLines(brt), damaged);
  }
}

// Mode 2 after mode 0 continues the search of the correction passes, whose
// last measurement is of the output the run left.
TEST_F(DriverTest, ModeTwoAfterModeZeroContinuesItsPasses) {
  const std::string input = WriteInput("in.wav", 44100);
  const std::string output = dir_.sub("out.kest");
  FakeLibs first;
  first.corrResults = {0, 0, 1};
  first.corrQuants = {5.0, 5.5};
  ASSERT_EQ(Run({input, output, "0"}, first), kest::kExitOk);
  ASSERT_EQ(first.corrBitrates.size(), 3u);
  FakeLibs second;
  second.corrQuants = {0, 0, 6.0};
  ASSERT_EQ(Run({input, output, "2"}, second), kest::kExitOk);
  EXPECT_EQ(second.corrBitrates, first.corrBitrates);
  EXPECT_EQ(CorrectionCalls(second),
            (std::vector<std::string>{"SetM_Corrquant " + std::to_string(3.89061), "CorrBitr",
                                      "SetM_Corrquant " + std::to_string(5.0), "CorrBitr",
                                      "SetM_Corrquant " + std::to_string(5.5), "CorrBitr"}));
  ASSERT_EQ(second.kernelPasses, 1);
  for (double q : second.passCorrs[0]) EXPECT_DOUBLE_EQ(q, 6.0);
  const std::vector<std::string> log = LogLines(dir_.sub("in_brt.txt"));
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[3], Logged(4, double(ReadBytes(output).size()) * 8.0, 6.0));
}

// Mode 2 without a usable earlier run changes nothing and says why.
TEST_F(DriverTest, ModeTwoRefusesAnEarlierRunItCannotUse) {
  const std::string input = WriteInput("in.wav", 44100);
  const std::string output = dir_.sub("out.kest");
  const std::string mdct = dir_.sub("in_mdct.bin"), env = dir_.sub("in_env.bin"), record = dir_.sub("in_src.txt");
  auto patch = [](const std::string& path, size_t at, uint8_t x) {
    std::vector<uint8_t> b = ReadBytes(path);
    b[at] ^= x;
    testfiles::WriteFile(path, b);
  };
  auto chunkStart = [&](int chunk) {
    const std::vector<uint8_t> b = ReadBytes(mdct);
    size_t at = 48;
    for (int c = 0; c < chunk; ++c) at += Le32At(b, at);
    return at;
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string message;
    bool codes;  // the damage is found while re-coding
  } cases[] = {
      {"no earlier output", [&] { std::filesystem::remove(output); }, "No earlier output", false},
      {"empty earlier output", [&] { std::filesystem::resize_file(output, 0); }, "No earlier output", false},
      {"no mdct side file", [&] { std::filesystem::remove(mdct); }, "Cannot read the side file", false},
      {"short mdct side file", [&] { std::filesystem::resize_file(mdct, chunkStart(3)); }, "is short or damaged",
       false},
      {"mdct side file of another input", [&] { patch(mdct, 24, 1); }, "was not made from", false},
      {"damaged record length", [&] { patch(mdct, 48 + 2, 0x40); }, "is short or damaged", false},
      // A part flag in chunk 3 that the record's bytes do not follow.
      {"damaged record", [&] { patch(mdct, chunkStart(3) + 4 + 8192 + 3, 1); }, "is short or damaged", true},
      {"short env side file", [&] { std::filesystem::resize_file(env, 20 * 256); }, "is short or damaged", false},
      // The input edited after the first pass, its length kept.
      {"other samples", [&] { patch(input, 44 + 1000, 0x10); },
       "The side files " + mdct + " and " + env + " were not made from " + input +
           ": its samples differ from the ones recorded in " + record,
       false},
      {"damaged record", [&] { testfiles::WriteFile(record, {'x', '\n'}); }, "is short or damaged", false},
      // Side files without a record go by their times.
      {"no record, input newer than the side files",
       [&] {
         std::filesystem::remove(record);
         std::filesystem::last_write_time(mdct, std::filesystem::last_write_time(input) - std::chrono::seconds(1));
       },
       "The side files " + mdct + " and " + env + " were not made from " + input + ": it changed after they were made",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLibs first;
    first.corrResults = {0, 0};
    ASSERT_EQ(Run({input, output, "0"}, first), kest::kExitOk);
    c.damage();
    const auto before = Snapshot(dir_.path());
    FakeLibs second;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run({input, output, "2"}, second), kest::kExitFileFailure);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(second.kernelPasses, c.codes ? 1 : 0);
    EXPECT_TRUE(Snapshot(dir_.path()) == before);
  }
}

// Side files without the record of their input (made before records were
// kept) that are newer than the input are taken; the record of a first
// pass speaks for the input it read whole.
TEST_F(DriverTest, SideFilesWithoutARecordGoByTheirTimes) {
  const std::string input = WriteInput("in.wav", 44100);
  const std::string output = dir_.sub("out.kest");
  FakeLibs first;
  ASSERT_EQ(Run({input, output, "1"}, first), kest::kExitOk);
  kest::InputRecord record;
  const std::vector<uint8_t> text = ReadBytes(dir_.sub("in_src.txt"));
  ASSERT_TRUE(kest::ParseInputRecord(std::string(text.begin(), text.end()), record));
  const std::vector<uint8_t> wav = ReadBytes(input);
  EXPECT_EQ(record, (kest::InputRecord{0, 2, 16, 1, 44100, kest::Crc32(wav.data() + 44, wav.size() - 44)}));
  std::filesystem::remove(dir_.sub("in_src.txt"));
  std::filesystem::last_write_time(input, std::filesystem::last_write_time(dir_.sub("in_env.bin")) -
                                              std::chrono::seconds(1));
  FakeLibs second;
  second.corrQuants = {5.0};
  EXPECT_EQ(Run({input, output, "2"}, second), kest::kExitOk);
  EXPECT_EQ(second.kernelPasses, 1);
}

// An event set before the run (by another process, while a holder keeps
// it) stops the first pass at its first frame; no correction pass starts.
TEST_F(DriverTest, StopEventSetBeforeTheRunStopsTheFirstPassAndNothingAfterIt) {
  const std::string input = WriteInput("in.wav", 44100);
  plat::HANDLE own = plat::CreateEventA(nullptr, true, false, kest::kStopEventName);
  ASSERT_NE(own, nullptr);
  SetStopEventFromAnotherProcess();
  FakeLibs libs;
  ASSERT_EQ(Run({input, dir_.sub("out.kest")}, libs), kest::kExitOk);
  plat::CloseHandle(own);
  EXPECT_NE(out_.find("\nTerminating event fired."), std::string::npos);
  ExpectOnlyAFirstPassStoppedAt(libs, dir_.path(), 0, 51);
}

uint32_t gFakeTick = 0;
uint32_t FastTick() { return gFakeTick += 600; }  // every frame is due to report

// A stop during the first pass: the frame where the event is seen closes
// its block, and the pass's partial file is the run's output, with the side
// files of the frames coded; in mode 0 no correction pass starts.
TEST_F(DriverTest, StopEventDuringTheFirstPassLeavesItsPartialFile) {
  const std::string input = WriteInput("in.wav", 433153);  // 431 frames, 2 blocks
  for (const char* mode : {"1", "0"}) {
    SCOPED_TRACE(mode);
    FakeLibs libs;
    // The event is set while frame 71 is coded (the analysis may have run
    // ahead by then, so a Process call does not mark the time).
    libs.onEncode = [](int pass, int frame) {
      if (pass != 0 || frame != 71) return;
      std::thread([] {
        plat::HANDLE e = plat::CreateEventA(nullptr, true, false, kest::kStopEventName);
        plat::SetEvent(e);
        plat::CloseHandle(e);
      }).join();
    };
    kest::DriverOptions options;
    options.tick = FastTick;
    ASSERT_EQ(Run({input, dir_.sub("out.kest"), mode}, libs, options), kest::kExitOk);
    // The next frame sees it.
    ExpectOnlyAFirstPassStoppedAt(libs, dir_.path(), 72, 431);
    // The block that was not written.
    const KestFile k = ReadKest(dir_.sub("out.kest"));
    ASSERT_EQ(k.table.size(), 2u);
    EXPECT_EQ(k.table[1], 0u);
  }
}

TEST_F(DriverTest, UsageErrorPrintsTheUsageLine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"a.wav"}, {"a.wav", "b.kest", "0", "1", "extra"}}) {
    FakeLibs libs;
    EXPECT_EQ(Run(args, libs), kest::kExitUsage);
    EXPECT_EQ(out_, "Kest Audio Encoder [05g2:25.11.2009 08:39] - perceptual audio encoder for 44100 Hz stereo\n"
                    "\n Usage: blockcoder <inp.wav> <out.kest>");
    EXPECT_EQ(libs.analysisAlive, 0);
  }
}

TEST_F(DriverTest, OutputIsNamedAfterTheOutputArgument) {
  std::filesystem::create_directory(dir_.sub("sub.dir"));
  struct Case {
    std::string arg;
    std::string file;
  } cases[] = {
      {"out.kest", "out.kest"},
      {"out", "out.kest"},
      {"song.wav.x", "song.wav.kest"},
      {"sub.dir/out", "sub.dir/out.kest"},
      {"sub.dir/x.y.z", "sub.dir/x.y.kest"},
  };
  const std::string input = WriteInput("in.wav", 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    FakeLibs libs;
    ASSERT_EQ(Run({input, dir_.sub(c.arg), "1"}, libs), kest::kExitOk);
    EXPECT_NE(out_.find("Output kest: " + dir_.sub(c.arg) + " -> " + dir_.sub(c.file) + "\n"), std::string::npos);
    EXPECT_TRUE(ReadKest(dir_.sub(c.file)).ok);
  }
}

// A refused input or an output that cannot be made ends the run before
// any analysis and leaves nothing behind.
TEST_F(DriverTest, InputAndOutputFailuresAreReported) {
  const std::string mono = WriteInput("mono.wav", 4096, 16, 1);
  const std::string stereo = WriteInput("in.wav", 4096);
  testfiles::WriteFile(dir_.sub("text.wav"), testfiles::Bytes{'h', 'e', 'l', 'l', 'o'});
  struct Case {
    std::string input;
    std::string output;
    int exitCode;
    std::string message;
  } cases[] = {
      {dir_.sub("missing.wav"), dir_.sub("o1.kest"), kest::kExitInputRefused, ": Error\n"},
      {dir_.sub("text.wav"), dir_.sub("o2.kest"), kest::kExitInputRefused, ": Ok\n"},
      {mono, dir_.sub("o3.kest"), kest::kExitInputRefused, "Only wavs with 2 channels are supported.\n"},
      {stereo, dir_.sub("no/such/dir/o4.kest"), kest::kExitFileFailure, "Output kest: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto before = Snapshot(dir_.path());
    FakeLibs libs;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run({c.input, c.output}, libs), c.exitCode);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out_.find(c.message), std::string::npos) << out_;
    EXPECT_NE(err.find(c.exitCode == kest::kExitInputRefused ? c.input : c.output), std::string::npos) << err;
    EXPECT_EQ(libs.processCalls, 0);
    EXPECT_EQ(libs.analysisAlive, 0);
    EXPECT_TRUE(Snapshot(dir_.path()) == before);
  }
}

// The first move of a file to one final name fails (as the system refuses
// a move where the folder went away or is full); the others are made.
std::string gRefusedName;
int RefusingRename(const char* from, const char* to, unsigned flags) {
  if (gRefusedName == to) {
    gRefusedName.clear();
    errno = EIO;
    return -1;
  }
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

// The inode of every regular file of a directory, by name: a file that was
// replaced has another, whatever its bytes.
std::map<std::string, ino_t> Inodes(const std::string& dir) {
  std::map<std::string, ino_t> inodes;
  for (const auto& [name, bytes] : Snapshot(dir)) {
    struct stat st {};
    inodes[name] = ::stat(name.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  return inodes;
}

// A run whose files cannot all be moved into place (any one of them) leaves
// the earlier run's set as it was, the very files: it says which file could
// not be moved and why, ends with exit 2, and leaves no temporary file and
// no lock. A stopped run without earlier files places its files the same
// way, all or none.
TEST_F(DriverTest, FilesThatCannotAllBePlacedLeaveTheEarlierSet) {
  const std::string input = WriteInput("in.wav", 44100);
  const std::string output = dir_.sub("out.kest");
  struct Case {
    const char* refused;  // the final name whose move fails
    bool stopped;         // the stop event is set before the run, which has no earlier files
  } cases[] = {
      {"in_mdct.bin", false}, {"in_env.bin", false}, {"in_src.txt", false}, {"in_brt.txt", false},
      {"out.kest", false},    {"in_env.bin", true},  {"in_brt.txt", true},
  };
  const plat::RenameCall plain = plat::SetRenameCall(RefusingRename);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.refused << (c.stopped ? ", stopped" : ""));
    for (const auto& [name, bytes] : Snapshot(dir_.path())) {
      if (name != input) std::filesystem::remove(name);
    }
    gRefusedName.clear();
    if (!c.stopped) {
      FakeLibs earlier;
      ASSERT_EQ(Run({input, output, "1"}, earlier), kest::kExitOk);
      ASSERT_EQ(Snapshot(dir_.path()).size(), 6u);
    }
    const auto before = Snapshot(dir_.path());
    const auto inodes = Inodes(dir_.path());
    plat::HANDLE own = plat::CreateEventA(nullptr, true, false, kest::kStopEventName);
    ASSERT_NE(own, nullptr);
    if (c.stopped) SetStopEventFromAnotherProcess();
    gRefusedName = dir_.sub(c.refused);
    FakeLibs libs;
    libs.payloadPerPass = {40};  // a .kest unlike the earlier one
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run({input, output, "1"}, libs), kest::kExitFileFailure);
    const std::string err = testing::internal::GetCapturedStderr();
    plat::CloseHandle(own);
    EXPECT_NE(err.find("Cannot move " + dir_.sub(c.refused) + " into place: Input/output error"), std::string::npos)
        << err;
    EXPECT_TRUE(Snapshot(dir_.path()) == before);
    EXPECT_TRUE(Inodes(dir_.path()) == inodes);
  }
  plat::SetRenameCall(plain);
}

TEST_F(DriverTest, EventThatCannotBeCreatedEndsTheRunBeforeTheBanner) {
  testfiles::WriteFile(dir_.sub("plain-file"), testfiles::Bytes{1});
  plat::EventSetStorageRoot(dir_.sub("plain-file/events"));
  FakeLibs libs;
  EXPECT_EQ(Run({"a.wav", "b.kest"}, libs), kest::kExitNoEvent);
  EXPECT_EQ(out_, "Cannot create event object\n");
}

TEST_F(DriverTest, CorrectionWithoutItsInputsFailsTheRun) {
  const std::string input = WriteInput("in.wav", 44100);
  {
    // Mode 2 without the side files of an earlier run.
    FakeLibs libs;
    EXPECT_EQ(Run({input, dir_.sub("out.kest"), "2"}, libs), kest::kExitFileFailure);
    EXPECT_EQ(libs.kernelPasses, 0);
  }
  {
    // The first pass's file (staged until the run ends) vanishes before it
    // can be measured.
    FakeLibs libs;
    const std::string output = dir_.sub("out.kest");
    libs.onSetParam = [this](int call) {
      if (call != 1) return;
      for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
        if (e.path().filename().string().rfind("out.kest.kest-tmp-", 0) == 0) std::filesystem::remove(e.path());
      }
    };
    EXPECT_EQ(Run({input, output}, libs), kest::kExitFileFailure);
    EXPECT_TRUE(libs.corrBitrates.empty());
    EXPECT_EQ(libs.kernelPasses, 1);
  }
}

TEST_F(DriverTest, BlockSizeOutsideTheCoderBufferFailsTheRun) {
  const std::string input = WriteInput("in.wav", 1024);
  for (int size : {int(kest::kCoderBufferBytes) + 1, 11, -5}) {
    SCOPED_TRACE(size);
    FakeLibs libs;
    libs.blockSizeOverride = size;
    EXPECT_EQ(Run({input, dir_.sub("out.kest"), "1"}, libs), kest::kExitCoderFailure);
  }
}

}  // namespace
}  // namespace blockcoder_test
