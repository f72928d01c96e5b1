// The byte sources: every mix of single bytes taken through the window,
// reads of any length and seeks from every origin gives the bytes and
// positions of a plain array read front to back.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "decoder/bitstream/byte_source.h"
#include "support/random_frames.h"
#include "support/scratch_dir.h"

namespace kest::test {
namespace {

// The model: an array and a position.
struct Plain {
  const std::vector<uint8_t>& data;
  int64_t pos = 0;
  bool Take(uint8_t* b) {
    if (pos >= static_cast<int64_t>(data.size())) return false;
    *b = data[static_cast<size_t>(pos++)];
    return true;
  }
  size_t Read(uint8_t* d, size_t n) {
    size_t k = 0;
    while (k < n && Take(d + k)) ++k;
    return k;
  }
};

void Exercise(ByteSource& src, const std::vector<uint8_t>& data, uint32_t seed, bool seeksPastEnd) {
  TestRng rng(seed);
  Plain model{data};
  const int64_t size = static_cast<int64_t>(data.size());
  for (int step = 0; step < 1500; ++step) {
    const uint32_t op = rng.Below(100);
    if (op < 70) {  // a run of single bytes, as the coder takes them
      const int run = rng.Range(1, 700);
      for (int i = 0; i < run; ++i) {
        uint8_t a = 0x5A, b = 0x5A;
        const bool got = src.TakeByte(&a);
        ASSERT_EQ(got, model.Take(&b)) << step;
        if (got) {
          ASSERT_EQ(a, b) << step;
        }
      }
    } else if (op < 85) {  // a read of any length, up to several windows
      const size_t n = rng.Chance(20) ? rng.Below(20000) : rng.Below(40);
      std::vector<uint8_t> a(n, 0x5A), b(n, 0x5A);
      ASSERT_EQ(src.Read(a.data(), n), model.Read(b.data(), n)) << step;
      ASSERT_EQ(a, b) << step;
    } else {  // a seek from one of the origins
      const auto origin = static_cast<ByteSource::Origin>(rng.Below(3));
      const int64_t base = origin == ByteSource::Origin::kStart ? 0
                           : origin == ByteSource::Origin::kCurrent ? model.pos : size;
      const int64_t target = rng.Range(0, static_cast<int32_t>(size));
      ASSERT_TRUE(src.Seek(target - base, origin)) << step;
      model.pos = target;
    }
    ASSERT_EQ(src.Tell(), model.pos) << step;
  }
  // Refused seeks leave the position alone.
  EXPECT_FALSE(src.Seek(-1, ByteSource::Origin::kStart));
  if (!seeksPastEnd) {
    EXPECT_FALSE(src.Seek(1, ByteSource::Origin::kEnd));
  }
  EXPECT_EQ(src.Tell(), model.pos);
}

TEST(ByteSource, FileAndMemoryReadLikeAPlainArray) {
  ScratchDir dir;
  for (size_t size : {0u, 1u, 4095u, 4096u, 4097u, 30000u}) {
    std::vector<uint8_t> data(size);
    TestRng rng(static_cast<uint32_t>(size) + 1);
    for (auto& b : data) b = static_cast<uint8_t>(rng.Next());
    const std::string path = dir.sub("data" + std::to_string(size));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (size > 0) {
      ASSERT_EQ(std::fwrite(data.data(), 1, size, f), size);
    }
    ASSERT_EQ(std::fclose(f), 0);

    FileByteSource file;
    ASSERT_TRUE(file.Open(path));
    MemoryByteSource memory(data.data(), data.size());
    for (ByteSource* src : {static_cast<ByteSource*>(&file), static_cast<ByteSource*>(&memory)}) {
      const bool seeksPastEnd = src == &file;
      Exercise(*src, data, static_cast<uint32_t>(size) * 3 + 1, seeksPastEnd);
      // A clone starts at the beginning and moves on its own: the original
      // stays where it was, through reads and seeks of the clone.
      const int64_t at = src->Tell();
      std::unique_ptr<ByteSource> clone = src->Clone();
      ASSERT_NE(clone, nullptr);
      EXPECT_EQ(clone->Tell(), 0);
      Exercise(*clone, data, static_cast<uint32_t>(size) * 5 + 2, seeksPastEnd);
      EXPECT_EQ(src->Tell(), at);
      ASSERT_TRUE(src->Seek(0, ByteSource::Origin::kStart));
      Exercise(*src, data, static_cast<uint32_t>(size) * 7 + 3, seeksPastEnd);
    }
  }
}

}  // namespace
}  // namespace kest::test
