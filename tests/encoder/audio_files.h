// Builders of small WAV, AIFF and AIFC files for the encoder's input tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace testfiles {

using Bytes = std::vector<uint8_t>;

inline void Le(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void Be(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void Id(Bytes& b, const char* id) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(id[i]));
}
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A RIFF chunk with its pad byte.
inline Bytes RiffChunk(const char* id, const Bytes& body) {
  Bytes b;
  Id(b, id);
  Le(b, body.size(), 4);
  Append(b, body);
  if (body.size() & 1) b.push_back(0);
  return b;
}

inline Bytes FmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  Bytes b;
  const uint16_t align = uint16_t(channels * ((bits + 7) / 8));
  Le(b, tag, 2);
  Le(b, channels, 2);
  Le(b, rate, 4);
  Le(b, uint64_t(align) * rate, 4);
  Le(b, align, 2);
  Le(b, bits, 2);
  return b;
}

// The 40-byte extensible format with the given sub-format code.
inline Bytes ExtensibleFmtBody(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t subFormat) {
  Bytes b = FmtBody(0xFFFE, channels, rate, bits);
  Le(b, 22, 2);    // extension size
  Le(b, bits, 2);  // valid bits
  Le(b, 3, 4);     // channel mask
  Le(b, subFormat, 2);
  const uint8_t guidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  b.insert(b.end(), guidTail, guidTail + 14);
  return b;
}

// "RIFF", size of what follows, "WAVE", then the chunks.
inline Bytes RiffFile(const std::vector<Bytes>& chunks) {
  Bytes body;
  Id(body, "WAVE");
  for (const Bytes& c : chunks) Append(body, c);
  Bytes b;
  Id(b, "RIFF");
  Le(b, body.size(), 4);
  Append(b, body);
  return b;
}

inline Bytes SimpleWav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const Bytes& data) {
  return RiffFile({RiffChunk("fmt ", FmtBody(tag, channels, rate, bits)), RiffChunk("data", data)});
}

// 80-bit extended float of a positive integer rate.
inline Bytes Extended(uint32_t rate) {
  int top = 31;
  while (!(rate >> top & 1u)) --top;
  Bytes b;
  Be(b, 16383 + top, 2);
  Be(b, uint64_t(rate) << (63 - top), 8);
  return b;
}

inline Bytes AiffChunk(const char* id, const Bytes& body) {
  Bytes b;
  Id(b, id);
  Be(b, body.size(), 4);
  Append(b, body);
  return b;
}

inline Bytes CommBody(uint16_t channels, uint32_t frames, uint16_t bits, uint32_t rate, bool aifcSowt) {
  Bytes b;
  Be(b, channels, 2);
  Be(b, frames, 4);
  Be(b, bits, 2);
  Append(b, Extended(rate));
  if (aifcSowt) {
    Id(b, "sowt");
    b.push_back(0);  // empty compression name
    b.push_back(0);  // pad to even length
  }
  return b;
}

inline Bytes SsndBody(const Bytes& data, uint32_t offset = 0) {
  Bytes b;
  Be(b, offset, 4);
  Be(b, 0, 4);  // block size
  b.insert(b.end(), offset, 0);
  Append(b, data);
  return b;
}

inline Bytes FormFile(const char* type, const std::vector<Bytes>& chunks) {
  Bytes body;
  Id(body, type);
  for (const Bytes& c : chunks) Append(body, c);
  Bytes b;
  Id(b, "FORM");
  Be(b, body.size(), 4);
  Append(b, body);
  return b;
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Interleaved 16-bit little-endian stereo frames with sample value f(i, ch).
template <typename F>
Bytes Pcm16Stereo(int frames, F value) {
  Bytes b;
  for (int i = 0; i < frames; ++i) {
    for (int ch = 0; ch < 2; ++ch) Le(b, uint16_t(int16_t(value(i, ch))), 2);
  }
  return b;
}

}  // namespace testfiles
