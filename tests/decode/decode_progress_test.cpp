// The progress value is written only when it changes: the writes are the
// per-frame values with the repeats left out, for frame counts of every
// size (a value per frame, several frames per value, a change at almost
// every frame).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decode_progress.h"

namespace {

TEST(DecodeProgress, WritesEachValueOnceWhenItChanges) {
  for (uint32_t frames : {1u, 2u, 3u, 7u, 11u, 430u, 999u, 1000u, 1001u, 1999u, 4321u, 12899u, 100003u, 2000000u}) {
    SCOPED_TRACE(frames);
    std::vector<uint32_t> written;
    DecodeProgress progress(frames, [&](uint32_t v) { written.push_back(v); });
    // A few frames past the header's count: a damaged last block may run on.
    for (uint64_t f = 0; f < uint64_t{frames} + 3; ++f) progress.Frame(f);

    // What a write before every frame leaves a reader to see.
    std::vector<uint32_t> seen;
    for (uint64_t f = 0; f < frames; ++f) {
      const auto v = static_cast<uint32_t>(1000.0 * static_cast<double>(f) / frames);
      if (seen.empty() || seen.back() != v) seen.push_back(v);
    }
    EXPECT_EQ(written, seen);
    EXPECT_EQ(written.back(), (uint64_t{frames} - 1) * 1000 / frames);
  }
}

TEST(DecodeProgress, NoFramesWriteNothing) {
  int writes = 0;
  DecodeProgress progress(0, [&](uint32_t) { ++writes; });
  for (uint64_t f = 0; f < 5; ++f) progress.Frame(f);
  EXPECT_EQ(writes, 0);
}

}  // namespace
