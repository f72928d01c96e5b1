/*
 * Builds the 32 adaptation-rate tables into one shared buffer and the CRC table, once, on the
 * first GetCoderTables call. c_init fills probability arrays with one clamped start value.
 */
#include "decoder/bitstream/models.h"

#include <vector>

#include "decoder/bitstream/crc32.h"

namespace kest {

uint16_t Init_TTable(uint16_t* t, uint32_t n, uint32_t limit) {
  t[-1] = static_cast<uint16_t>(n);
  t[0] = static_cast<uint16_t>(limit - 1);
  const uint32_t d = 65536u / n;
  uint32_t s = 0;
  for (uint32_t i = 1; i <= limit - 1; ++i) {
    // s grows towards 16 * 65536 / d, about 16n, so the rate settles near 32768 / n; for example,
    // n = 512 gives d = 128, s near 8192 and rate near 64.
    s = ((s * (65536u - d)) >> 16) + 16u;
    uint32_t rate = 524288u / s;
    if (i < limit - 1) rate |= 0x8000u;
    t[i] = static_cast<uint16_t>(rate);
  }
  return static_cast<uint16_t>(limit - 1);
}

namespace {

struct TableStore {
  std::vector<uint16_t> storage;
  CoderTables tables{};
  TableStore() {
    size_t total = 0;
    for (const TTableParam& param : kTTableParams) total += param.limit + 1;
    storage.assign(total, 0);
    size_t at = 0;
    for (int i = 0; i < kTTableCount; ++i) {
      // The +1 leaves the slot before entry 0 for t[-1].
      uint16_t* entry0 = storage.data() + at + 1;
      tables.limits[i] = Init_TTable(entry0, kTTableParams[i].n, kTTableParams[i].limit);
      tables.t[i] = entry0;
      at += kTTableParams[i].limit + 1;
    }
    tables.crc = CrcTable();
  }
};

}  // namespace

const CoderTables& GetCoderTables() {
  // The function-local static builds the store once, even with concurrent first callers.
  static const TableStore store;
  return store.tables;
}

void c_init(uint16_t* array, uint32_t count, int32_t value) {
  const uint16_t v = static_cast<uint16_t>(ClampP(value));
  for (uint32_t i = 0; i < count; ++i) array[i] = v;
}

}  // namespace kest
