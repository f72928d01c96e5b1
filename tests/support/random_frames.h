// Random but valid HitFrame records for tests: band values, lines, side
// words and hit trees that follow the stream grammar, with the reuse cases
// the frame syntax has shortcuts for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decoder/bitstream/records.h"

namespace kest::test {

// Small deterministic generator (32-bit LCG with a xorshift output).
struct TestRng {
  uint32_t state;
  explicit TestRng(uint32_t seed) : state(seed ? seed : 1u) {}
  uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    uint32_t x = state;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    return x;
  }
  uint32_t Below(uint32_t n) { return n ? Next() % n : 0; }
  bool Chance(uint32_t percent) { return Below(100) < percent; }
  int32_t Range(int32_t lo, int32_t hi) {  // inclusive
    return lo + static_cast<int32_t>(Below(static_cast<uint32_t>(hi - lo) + 1u));
  }
};

struct RandomFrameOptions {
  int channels = 2;
  uint32_t bandReusePercent = 30;   // a channel keeps the previous frame's band values
  uint32_t bandCopyPercent = 25;    // channel 1 takes channel 0's values of the frame
  uint32_t absentLinesPercent = 20; // a channel has no non-zero line
  uint32_t sideKeepPercent = 40;    // both side words as in the previous frame
  uint32_t hitPartPercent = 35;     // each part is present
  uint32_t postHitPercent = 50;
  uint32_t lineDensityPercent = 30; // chance of a non-zero line
  uint32_t escapePercent = 3;       // chance of a non-zero value from the escape range
  int maxEscapeBits = 24;           // longest escape used for big values
};

// One part's streams: four column trees following the grammar. Bytes behind
// the used ones are 0.
void RandomHitPart(TestRng& rng, uint8_t flags[512], int8_t values[256]);

// A random non-zero value from the escape range with 2^j + v + 3 for j in
// 1..maxBits (boundaries favoured).
int32_t RandomEscapeValue(TestRng& rng, int maxBits);

HitFrame RandomHitFrame(TestRng& rng, const RandomFrameOptions& o, const HitFrame* previous);
std::vector<HitFrame> RandomHitFrames(TestRng& rng, size_t n, const RandomFrameOptions& o);

// Bytes of a part's streams that the grammar uses.
void HitPartUsage(const uint8_t flags[512], int* flagBytes, int* valueBytes);

// Compares what the coder carries for channels c < channels; why receives the
// first difference.
bool SameCodedFrame(const HitFrame& a, const HitFrame& b, int channels, std::string* why = nullptr);

}  // namespace kest::test
