#include "decoder/bitstream/crc32.h"

#include <array>

namespace kest {
namespace {

std::array<uint32_t, 256> BuildCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
    t[i ^ 0xFFu] = c ^ 0xFF000000u;
  }
  return t;
}

const std::array<uint32_t, 256>& Table() {
  static const std::array<uint32_t, 256> table = BuildCrcTable();
  return table;
}

// Eight bytes per step ("slicing by eight"). The register here is the
// complement of the standard one, so the buffer's CRC runs the standard
// register c = ~crc: standard[k][i] is the standard CRC of byte i followed
// by k zero bytes, and one step takes c to
//   xor over the eight bytes b_j of (c ^ the bytes' little-endian words):
//   standard[7 - j][b_j].
// That is the same polynomial division as eight single steps, so the
// result is the same bit for bit.
struct SliceTables {
  uint32_t standard[8][256];
};

const SliceTables& Slices() {
  static const SliceTables slices = [] {
    SliceTables s{};
    const uint32_t* t = Table().data();
    // The standard table: standard[0][i] = t[i ^ 0xFF] ^ 0xFF000000.
    for (uint32_t i = 0; i < 256; ++i) s.standard[0][i] = t[i ^ 0xFFu] ^ 0xFF000000u;
    for (int k = 1; k < 8; ++k) {
      for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t prev = s.standard[k - 1][i];
        s.standard[k][i] = (prev >> 8) ^ s.standard[0][prev & 0xFFu];
      }
    }
    return s;
  }();
  return slices;
}

inline uint32_t Word(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

void InitCRC() {
  (void)Table();
  (void)Slices();
}

const uint32_t* CrcTable() { return Table().data(); }

uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc) {
  const uint32_t* t = CrcTable();
  const SliceTables& s = Slices();
  uint32_t c = ~crc;
  for (; n >= 8; n -= 8, data += 8) {
    const uint32_t lo = c ^ Word(data);
    const uint32_t hi = Word(data + 4);
    c = s.standard[7][lo & 0xFFu] ^ s.standard[6][(lo >> 8) & 0xFFu] ^ s.standard[5][(lo >> 16) & 0xFFu] ^
        s.standard[4][lo >> 24] ^ s.standard[3][hi & 0xFFu] ^ s.standard[2][(hi >> 8) & 0xFFu] ^
        s.standard[1][(hi >> 16) & 0xFFu] ^ s.standard[0][hi >> 24];
  }
  crc = ~c;
  for (size_t i = 0; i < n; ++i) crc = CrcStep(t, crc, data[i]);
  return crc;
}

}  // namespace kest
