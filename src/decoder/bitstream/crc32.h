// CRC-32 over block payloads: the standard reflected CRC-32 (polynomial
// 0xEDB88320), kept in a register that starts at 0 and needs no final XOR.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kest {

// Fills the CRC table (once; later calls return at once). The table is also
// built on first use of CrcTable().
void InitCRC();

// The 256-entry table: entry (i XOR 0xFF) holds the standard table value of i
// XOR 0xFF000000, so that a register starting at 0 with the step below and no
// final XOR gives the standard CRC-32.
const uint32_t* CrcTable();

inline uint32_t CrcStep(const uint32_t* table, uint32_t crc, uint8_t byte) {
  return table[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
}

// CRC of a buffer, continuing from crc (0 for a fresh one).
uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc = 0);

}  // namespace kest
