// Random and mutated blocks and containers through the decoder, bounded so
// that it runs in every test pass.
#include <gtest/gtest.h>

#include <vector>

#include "fuzz_decode.h"
#include "support/kest_writer.h"
#include "support/random_frames.h"

namespace kest::test {
namespace {

// A file of `frames` random frames in blocks of `blockFrames`.
std::vector<uint8_t> WrittenFile(TestRng& rng, size_t frames, uint32_t blockFrames, const RandomFrameOptions& o,
                                 bool id3) {
  KestWriteOptions w;
  w.blockFrames = blockFrames;
  w.id3 = id3;
  return WriteKest(RandomHitFrames(rng, frames, o), w);
}

TEST(DecoderFuzz, RandomBlocks) {
  TestRng rng(31337);
  auto s = std::make_unique<AriLossyStorage>();
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> block(rng.Below(3000));
    for (auto& b : block) b = static_cast<uint8_t>(rng.Next());
    // Skewed contents reach other paths than uniform noise.
    if (rng.Chance(30))
      for (auto& b : block) b = rng.Chance(90) ? 0xFF : b;
    if (rng.Chance(30))
      for (auto& b : block) b = rng.Chance(90) ? 0x00 : b;
    const uint32_t limit = rng.Chance(20) ? rng.Next() : static_cast<uint32_t>(block.size());
    DecodeArbitraryBlock(*s, block.data(), block.size(), limit, rng.Chance(25) ? 1 : 2, 4);
  }
}

// Valid blocks, then damaged: the decoder stays within its bounds whatever
// it meets, notices most of the damage inside a block (not all: a change
// can leave another valid stream), and never reads past a block's end, so
// bytes appended to it change nothing.
TEST(DecoderFuzz, MutatedValidBlocks) {
  TestRng rng(4242);
  auto s = std::make_unique<AriLossyStorage>();
  enum Kind { kFlipped, kTruncated, kExtended, kRun };
  struct {
    const char* name;
    int made, found;  // blocks damaged so, and of them found damaged
  } kinds[] = {{"flipped bytes", 0, 0}, {"truncated", 0, 0}, {"noise after the end", 0, 0}, {"a run of 0x00 or 0xFF", 0, 0}};
  for (int round = 0; round < 300; ++round) {
    RandomFrameOptions o;
    o.channels = rng.Chance(25) ? 1 : 2;
    o.escapePercent = rng.Below(20);
    o.lineDensityPercent = rng.Below(40);
    const auto frames = RandomHitFrames(rng, 1 + rng.Below(4), o);
    const int count = static_cast<int>(frames.size());
    const std::vector<uint8_t> good = EncodeBlock(frames.data(), frames.size(), o.channels);
    // Unchanged, it decodes to its frame count.
    EXPECT_EQ(DecodeArbitraryBlock(*s, good.data(), good.size(), static_cast<uint32_t>(good.size()), o.channels,
                                   count + 1),
              count);
    EXPECT_EQ(s->damaged, 0);
    for (int m = 0; m < 5; ++m) {
      std::vector<uint8_t> bad = good;
      const Kind kind = static_cast<Kind>(rng.Below(4));
      switch (kind) {
        case kFlipped:
          for (uint32_t i = 0, n = 1 + rng.Below(8); i < n; ++i) bad[12 + rng.Below(bad.size() - 12)] ^= 1 + rng.Below(255);
          break;
        case kTruncated:
          bad.resize(12 + rng.Below(bad.size() - 12));
          break;
        case kExtended:
          for (uint32_t i = 0, n = rng.Below(200); i < n; ++i) bad.push_back(static_cast<uint8_t>(rng.Next()));
          break;
        case kRun:
          for (size_t i = 12 + rng.Below(bad.size() - 12), e = std::min(bad.size(), i + rng.Below(64)); i < e; ++i)
            bad[i] = rng.Chance(50) ? 0 : 0xFF;
          break;
      }
      const int decoded =
          DecodeArbitraryBlock(*s, bad.data(), bad.size(), static_cast<uint32_t>(bad.size()), o.channels, count + 2);
      ++kinds[kind].made;
      kinds[kind].found += s->damaged;
      if (kind == kExtended) {
        EXPECT_EQ(decoded, count);
        EXPECT_EQ(s->damaged, 0);
      }
    }
  }
  int found = 0;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    ASSERT_GT(k.made, 0);
    if (&k == &kinds[kExtended]) continue;  // checked block by block above
    EXPECT_GT(2 * k.found, k.made) << k.found << " of " << k.made << " found damaged";
    found += k.found;
  }
  RecordProperty("damaged", found);
}

TEST(DecoderFuzz, MutatedContainers) {
  TestRng rng(99);
  RandomFrameOptions o;
  o.lineDensityPercent = 5;
  const std::vector<uint8_t> plain = WrittenFile(rng, 4, 2, o, false);
  TestRng again(99);
  const std::vector<uint8_t> tagged = WrittenFile(again, 4, 2, o, true);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> f = rng.Chance(50) ? plain : tagged;
    // Mutations aimed at the tag header, the header and the table.
    const size_t span = std::min<size_t>(f.size(), 200);
    for (uint32_t i = 0, n = 1 + rng.Below(6); i < n; ++i) f[rng.Below(static_cast<uint32_t>(span))] = static_cast<uint8_t>(rng.Next());
    if (rng.Chance(20)) f.resize(rng.Below(static_cast<uint32_t>(f.size())));
    ReadArbitraryContainer(f.data(), f.size());
  }
}

// Whole files through the block walker and the signal path: written files
// with mutated headers, tables and blocks, and arbitrary bytes in a
// well-formed container.
TEST(DecoderFuzz, WalkedFiles) {
  TestRng rng(7);
  RandomFrameOptions o;
  o.maxEscapeBits = 12;
  const std::vector<uint8_t> good = WrittenFile(rng, 9, 3, o, false);
  EXPECT_EQ(WalkArbitraryFile(good.data(), good.size(), 100), 9u);
  uint64_t walked = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<uint8_t> f = good;
    for (uint32_t i = 0, n = 1 + rng.Below(6); i < n; ++i) {
      // Half aimed at the header and table, half anywhere.
      const size_t span = rng.Chance(50) ? std::min<size_t>(f.size(), 48 + 12) : f.size();
      f[rng.Below(static_cast<uint32_t>(span))] = static_cast<uint8_t>(rng.Next());
    }
    if (rng.Chance(20)) f.resize(rng.Below(static_cast<uint32_t>(f.size())));
    walked += WalkArbitraryFile(f.data(), f.size(), 12);
  }
  for (int round = 0; round < 60; ++round) {
    std::vector<uint8_t> block(rng.Below(2000));
    for (auto& b : block) b = static_cast<uint8_t>(rng.Chance(50) ? rng.Next() : 0xFF);
    const std::vector<uint8_t> f = WrapBlocks(block.data(), block.size(), static_cast<uint8_t>(rng.Next()));
    walked += WalkArbitraryFile(f.data(), f.size(), 12);
  }
  EXPECT_GT(walked, 500u);
}

}  // namespace
}  // namespace kest::test
