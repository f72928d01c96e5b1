// Records shared by the decoder, the signal-processing library, the encoder
// kernel and the filter. Their layouts are fixed: files and other modules
// depend on them.
#pragma once

#include <cstddef>
#include <cstdint>

// Per-channel hit record: up to two coded hit gain grids (parts) with their
// time slots. Each part is a flag stream (bytes 0 or 255) and a value stream
// (signed bytes, cell = value x 16).
struct HitData {
  int32_t hasPart1;
  int32_t hasPart2;
  int32_t slot1;
  int32_t slot2;
  uint8_t flags1[512];
  int8_t values1[256];
  uint8_t flags2[512];
  int8_t values2[256];
};
static_assert(sizeof(HitData) == 1552);
static_assert(offsetof(HitData, flags1) == 16);
static_assert(offsetof(HitData, values1) == 528);
static_assert(offsetof(HitData, flags2) == 784);
static_assert(offsetof(HitData, values2) == 1296);

// One frame's coder record.
struct HitFrame {
  int32_t bandIndex[2][32];    // per channel the band values (29 used)
  int32_t quantLines[2][1024]; // per channel the quantised lines; uncoded lines 0
  int32_t sideWord[2];         // per channel a 5-bit side value
  HitData hitData[2];          // per channel the hit record
  int32_t postHit;             // post-hit flag, 0 or 1 (coded with two channels only)
  int32_t spare;               // not coded
};
static_assert(offsetof(HitFrame, quantLines) == 256);
static_assert(offsetof(HitFrame, sideWord) == 8448);
static_assert(offsetof(HitFrame, hitData) == 8456);
static_assert(offsetof(HitFrame, postHit) == 11560);
static_assert(sizeof(HitFrame) == 11568);

// One record of the post-hit correction history: a gain grid with its coded
// streams and the marks of the chains that walk the history.
struct HitLevelRecord {
  int32_t grid[8][32];   // row = time part, column = QMF band, value = coded byte x 16
  uint8_t flags[512];    // the part's flag stream
  int8_t values[256];    // the part's value stream
  int32_t slot;          // hit slot 0..31
  int32_t position;      // slot + 32
  int32_t mode;          // 0 plain ramp-in, 1 blended with the next older record
  int32_t linked;        // 1 on a part-1 record followed by part 2 of the same frame
  int32_t analysisMark;  // progress of the encoder's forward analysis
  int32_t mark;          // record-time of slot 0 of the current frame
  int32_t compMark;      // progress of the encoder's compensation chain
};
static_assert(offsetof(HitLevelRecord, flags) == 1024);
static_assert(offsetof(HitLevelRecord, values) == 1536);
static_assert(offsetof(HitLevelRecord, slot) == 1792);
static_assert(offsetof(HitLevelRecord, compMark) == 1816);
static_assert(sizeof(HitLevelRecord) == 1820);
