#include "decoder/stream/frame_pack.h"

#include <cstring>

#include "decoder/bitstream/frame_syntax.h"

namespace kest {
namespace {

// The largest packed frame: flags, position, side words, two channels of
// band changes, four hit parts with their streams, and every line of both
// channels as a run and a value.
static_assert(kMaxPackedFrameBytes >=
              1 + 10 + 2 * 5 + 2 * kBandCount * 5 + 4 * (5 + 2 + 64 + 2 + 256) + 2 * (1 + 1024 * (1 + 2 + 5)));

// Lines: a byte per non-zero line for the usual case, a run of 0..15 zero
// lines before a value of magnitude 1..4 (nearly every line of real music);
// other lines in long form; a mark ends each channel.
constexpr uint8_t kLongLine = 0x80;  // then the run and the value as varints
constexpr uint8_t kEndOfLines = 0x81;
constexpr int32_t kShortValue[8] = {-4, -3, -2, -1, 1, 2, 3, 4};

enum : uint8_t {
  kPostHit = 1,
  kPart0 = 2,  // four bits: channel 0 part 1 and 2, channel 1 part 1 and 2
  kBands0Changed = 32,
  kBands1Changed = 64,
};

inline uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

inline const uint8_t* GetVarint(const uint8_t* p, uint64_t* v) {
  uint64_t x = 0;
  int shift = 0;
  for (;; shift += 7) {
    const uint8_t b = *p++;
    x |= uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) break;
  }
  *v = x;
  return p;
}

inline uint32_t ZigZag(uint32_t v) { return (v << 1) ^ (0u - (v >> 31)); }
inline uint32_t UnZigZag(uint32_t z) { return (z >> 1) ^ (0u - (z & 1u)); }

inline uint8_t* PutSigned(uint8_t* p, int32_t v) { return PutVarint(p, ZigZag(static_cast<uint32_t>(v))); }
inline const uint8_t* GetSigned(const uint8_t* p, int32_t* v) {
  uint64_t z = 0;
  p = GetVarint(p, &z);
  *v = static_cast<int32_t>(UnZigZag(static_cast<uint32_t>(z)));
  return p;
}

// Length of a byte stream without its trailing zero bytes.
template <class T>
size_t UsedLength(const T* s, size_t n) {
  while (n > 0 && s[n - 1] == 0) --n;
  return n;
}

struct Part {
  int32_t HitData::*has;
  int32_t HitData::*slot;
  uint8_t (HitData::*flags)[512];
  int8_t (HitData::*values)[256];
};
constexpr Part kParts[2] = {{&HitData::hasPart1, &HitData::slot1, &HitData::flags1, &HitData::values1},
                            {&HitData::hasPart2, &HitData::slot2, &HitData::flags2, &HitData::values2}};

}  // namespace

void ClearHitStreams(HitFrame& f) {
  for (HitData& h : f.hitData) {
    std::memset(h.flags1, 0, sizeof h.flags1);
    std::memset(h.values1, 0, sizeof h.values1);
    std::memset(h.flags2, 0, sizeof h.flags2);
    std::memset(h.values2, 0, sizeof h.values2);
  }
}

