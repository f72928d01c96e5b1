// The range coder in both directions with its registers in locals, for
// loops that code many decisions in a row (the fast line coders). Both
// behave exactly as the coder on AriLossyStorage (range_coder.h) and leave
// the storage as it would: registers, byte counts, running CRC, source
// position, output bytes.
//
// Bytes move through a window: the decoder takes payload bytes from the
// source's window up to the block's byte limit, the encoder writes them to
// the output buffer up to its capacity, each with one compare. The byte
// count and the CRC of the bytes in a window are brought up to date when the
// window is left (Sync, or a new window). Whatever needs more (the end of
// the source's window or of the block, a held-back run of 0xFF bytes, a full
// buffer) goes through the storage's own coder out of line.
//
// Open with the storage's state, code, Sync before anything else uses the
// storage, and Reload after it did.
#pragma once

#include <cstdint>

#include "decoder/bitstream/ari_storage.h"
#include "decoder/bitstream/range_coder.h"

namespace kest {

// A window: the next byte and the end.
struct ByteWindow {
  const uint8_t* next;
  const uint8_t* stop;
};
struct OutWindow {
  uint8_t* next;
  uint8_t* stop;
};

namespace detail {
// The source's bytes the decoder may take without a check: up to the end of
// its window and the block's byte limit. Nothing is taken.
ByteWindow OpenByteWindow(AriLossyStorage& s);
// Enters the bytes taken from the window (those before next) in the count,
// the CRC and the source's position.
void LeaveByteWindow(AriLossyStorage& s, const uint8_t* next);
// Leaves the window and takes one byte the ordinary way; returns a window
// whose first byte is that byte (the caller takes it at once).
[[gnu::cold, gnu::noinline]] ByteWindow NextByteWindow(AriLossyStorage& s, const uint8_t* next);

// The buffer bytes the encoder may write without a check.
OutWindow OpenOutWindow(AriLossyStorage& s);
// Enters the bytes written to the window (those before next) in the
// write position, the size and the CRC.
void LeaveOutWindow(AriLossyStorage& s, const uint8_t* next);

struct EncoderRegisters {
  uint32_t low, range, carry, cache;
  OutWindow w;
};
// A byte position that needs more than the window: held-back bytes to
// write, or no room. Returns the registers afterwards.
[[gnu::cold, gnu::noinline]] EncoderRegisters ShiftLowSlow(AriLossyStorage& s, EncoderRegisters r);
}  // namespace detail

struct RegisterDecoder {
  static constexpr bool kEncoding = false;
  static constexpr bool kRegisters = true;
  AriLossyStorage& s;
  uint32_t range, code;
  ByteWindow w;

  explicit RegisterDecoder(AriLossyStorage& st) : s(st) { Reload(); }
  RegisterDecoder(const RegisterDecoder&) = default;
  void Reload() {
    range = s.range;
    code = s.code;
    w = detail::OpenByteWindow(s);
  }
  void Sync() {
    detail::LeaveByteWindow(s, w.next);
    w.stop = w.next;
    s.range = range;
    s.code = code;
  }
  // Takes over the registers of a copy that coded on.
  void TakeOver(const RegisterDecoder& o) {
    range = o.range;
    code = o.code;
    w = o.w;
  }

