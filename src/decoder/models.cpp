/*
 * Builds the coder's rate tables once, in one shared buffer, and fills model arrays with a clamped
 * start value. Init_TTable lays out each table from an (n, limit) pair of kTTableParams, and
 * GetCoderTables returns the tables' entry pointers, their limits and the CRC table.
 */
#include "decoder/models.h"

#include <vector>

#include "decoder/crc32.h"

namespace kest {

const TTableParam kTTableParams[kTTableCount] = {
    {999, 5000}, {800, 5000}, {700, 4096}, {600, 4096}, {550, 4096}, {512, 3200}, {450, 2750},
    {400, 2400}, {350, 2050}, {300, 2000}, {250, 1400}, {200, 1050}, {175, 950},  {150, 800},
    {120, 600},  {100, 460},  {80, 450},   {64, 300},   {45, 200},   {40, 200},   {34, 200},
    {28, 128},   {24, 128},   {20, 100},   {15, 100},   {10, 100},   {8, 100},    {6, 100},
    {5, 100},    {4, 100},    {3, 100},    {2, 100},
};

uint16_t Init_TTable(uint16_t* t, uint32_t n, uint32_t limit) {
  // Writes one slot before entry 0, so t must point one past the start of its block; entry 0 holds
  // limit - 1, the last index.
  t[-1] = static_cast<uint16_t>(n);
  t[0] = static_cast<uint16_t>(limit - 1);
  const uint32_t d = 65536u / n;
  uint32_t s = 0;
  for (uint32_t i = 1; i <= limit - 1; ++i) {
    // s grows towards 16 x 65536 / d; with n = 100, d = 655, the first s is 16, so the first rate
    // is 32768.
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
      // Each block is limit + 1 words: the count slot, then entries 0..limit - 1.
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
  static const TableStore store;
  return store.tables;
}

void c_init(uint16_t* array, uint32_t count, int32_t value) {
  const uint16_t v = static_cast<uint16_t>(ClampP(value));
  for (uint32_t i = 0; i < count; ++i) array[i] = v;
}

}  // namespace kest
