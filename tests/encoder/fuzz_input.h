// Reading arbitrary bytes as the encoder's input, shared by the bounded fuzz
// test and the libFuzzer target: whatever the bytes, the WAV and AIFF/AIFC
// readers must stay inside the file and their buffers, hand out exactly the
// frames they announced (zeros past them), samples within [-1, 1] whose
// float and integer forms agree, and the same samples and checksum however
// the reads are split.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "encoder/wave_file.h"
#include "support/fuzz_check.h"

namespace kest::test {

// A file in memory that the readers open by name like any regular file: a
// memfd, reached through /proc/self/fd.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("kest-input", MFD_CLOEXEC)) {
    KEST_FUZZ_CHECK(fd_ >= 0);
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Makes the file hold exactly the n bytes.
  void Fill(const uint8_t* data, size_t n) {
    KEST_FUZZ_CHECK(ftruncate(fd_, 0) == 0);
    for (size_t done = 0; done < n;) {
      const ssize_t put = pwrite(fd_, data + done, n - done, off_t(done));
      KEST_FUZZ_CHECK(put > 0);
      done += size_t(put);
    }
  }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Reads up to maxFrames frames of the input (Sample float or int32_t), in
// requests of the sizes in `split` taken in turn. Checks each request and
// returns the samples read, channel 0 then 1 per frame.
template <typename Sample>
std::vector<Sample> ReadAllFrames(WaveFile& w, uint32_t maxFrames, const std::vector<int>& split) {
  std::vector<Sample> out;
  const uint32_t frames = std::min(w.totalFrames(), maxFrames);
  std::vector<Sample> left, right;
  size_t turn = 0;
  while (w.framesDone() < frames) {
    const uint32_t before = w.framesDone();
    const int n = std::min<int>(split[turn++ % split.size()], int(frames - before));
    // A request that reaches the end of the data asks for more.
    const int request = before + uint32_t(n) == w.totalFrames() ? n + 3 : n;
    left.assign(size_t(request), Sample(1));
    right.assign(size_t(request), Sample(1));
    int got;
    if constexpr (std::is_same_v<Sample, float>) {
      got = w.ReadFloat(left.data(), right.data(), request);
    } else {
      got = w.ReadInt(left.data(), right.data(), request);
    }
    // What is left of the data, at most the request; zeros after it.
    KEST_FUZZ_CHECK(got == n);
    KEST_FUZZ_CHECK(w.framesDone() == before + uint32_t(got));
    for (int i = got; i < request; ++i) {
      KEST_FUZZ_CHECK(left[size_t(i)] == Sample(0) && right[size_t(i)] == Sample(0));
    }
    for (int i = 0; i < got; ++i) {
      if constexpr (std::is_same_v<Sample, float>) {
        KEST_FUZZ_CHECK(left[size_t(i)] >= -1.0f && left[size_t(i)] <= 1.0f);
        KEST_FUZZ_CHECK(right[size_t(i)] >= -1.0f && right[size_t(i)] <= 1.0f);
        if (w.channels() < 2) KEST_FUZZ_CHECK(right[size_t(i)] == 0.0f);
      }
      out.push_back(left[size_t(i)]);
      out.push_back(right[size_t(i)]);
    }
    if (got == 0) break;
  }
  return out;
}

// Opens n arbitrary bytes as an input and reads up to maxFrames frames of it,
// twice (floats, then integers after a rewind, in other request sizes).
// Returns the frames read.
inline uint32_t ReadArbitraryAudio(MemoryFile& file, const uint8_t* data, size_t n, uint32_t maxFrames) {
  file.Fill(data, n);
  WaveFile w;
  const int opened = w.Open(file.path().c_str());
  KEST_FUZZ_CHECK(w.notRegular() == nullptr && w.openError() == 0);
  KEST_FUZZ_CHECK(uint64_t(w.fileLength()) == std::min<uint64_t>(n, 0xFFFFFFFFu));
  if (opened == 0) {
    KEST_FUZZ_CHECK(!w.reading());
    KEST_FUZZ_CHECK(w.ReadFloat(nullptr, nullptr, 4) == 0);
    return 0;
  }
  KEST_FUZZ_CHECK(w.reading());
  KEST_FUZZ_CHECK(w.channels() > 0 && w.bitsPerSample() > 0 && w.bitsPerSample() <= 64);
  // The data lies within the file, and the frames within the data.
  const uint64_t frameBytes = uint64_t(w.channels()) * ((w.bitsPerSample() + 7u) / 8u);
  if (w.dataSize() > 0) KEST_FUZZ_CHECK(uint64_t(w.dataStart()) + w.dataSize() <= w.fileLength());
  KEST_FUZZ_CHECK(uint64_t(w.totalFrames()) * frameBytes <= w.dataSize());
  KEST_FUZZ_CHECK(w.framesDone() == 0);

  const std::vector<float> asFloat = ReadAllFrames<float>(w, maxFrames, {1, 4093, 7, 8192});
  const uint32_t read = w.framesDone();
  const uint32_t crc = w.sampleCrc();
  if (read == w.totalFrames()) {
    // Past the end: nothing more, and zeros.
    float l[2] = {1.0f, 1.0f}, r[2] = {1.0f, 1.0f};
    KEST_FUZZ_CHECK(w.ReadFloat(l, r, 2) == 0 && l[0] == 0.0f && r[1] == 0.0f);
  }
  w.Rewind();
  KEST_FUZZ_CHECK(w.framesDone() == 0 && w.sampleCrc() == 0);
  const std::vector<int32_t> asInt = ReadAllFrames<int32_t>(w, maxFrames, {3000, 1, 65537});
  KEST_FUZZ_CHECK(w.framesDone() == read);
  KEST_FUZZ_CHECK(asInt.size() == asFloat.size());
  for (size_t i = 0; i < asInt.size(); ++i) {
    KEST_FUZZ_CHECK(std::fabs(double(asFloat[i]) - double(asInt[i]) * 0x1p-31) <= 0x1p-23);
  }
  // The checksum of the samples read does not depend on how the reads were
  // split.
  KEST_FUZZ_CHECK(w.sampleCrc() == crc);
  return read;
}

}  // namespace kest::test
