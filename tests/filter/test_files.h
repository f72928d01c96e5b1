// Coded test streams for the filter tests: random frames written as .kest
// bytes, and the same stream cut to start at a block.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/bitstream/records.h"
#include "support/kest_writer.h"
#include "support/random_frames.h"

namespace kestfilter::test {

inline std::vector<HitFrame> RandomFrames(size_t n, uint32_t seed) {
  kest::test::TestRng rng(seed);
  kest::test::RandomFrameOptions o;
  o.maxEscapeBits = 12;
  return kest::test::RandomHitFrames(rng, n, o);
}

inline kest::test::KestWriteOptions BlocksOf(uint32_t frames) {
  kest::test::KestWriteOptions o;
  o.blockFrames = frames;
  return o;
}

// The stream of `frames` from block `block` on: every block is coded from a
// fresh coder state, so its bytes are those of the same block in the whole
// stream.
inline std::vector<uint8_t> CutAtBlock(const std::vector<HitFrame>& frames, uint32_t blockFrames, uint32_t block) {
  const std::vector<HitFrame> rest(frames.begin() + static_cast<long>(blockFrames) * block, frames.end());
  return kest::test::WriteKest(rest, BlocksOf(blockFrames));
}

}  // namespace kestfilter::test
