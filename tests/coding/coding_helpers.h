// Helpers of the block-coding tests: a tracing encoder and block decoding.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/ari_storage.h"
#include "decoder/byte_source.h"
#include "decoder/frame_syntax.h"
#include "decoder/range_coder.h"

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

inline uint32_t ZlibCrc(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(0L, p, static_cast<uInt>(n)));
}

inline uint32_t ModelHash(const CoderModelState& m) {
  return ZlibCrc(reinterpret_cast<const uint8_t*>(&m), sizeof m);
}

}  // namespace kest::test