  uint32_t NextByte() {
    if (w.next == w.stop) [[unlikely]]
      w = detail::NextByteWindow(s, w.next);
    return *w.next++;
  }
  void Normalise() {
    while (range < kTopValue) [[unlikely]] {
      range <<= 8;
      code = (code << 8) | NextByte();
    }
  }
  // The decision with this bound, without normalising, as a branch: 1 when
  // the code lies at or above it. For decisions whose outcome the code
  // branches on anyway. (bit is the encoder's.)
  int Split(uint32_t bound, int /*bit*/) {
    if (code >= bound) {
      code -= bound;
      range -= bound;
      return 1;
    }
    range = bound;
    return 0;
  }
  // A decision without a branch on its outcome.
  int Decide(uint32_t p, int /*bit*/) {
    const uint32_t bound = DecisionBound(range, p);
    const uint32_t bit = code >= bound ? 1u : 0u;
    const uint32_t mask = 0u - bit;
    code -= bound & mask;
    range = bound + ((range - bound - bound) & mask);  // range - bound for a 1, bound for a 0
    Normalise();
    return static_cast<int>(bit);
  }
  // DecodeUniform on the registers.
  uint32_t Uniform(uint32_t /*v*/, int n) {
    const uint32_t step = range >> n;
    if (step == 0) {
      s.damaged = 1;
      return 0;
    }
    uint32_t v = code / step;
    code -= v * step;
    range = step;
    Normalise();
    const uint32_t maxV = (1u << n) - 1u;
    if (v > maxV) {
      s.damaged = 1;
      v = maxV;
    }
    return v;
  }
};

struct RegisterEncoder {
  static constexpr bool kEncoding = true;
  static constexpr bool kRegisters = true;
  AriLossyStorage& s;
  uint32_t low, range, carry, cache;
  OutWindow w;

  explicit RegisterEncoder(AriLossyStorage& st) : s(st) { Reload(); }
  RegisterEncoder(const RegisterEncoder&) = default;
  void Reload() {
    low = s.low;
    range = s.range;
    carry = s.carry;
    cache = s.cache;
    w = detail::OpenOutWindow(s);
  }
  void Sync() {
    detail::LeaveOutWindow(s, w.next);
    w = detail::OpenOutWindow(s);
    s.low = low;
    s.range = range;
    s.carry = carry;
    s.cache = cache;
  }
  void TakeOver(const RegisterEncoder& o) {
    low = o.low;
    range = o.range;
    carry = o.carry;
    cache = o.cache;
    w = o.w;
  }
  // The storage's writePos with the bytes in the window.
  uint32_t WritePos() const {
    return s.out == nullptr || s.writePos >= s.byteLimit ? s.writePos
                                                          : s.writePos + static_cast<uint32_t>(w.next - (s.out + s.writePos));
  }

  // One byte position (ShiftLow of range_coder.h).
  void ShiftLow() {
    if (low < 0xFF000000u || carry != 0) {
      if (s.pending != 0 || w.next == w.stop) [[unlikely]] {
        SlowShift();
        return;
      }
      *w.next++ = static_cast<uint8_t>(cache + carry);
      carry = 0;
      cache = low >> 24;
    } else {
      ++s.pending;  // this byte waits for the carry
    }
    low <<= 8;
  }
  void SlowShift() {
    const detail::EncoderRegisters r = detail::ShiftLowSlow(s, detail::EncoderRegisters{low, range, carry, cache, w});
    low = r.low;
    range = r.range;
    carry = r.carry;
    cache = r.cache;
    w = r.w;
  }
  void Normalise() {
    while (range < kTopValue) [[unlikely]] {
      range <<= 8;
      ShiftLow();
    }
  }
  void AddToLow(uint32_t add) {
    low += add;
    carry |= low < add ? 1u : 0u;
  }
  int Split(uint32_t bound, int bit) {
    if (bit) {
      AddToLow(bound);
      range -= bound;
      return 1;
    }
    range = bound;
    return 0;
  }
  int Decide(uint32_t p, int bit) {
    const uint32_t bound = DecisionBound(range, p);
    const uint32_t mask = bit ? ~0u : 0u;
    AddToLow(bound & mask);
    range = bound + ((range - bound - bound) & mask);
    Normalise();
    return bit ? 1 : 0;
  }
  // EncodeDirect on the registers.
  uint32_t Uniform(uint32_t v, int n) {
    const uint32_t r = range >> n;
    AddToLow(v * r);
    range = r;
    Normalise();
    return v;
  }
};

}  // namespace kest
