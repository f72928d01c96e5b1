// Fixture of the driver tests: a scratch directory that also holds the
// registry and the named events, generated WAV inputs, and a run of the
// driver with a stand-in for the two libraries.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "encoder/fake_libs.h"
#include "encoder/kest_file.h"
#include "encoder/audio_files.h"
#include "encoder/driver.h"
#include "platform/event.h"
#include "platform/registry.h"
#include "support/scratch_dir.h"

namespace blockcoder_test {

class DriverTest : public testing::Test {
 protected:
  void SetUp() override {
    plat::RegSetStorageRoots(dir_.sub("persist"), dir_.sub("volatile"));
    plat::EventSetStorageRoot(dir_.sub("events"));
  }
  void TearDown() override {
    plat::RegSetStorageRoots("", "");
    plat::EventSetStorageRoot("");
  }

  // A WAV file of `frames` sample frames of noise.
  std::string WriteInput(const std::string& name, int frames, uint16_t bits = 16, uint16_t channels = 2) {
    testfiles::Bytes data;
    uint32_t x = 12345;
    const int bytes = (bits + 7) / 8;
    for (int i = 0; i < frames; ++i) {
      for (int ch = 0; ch < channels; ++ch) {
        x = x * 1664525u + 1013904223u;
        testfiles::Le(data, x >> 8, bytes);
      }
    }
    const std::string path = dir_.sub(name);
    testfiles::WriteFile(path, testfiles::SimpleWav(1, channels, 44100, bits, data));
    return path;
  }

  // Runs the driver on args (program name added); stdout is captured into out_.
  int Run(const std::vector<std::string>& args, kest::EncoderLibs& libs, const kest::DriverOptions& options = {}) {
    std::vector<std::string> all = {"blockcoder"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    const int rc = kest::RunBlockcoder(int(all.size()), argv.data(), libs, options);
    out_ = testing::internal::GetCapturedStdout();
    return rc;
  }

  ScratchDir dir_;
  std::string out_;
};

// Frames coded in a block by the stand-in kernel with `payload` bytes per frame.
inline std::vector<CodedFrame> FramesOf(const std::vector<uint8_t>& blockPayload, int payload) {
  std::vector<CodedFrame> frames;
  for (size_t at = 0; at + size_t(payload) <= blockPayload.size(); at += size_t(payload)) {
    CodedFrame f{};
    std::memcpy(&f.record, &blockPayload[at], 4);
    std::memcpy(&f.quantTag, &blockPayload[at + 4], 4);
    frames.push_back(f);
  }
  return frames;
}

// Sets the stop event from another process, which then exits; the event
// lives on in the handles of this process.
inline void SetStopEventFromAnotherProcess() {
  const pid_t pid = fork();
  if (pid == 0) {
    plat::HANDLE e = plat::OpenEventA(0, false, kest::kStopEventName);
    _exit(e && plat::SetEvent(e) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

inline int LineCount(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

inline std::vector<std::string> LogLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The files of a directory (not of its sub-directories, which hold the
// registry and the events) by name with their bytes.
inline std::map<std::string, std::vector<uint8_t>> Snapshot(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) files[e.path().string()] = ReadBytes(e.path().string());
  }
  return files;
}

// Checks every block of a file: its sign, its stored size and CRC, the table
// entries back to back from dataoffset, datasize the sum of the blocks.
// Returns the frames of all blocks in order.
inline std::vector<CodedFrame> CheckBlocks(const KestFile& k, int payload) {
  std::vector<CodedFrame> frames;
  uint64_t expectedOffset = k.header.dataoffset;
  uint64_t sum = 0;
  for (const KestBlock& b : k.blocks) {
    EXPECT_EQ(b.offset, expectedOffset);
    EXPECT_EQ(b.sign, kest::kBlockSign);
    EXPECT_EQ(b.storedSize, b.size - 12);
    EXPECT_EQ(b.storedCrc, b.payloadCrc);
    expectedOffset += b.size;
    sum += b.size;
    const std::vector<CodedFrame> f = FramesOf(b.payload, payload);
    frames.insert(frames.end(), f.begin(), f.end());
  }
  EXPECT_EQ(sum, k.header.datasize);
  EXPECT_EQ(k.fileSize, uint64_t(k.header.dataoffset) + k.header.datasize);
  return frames;
}

// A run whose first pass stopped at frame `stop` and that started no
// correction pass: the first pass's partial file is the output, with the
// counts planned for the whole input.
inline void ExpectOnlyAFirstPassStoppedAt(const FakeLibs& libs, const std::string& dir, int stop,
                                          uint32_t framecount) {
  EXPECT_EQ(libs.lastFlags, (std::vector<std::vector<int>>{{stop}}));
  EXPECT_TRUE(libs.corrBitrates.empty());
  EXPECT_EQ(LineCount(dir + "/in_brt.txt"), 0);
  const KestFile k = ReadKest(dir + "/out.kest");
  ASSERT_TRUE(k.ok);
  EXPECT_EQ(k.header.framecount, framecount);
  EXPECT_EQ(k.header.blockcount, (framecount + 429) / 430);
  const std::vector<CodedFrame> frames = CheckBlocks(k, 16);
  ASSERT_EQ(frames.size(), size_t(stop) + 1);
  for (int y = 0; y <= stop; ++y) EXPECT_EQ(frames[size_t(y)].record, uint32_t(y) + 4);
  // The env file holds the four primed and the coded records.
  EXPECT_EQ(std::filesystem::file_size(dir + "/in_env.bin"), (4u + uint32_t(stop) + 1) * 256u);
}

}  // namespace blockcoder_test
