// Damaged and arbitrary WAV, AIFF and AIFC files through the encoder's input
// readers, bounded so that it runs in every test pass (under the sanitizers
// in the sanitizer build). The libFuzzer target runs the same checks on
// inputs of its own choosing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "encoder/audio_files.h"
#include "fuzz_input.h"
#include "support/random_frames.h"

namespace kest::test {
namespace {

using testfiles::Bytes;

// Valid files of every container and sample layout the readers know.
std::vector<Bytes> Seeds() {
  using namespace testfiles;
  auto pcm = [](int frames, int channels, int bytes) {
    Bytes b;
    uint32_t x = 7;
    for (int i = 0; i < frames * channels * bytes; ++i) b.push_back(uint8_t((x = x * 1664525u + 1013904223u) >> 24));
    return b;
  };
  Bytes info;
  Id(info, "INFO");
  Append(info, RiffChunk("ISFT", {'k', 'e', 's'}));
  Append(info, RiffChunk("INAM", {'a', 'b'}));
  std::vector<Bytes> seeds = {
      SimpleWav(1, 2, 44100, 16, pcm(300, 2, 2)),
      SimpleWav(1, 2, 44100, 8, pcm(200, 2, 1)),
      SimpleWav(1, 2, 44100, 24, pcm(100, 2, 3)),
      SimpleWav(1, 2, 44100, 32, pcm(100, 2, 4)),
      SimpleWav(3, 2, 44100, 32, pcm(100, 2, 4)),
      SimpleWav(3, 2, 44100, 64, pcm(50, 2, 8)),
      SimpleWav(1, 1, 22050, 16, pcm(100, 1, 2)),
      SimpleWav(1, 6, 44100, 16, pcm(40, 6, 2)),
      RiffFile({RiffChunk("fmt ", ExtensibleFmtBody(2, 44100, 24, 1)), RiffChunk("data", pcm(80, 2, 3))}),
      RiffFile({RiffChunk("LIST", info), RiffChunk("fmt ", FmtBody(1, 2, 44100, 16)),
                RiffChunk("data", pcm(90, 2, 2)), RiffChunk("data", pcm(3, 2, 2))}),
      FormFile("AIFF", {AiffChunk("COMM", CommBody(2, 100, 16, 44100, false)), AiffChunk("SSND", SsndBody(pcm(100, 2, 2)))}),
      FormFile("AIFF", {AiffChunk("COMM", CommBody(2, 60, 24, 44100, false)), AiffChunk("NAME", {'x'}), Bytes{0},
                        AiffChunk("SSND", SsndBody(pcm(60, 2, 3), 12))}),
      FormFile("AIFF", {AiffChunk("COMM", CommBody(2, 100, 8, 48000, false)), AiffChunk("SSND", SsndBody(pcm(100, 2, 1)))}),
      FormFile("AIFC", {AiffChunk("COMM", CommBody(2, 100, 16, 44100, true)), AiffChunk("SSND", SsndBody(pcm(100, 2, 2), 4))}),
  };
  return seeds;
}

// Offsets of the size fields of a file's top-level chunks (and of the
// container's own), found by walking it as its sizes say.
std::vector<size_t> SizeFields(const Bytes& f) {
  std::vector<size_t> at = {4};
  const bool big = f.size() >= 4 && std::memcmp(f.data(), "FORM", 4) == 0;
  for (size_t pos = 12; pos + 8 <= f.size() && at.size() < 16;) {
    at.push_back(pos + 4);
    const uint32_t size = big ? uint32_t(f[pos + 4]) << 24 | f[pos + 5] << 16 | f[pos + 6] << 8 | f[pos + 7]
                              : uint32_t(f[pos + 4]) | f[pos + 5] << 8 | f[pos + 6] << 16 | uint32_t(f[pos + 7]) << 24;
    pos += 8 + size_t(size) + (size & 1);
  }
  return at;
}

Bytes Mutated(const Bytes& seed, TestRng& rng) {
  Bytes f = seed;
  for (uint32_t k = 0, n = 1 + rng.Below(3); k < n && !f.empty(); ++k) {
    switch (rng.Below(6)) {
      case 0:  // bytes of the headers changed
        for (uint32_t i = 0, m = 1 + rng.Below(6); i < m; ++i) {
          f[rng.Below(uint32_t(std::min<size_t>(f.size(), 128)))] = uint8_t(rng.Next());
        }
        break;
      case 1: {  // a size field set to a value around its limits
        const std::vector<size_t> fields = SizeFields(f);
        const size_t at = fields[rng.Below(uint32_t(fields.size()))];
        if (at + 4 > f.size()) break;
        const uint32_t specials[] = {0,          1,          7,           8,          16,
                                     0x7FFFFFFF, 0x80000000, 0xFFFFFFF8u, 0xFFFFFFFFu, uint32_t(f.size()),
                                     uint32_t(f.size() - at), uint32_t(f.size() - at - 5)};
        uint32_t v = specials[rng.Below(uint32_t(std::size(specials)))];
        if (rng.Chance(30)) v += uint32_t(rng.Range(-3, 3));
        const bool big = std::memcmp(f.data(), "FORM", 4) == 0;
        for (int i = 0; i < 4; ++i) f[at + size_t(i)] = uint8_t(v >> (big ? 24 - 8 * i : 8 * i));
        break;
      }
      case 2:  // cut short
        f.resize(rng.Below(uint32_t(f.size())));
        break;
      case 3: {  // a chunk appended or put in front of the others
        static const char* const ids[] = {"data", "fmt ", "LIST", "SSND", "COMM", "ID3 ", "junk"};
        Bytes chunk;
        testfiles::Id(chunk, ids[rng.Below(std::size(ids))]);
        const uint32_t body = rng.Below(40);
        const uint32_t claimed = rng.Chance(50) ? body : rng.Next();
        for (int i = 0; i < 4; ++i) chunk.push_back(uint8_t(claimed >> (8 * i)));
        for (uint32_t i = 0; i < body; ++i) chunk.push_back(uint8_t(rng.Next()));
        const size_t where = rng.Chance(50) || f.size() < 12 ? f.size() : 12;
        f.insert(f.begin() + long(where), chunk.begin(), chunk.end());
        break;
      }
      case 4: {  // a stretch repeated
        const size_t from = rng.Below(uint32_t(f.size()));
        const size_t len = std::min<size_t>(f.size() - from, 1 + rng.Below(64));
        const Bytes piece(f.begin() + long(from), f.begin() + long(from + len));
        f.insert(f.begin() + long(rng.Below(uint32_t(f.size()))), piece.begin(), piece.end());
        break;
      }
      default:  // noise behind the container's magic
        for (size_t i = 4; i < f.size(); ++i) {
          if (rng.Chance(10)) f[i] = uint8_t(rng.Next());
        }
        break;
    }
  }
  return f;
}

TEST(InputReaderFuzz, SeedsReadWhole) {
  MemoryFile file;
  testing::internal::CaptureStdout();
  for (const Bytes& seed : Seeds()) EXPECT_GT(ReadArbitraryAudio(file, seed.data(), seed.size(), 1 << 16), 2u);
  testing::internal::GetCapturedStdout();
}

TEST(InputReaderFuzz, MutatedFiles) {
  const std::vector<Bytes> seeds = Seeds();
  MemoryFile file;
  TestRng rng(2024);
  uint64_t frames = 0;
  int opened = 0;
  testing::internal::CaptureStdout();
  for (int round = 0; round < 4000; ++round) {
    const Bytes f = Mutated(seeds[rng.Below(uint32_t(seeds.size()))], rng);
    const uint32_t got = ReadArbitraryAudio(file, f.data(), f.size(), 1 << 16);
    frames += got;
    opened += got > 0;
  }
  testing::internal::GetCapturedStdout();
  // The mutations leave many files readable, so the sample paths are
  // reached, not only the header walks.
  EXPECT_GT(opened, 1000);
  RecordProperty("frames", std::to_string(frames));
}

TEST(InputReaderFuzz, ArbitraryBytesBehindTheMagic) {
  MemoryFile file;
  TestRng rng(77);
  testing::internal::CaptureStdout();
  for (int round = 0; round < 2000; ++round) {
    Bytes f(rng.Below(200));
    for (auto& b : f) b = uint8_t(rng.Chance(30) ? 0 : rng.Next());
    static const char* const magic[] = {"RIFF", "FORM"};
    if (f.size() >= 4) std::memcpy(f.data(), magic[rng.Below(2)], 4);
    if (f.size() >= 12 && rng.Chance(70)) {
      static const char* const types[] = {"WAVE", "AIFF", "AIFC"};
      std::memcpy(f.data() + 8, types[rng.Below(3)], 4);
    }
    ReadArbitraryAudio(file, f.data(), f.size(), 1 << 16);
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace kest::test
