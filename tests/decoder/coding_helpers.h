// Helpers of the block-coding tests: a tracing encoder and block decoding.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decoder/bitstream/ari_storage.h"
#include "decoder/bitstream/byte_source.h"
#include "decoder/bitstream/frame_syntax.h"
#include "decoder/bitstream/range_coder.h"
#include "support/random_frames.h"

namespace kest::test {

// One coded decision (n = 0) or uniform value (n bits).
struct Op {
  int n;
  uint32_t v;
  bool operator==(const Op&) const = default;
};
inline Op D(int bit) { return Op{0, static_cast<uint32_t>(bit)}; }
inline Op U(uint32_t v, int n) { return Op{n, v}; }

// An encoder that also records every decision and uniform value it codes.
struct TracingEncoder {
  static constexpr bool kEncoding = true;
  AriLossyStorage& s;
  std::vector<Op> ops;
  int Decide(uint32_t p, int bit) {
    bit = bit ? 1 : 0;
    EncodeBit(s, bit, p);
    ops.push_back(D(bit));
    return bit;
  }
  uint32_t Uniform(uint32_t v, int n) {
    EncodeDirect(s, v, n);
    ops.push_back(U(v, n));
    return v;
  }
};

inline std::unique_ptr<AriLossyStorage> NewStorage() { return std::make_unique<AriLossyStorage>(); }

// One step of a random run of the coder.
struct Step {
  int n;          // 0: decision, else uniform bits
  uint32_t p;     // probability of a 0 (decisions)
  uint32_t v;     // bit or value
  bool split;     // a register coder takes it with Split (a branch) and Normalise
  bool handOver;  // a register coder hands it to the storage's coder
};
enum class StepStyle {
  kAny,         // any probability, any bit
  kConfident,   // confident models, mostly right
  kLikelyOnes,  // long runs of the likely 1: low climbs, bytes stay undecided
  kClimbing,    // runs of the unlikely 1: the value climbs to the top of the interval, 0xFF
                // bytes are held back, and a carry settles them
};
inline std::vector<Step> RandomSteps(TestRng& rng, size_t count, StepStyle style) {
  std::vector<Step> steps;
  for (size_t i = 0; i < count; ++i) {
    Step st{};
    if (rng.Chance(10)) {
      st.n = rng.Range(1, 24);
      st.v = rng.Next() & ((1u << st.n) - 1u);
    } else {
      switch (style) {
        case StepStyle::kAny:
          st.p = 1 + rng.Below(32767);
          st.v = rng.Below(2);
          break;
        case StepStyle::kConfident:
          st.p = rng.Chance(50) ? 32767 - rng.Below(64) : 1 + rng.Below(64);
          st.v = (st.p > 16384) == rng.Chance(3);
          break;
        case StepStyle::kLikelyOnes:
          st.p = 1 + rng.Below(8);
          st.v = 1;
          break;
        case StepStyle::kClimbing:
          st.p = 32767 - rng.Below(64);
          st.v = rng.Chance(97) ? 1 : 0;
          break;
      }
    }
    st.split = rng.Chance(50);
    st.handOver = rng.Chance(2);
    steps.push_back(st);
  }
  return steps;
}

// Two encoding storages hold the same coder state: registers, held-back
// bytes, byte counts, CRC and overflow flag.
inline void ExpectSameEncoderState(const AriLossyStorage& want, const AriLossyStorage& got, const std::string& what) {
  EXPECT_EQ(got.low, want.low) << what;
  EXPECT_EQ(got.range, want.range) << what;
  EXPECT_EQ(got.carry, want.carry) << what;
  EXPECT_EQ(got.cache, want.cache) << what;
  EXPECT_EQ(got.pending, want.pending) << what;
  EXPECT_EQ(got.writePos, want.writePos) << what;
  EXPECT_EQ(got.hdr.size, want.hdr.size) << what;
  EXPECT_EQ(got.hdr.runningCrc, want.hdr.runningCrc) << what;
  EXPECT_EQ(got.overflow, want.overflow) << what;
}

inline uint32_t ZlibCrc(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(0L, p, static_cast<uInt>(n)));
}

inline uint32_t ModelHash(const CoderModelState& m) {
  return ZlibCrc(reinterpret_cast<const uint8_t*>(&m), sizeof m);
}

}  // namespace kest::test