size_t PackFrame(const HitFrame& f, const HitFrame* previous, uint64_t inputPosition, uint8_t* out) {
  uint8_t* const begin = out;
  uint8_t* p = begin + 1;

  uint8_t flags = f.postHit != 0 ? kPostHit : 0;
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 2; ++k)
      if (f.hitData[c].*kParts[k].has != 0) flags |= static_cast<uint8_t>(kPart0 << (2 * c + k));
  p = PutVarint(p, inputPosition);
  p = PutSigned(p, f.sideWord[0]);
  p = PutSigned(p, f.sideWord[1]);
  for (int c = 0; c < 2; ++c) {
    const int32_t* was = previous ? previous->bandIndex[c] : nullptr;
    if (was && std::memcmp(was, f.bandIndex[c], sizeof(int32_t) * kBandCount) == 0) continue;
    flags |= c == 0 ? kBands0Changed : kBands1Changed;
    for (int b = 0; b < kBandCount; ++b)
      p = PutSigned(p, static_cast<int32_t>(static_cast<uint32_t>(f.bandIndex[c][b]) -
                                            static_cast<uint32_t>(was ? was[b] : 0)));
  }
  for (int c = 0; c < 2; ++c) {
    const HitData& h = f.hitData[c];
    for (const Part& part : kParts) {
      if (h.*part.has == 0) continue;
      p = PutSigned(p, h.*part.slot);
      const uint8_t* fl = h.*part.flags;
      const size_t nf = UsedLength(fl, 512);
      p = PutVarint(p, nf);
      // Flag bytes are 0x00 or 0xFF: one bit each.
      for (size_t i = 0; i < nf; i += 8) {
        uint8_t bits = 0;
        for (size_t j = 0; j < 8 && i + j < nf; ++j) bits |= static_cast<uint8_t>((fl[i + j] != 0) << j);
        *p++ = bits;
      }
      const int8_t* va = h.*part.values;
      const size_t nv = UsedLength(va, 256);
      p = PutVarint(p, nv);
      std::memcpy(p, va, nv);
      p += nv;
    }
  }
  for (int c = 0; c < 2; ++c) {
    const int32_t* lines = f.quantLines[c];
    // The coder clears every line and decodes the channel's first n.
    const int n = c == 0 || f.postHit != 0 ? kLinesChannel0 : kLinesChannel1;
    int next = 0;  // the line after the last one written
    for (int i = 0; i < n; ++i) {
      // Without branches on the (unpredictable) zero lines: every line
      // writes its short byte, and only a non-zero one keeps it.
      const int32_t v = lines[i];
      const uint32_t run = static_cast<uint32_t>(i - next);
      const bool nonZero = v != 0;
      if (nonZero && (run >= 16 || static_cast<uint32_t>(v + 4) > 8u)) {
        *p++ = kLongLine;
        p = PutVarint(p, run);
        p = PutSigned(p, v);
        next = i + 1;
        continue;
      }
      *p = static_cast<uint8_t>((run << 3) | (static_cast<uint32_t>(v < 0 ? v + 4 : v + 3) & 7u));
      p += nonZero;
      next = nonZero ? i + 1 : next;
    }
    *p++ = kEndOfLines;
  }
  *begin = flags;
  return static_cast<size_t>(p - begin);
}

void PackFrame(const HitFrame& f, const HitFrame* previous, uint64_t inputPosition, std::vector<uint8_t>& out) {
  // Packed in a scratch area as large as any frame, then appended.
  thread_local uint8_t scratch[kMaxPackedFrameBytes];
  const size_t n = PackFrame(f, previous, inputPosition, scratch);
  out.insert(out.end(), scratch, scratch + n);
}

const uint8_t* UnpackFrame(const uint8_t* p, bool first, HitFrame& f, uint64_t* inputPosition) {
  const uint8_t flags = *p++;
  p = GetVarint(p, inputPosition);
  p = GetSigned(p, &f.sideWord[0]);
  p = GetSigned(p, &f.sideWord[1]);
  f.postHit = (flags & kPostHit) != 0 ? 1 : 0;
  for (int c = 0; c < 2; ++c) {
    if ((flags & (c == 0 ? kBands0Changed : kBands1Changed)) == 0) continue;
    for (int b = 0; b < kBandCount; ++b) {
      int32_t d = 0;
      p = GetSigned(p, &d);
      const uint32_t base = first ? 0u : static_cast<uint32_t>(f.bandIndex[c][b]);
      f.bandIndex[c][b] = static_cast<int32_t>(base + static_cast<uint32_t>(d));
    }
  }
  for (int c = 0; c < 2; ++c) {
    HitData& h = f.hitData[c];
    for (int k = 0; k < 2; ++k) {
      const Part& part = kParts[k];
      const bool has = (flags & (kPart0 << (2 * c + k))) != 0;
      h.*part.has = has ? 1 : 0;
      if (!has) continue;
      p = GetSigned(p, &(h.*part.slot));
      uint8_t* fl = h.*part.flags;
      uint64_t nf = 0;
      p = GetVarint(p, &nf);
      std::memset(fl, 0, 512);
      for (uint64_t i = 0; i < nf; ++i) fl[i] = (p[i / 8] >> (i % 8)) & 1 ? 0xFF : 0x00;
      p += (nf + 7) / 8;
      int8_t* va = h.*part.values;
      uint64_t nv = 0;
      p = GetVarint(p, &nv);
      std::memset(va, 0, 256);
      std::memcpy(va, p, nv);
      p += nv;
    }
  }
  for (int c = 0; c < 2; ++c) {
    int32_t* lines = f.quantLines[c];
    std::memset(lines, 0, sizeof f.quantLines[c]);
    uint64_t next = 0;
    for (;;) {
      const uint8_t b = *p++;
      if (b < kLongLine) {
        next += b >> 3;
        lines[next++] = kShortValue[b & 7];
        continue;
      }
      if (b == kEndOfLines) break;
      uint64_t run = 0;
      p = GetVarint(p, &run);
      next += run;
      p = GetSigned(p, &lines[next++]);
    }
  }
  return p;
}

}  // namespace kest
