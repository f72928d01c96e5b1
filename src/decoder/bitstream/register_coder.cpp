#include "decoder/bitstream/register_coder.h"

#include <algorithm>

#include "decoder/bitstream/byte_source.h"
#include "decoder/bitstream/crc32.h"

namespace kest::detail {

ByteWindow OpenByteWindow(AriLossyStorage& s) {
  s.windowStart = nullptr;
  if (s.source == nullptr || s.byteCount >= s.byteLimit) return ByteWindow{nullptr, nullptr};
  const uint8_t* begin = s.source->WindowBegin();
  const size_t held = static_cast<size_t>(s.source->WindowEnd() - begin);
  if (held == 0) return ByteWindow{nullptr, nullptr};
  s.windowStart = begin;
  return ByteWindow{begin, begin + std::min<size_t>(held, s.byteLimit - s.byteCount)};
}

void LeaveByteWindow(AriLossyStorage& s, const uint8_t* next) {
  if (s.windowStart == nullptr) return;
  const size_t taken = static_cast<size_t>(next - s.windowStart);
  // The 12 header bytes are not in the CRC; the rest go through it eight at
  // a time.
  const size_t header = s.byteCount < 12 ? std::min<size_t>(12 - s.byteCount, taken) : 0;
  s.hdr.runningCrc = Crc32(s.windowStart + header, taken - header, s.hdr.runningCrc);
  s.source->TakeWindowBytes(taken);
  s.byteCount += static_cast<uint32_t>(taken);
  s.windowStart = nullptr;
}

ByteWindow NextByteWindow(AriLossyStorage& s, const uint8_t* next) {
  LeaveByteWindow(s, next);
  ByteWindow w = OpenByteWindow(s);
  if (w.next != w.stop) return w;
  // No bytes in memory (the source's window is used up or it keeps none),
  // or the block's limit is reached: one byte the ordinary way.
  s.spareByte = static_cast<uint8_t>(TakeByte(s));
  return ByteWindow{&s.spareByte, &s.spareByte + 1};
}

OutWindow OpenOutWindow(AriLossyStorage& s) {
  if (s.out == nullptr || s.writePos >= s.byteLimit) return OutWindow{nullptr, nullptr};
  return OutWindow{s.out + s.writePos, s.out + s.byteLimit};
}

void LeaveOutWindow(AriLossyStorage& s, const uint8_t* next) {
  if (s.out == nullptr || s.writePos >= s.byteLimit) return;
  const uint8_t* from = s.out + s.writePos;
  const uint32_t n = static_cast<uint32_t>(next - from);
  s.hdr.runningCrc = Crc32(from, n, s.hdr.runningCrc);
  s.writePos += n;
  s.hdr.size += n;
}

EncoderRegisters ShiftLowSlow(AriLossyStorage& s, EncoderRegisters r) {
  LeaveOutWindow(s, r.w.next);
  s.low = r.low;
  s.range = r.range;
  s.carry = r.carry;
  s.cache = r.cache;
  ShiftLow(s);
  return EncoderRegisters{s.low, s.range, s.carry, s.cache, OpenOutWindow(s)};
}

}  // namespace kest::detail
