// The binary range coder in both directions over AriLossyStorage. Both share
// the bound computation, the model adaptation (models.h) and the CRC step;
// the decoder is the exact mirror of the encoder.
//
// The frame syntax and the hit-data models are written once, as templates on
// a coder type with this interface:
//   static constexpr bool kEncoding;
//   AriLossyStorage& s;
//   int Decide(uint32_t p, int bit);       // decodes a decision, or encodes bit
//   uint32_t Uniform(uint32_t v, int n);   // decodes an n-bit value, or encodes v
// Both return what the decoder reads.
#pragma once

#include <cstdint>

#include "decoder/bitstream/ari_storage.h"
#include "decoder/bitstream/byte_source.h"
#include "decoder/bitstream/crc32.h"

namespace kest {

inline constexpr uint32_t kTopValue = 1u << 24;

inline uint32_t DecisionBound(uint32_t range, uint32_t p) { return (range >> 15) * p; }

// ---- decoding ----

// Takes the next byte of the block: from the source while the count is below
// the limit (0xFF when the source cannot deliver it), 0xFF afterwards. Every
// byte counted after the 12 header bytes enters the running CRC.
inline uint32_t TakeByte(AriLossyStorage& s) {
  if (s.byteCount >= s.byteLimit) return 0xFFu;
  ++s.byteCount;
  uint8_t b = 0xFF;
  if (s.source == nullptr || !s.source->TakeByte(&b)) b = 0xFF;
  if (s.byteCount > 12) s.hdr.runningCrc = CrcStep(s.tables->crc, s.hdr.runningCrc, b);
  return b;
}

inline void NormaliseDecoder(AriLossyStorage& s) {
  while (s.range < kTopValue) {
    s.range <<= 8;
    s.code = (s.code << 8) + TakeByte(s);
  }
}

inline int DecodeDecision(AriLossyStorage& s, uint32_t p) {
  const uint32_t bound = DecisionBound(s.range, p);
  int bit;
  if (s.code >= bound) {
    bit = 1;
    s.code -= bound;
    s.range -= bound;
  } else {
    bit = 0;
    s.range = bound;
  }
  NormaliseDecoder(s);
  return bit;
}

// Uniform n-bit value (n <= 24). A step of 0 or a value of 2^n or more can
// only come from damaged data: the block is marked damaged and the value is
// clamped to n bits.
inline uint32_t DecodeUniform(AriLossyStorage& s, int n) {
  const uint32_t step = s.range >> n;
  if (step == 0) {
    s.damaged = 1;
    return 0;
  }
  uint32_t v = s.code / step;
  s.code -= v * step;
  s.range = step;
  NormaliseDecoder(s);
  const uint32_t maxV = (1u << n) - 1u;
  if (v > maxV) {
    s.damaged = 1;
    v = maxV;
  }
  return v;
}

// ---- encoding ----

// Appends one payload byte: stored while it fits the buffer, always counted
// and covered by the running CRC.
inline void OutputByte(AriLossyStorage& s, uint32_t value) {
  const uint8_t b = static_cast<uint8_t>(value);
  if (s.writePos < s.byteLimit && s.out != nullptr) {
    s.out[s.writePos] = b;
  } else {
    s.overflow = 1;
  }
  ++s.writePos;
  ++s.hdr.size;
  s.hdr.runningCrc = CrcStep(s.tables->crc, s.hdr.runningCrc, b);
}

// One byte position: settles the held-back byte and the 0xFF run behind it
// unless low could still carry into them.
inline void ShiftLow(AriLossyStorage& s) {
  if (s.low < 0xFF000000u || s.carry != 0) {
    OutputByte(s, s.cache + s.carry);
    const uint32_t fill = (s.carry - 1u) & 0xFFu;
    for (; s.pending != 0; --s.pending) OutputByte(s, fill);
    s.carry = 0;
    s.cache = s.low >> 24;
  } else {
    ++s.pending;
  }
  s.low <<= 8;
}

inline void NormaliseEncoder(AriLossyStorage& s) {
  while (s.range < kTopValue) {
    s.range <<= 8;
    ShiftLow(s);
  }
}

inline void AddToLow(AriLossyStorage& s, uint32_t add) {
  const uint32_t before = s.low;
  s.low = before + add;
  if (s.low < before) s.carry = 1;
}

inline void EncodeBit(AriLossyStorage& s, int bit, uint32_t p) {
  const uint32_t bound = DecisionBound(s.range, p);
  if (bit) {
    AddToLow(s, bound);
    s.range -= bound;
  } else {
    s.range = bound;
  }
  NormaliseEncoder(s);
}

// Uniform n-bit value v < 2^n (n <= 24).
inline void EncodeDirect(AriLossyStorage& s, uint32_t v, int n) {
  const uint32_t r = s.range >> n;
  AddToLow(s, v * r);
  s.range = r;
  NormaliseEncoder(s);
}

// Codes the end-of-block decision and terminates the block so that any
// continuation of the written bytes with 0xFF decodes the same decisions.
// Trailing 0xFF bytes are left out. Returns writePos: the block's size in the
// buffer, the 12 header bytes included.
uint32_t FlushBlock(AriLossyStorage& s);

// Bytes written since the previous call or the block start.
uint32_t GetSize(AriLossyStorage& s);
// Bytes written while the last coded frame's hit part was coded.
inline uint32_t GetHitSize(const AriLossyStorage& s) { return s.hitBytes; }
// The four-word block descriptor: word 1 the payload bytes written, word 3
// their CRC-32.
inline uint32_t* GetBlkHdr(AriLossyStorage& s) { return &s.hdr.sign; }

// ---- the two coder types ----

struct RangeDecoder {
  static constexpr bool kEncoding = false;
  AriLossyStorage& s;
  int Decide(uint32_t p, int /*bit*/) { return DecodeDecision(s, p); }
  uint32_t Uniform(uint32_t /*v*/, int n) { return DecodeUniform(s, n); }
};

struct RangeEncoder {
  static constexpr bool kEncoding = true;
  AriLossyStorage& s;
  int Decide(uint32_t p, int bit) {
    bit = bit ? 1 : 0;
    EncodeBit(s, bit, p);
    return bit;
  }
  uint32_t Uniform(uint32_t v, int n) {
    EncodeDirect(s, v, n);
    return v;
  }
};

// A decision with a BitModel, adapted afterwards with rate table `table` and
// margin K.
template <class Coder>
inline int DecideModel(Coder& k, BitModel& m, int table, uint32_t K, int bit) {
  const int b = k.Decide(m.p, bit);
  AdaptBitModel(m, k.s.tables->t[table], TTableCountLimit(table), b, K);
  return b;
}

// A decision with a fixed-rate probability.
template <class Coder>
inline int DecideFixed(Coder& k, uint16_t& p, int32_t rate, int32_t margin, int bit) {
  const int b = k.Decide(ClampP(p), bit);
  p = AdaptFixed(p, b, rate, margin);
  return b;
}

// The same two with a set's rule.
template <class Coder>
inline int DecideModel(Coder& k, BitModel& m, const BitModelRule& rule, int bit) {
  return DecideModel(k, m, rule.table, rule.K, bit);
}
template <class Coder>
inline int DecideFixed(Coder& k, uint16_t& p, const FixedRule& rule, int bit) {
  return DecideFixed(k, p, rule.rate, rule.margin, bit);
}

}  // namespace kest
