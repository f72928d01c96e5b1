/*
 * Builds the 256-entry CRC table from the reflected polynomial once, on first use, as a
 * function-local static. InitCRC forces that build early. Crc32 folds bytes into a running value
 * the caller passes in, so a buffer can be checksummed in pieces.
 */
#include "decoder/crc32.h"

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

}  // namespace

void InitCRC() { (void)Table(); }

const uint32_t* CrcTable() { return Table().data(); }

uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc) {
  const uint32_t* t = CrcTable();
  for (size_t i = 0; i < n; ++i) crc = CrcStep(t, crc, data[i]);
  return crc;
}

}  // namespace kest
