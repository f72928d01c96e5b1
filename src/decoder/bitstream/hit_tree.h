// Hit-tree stream coder.
//
// A hit gain grid (8 time rows x 32 QMF bands, row stride 32 cells) travels as
// a tree code: each of the four 8x8 column blocks is split recursively into
// halves, and two byte streams record the code, one flag byte (0 / non-zero)
// per split decision and one signed value byte per unsplit area (cell =
// value x 16).
//
// DspHitTreeProc holds the cursors of that code. Its members come in four
// families, one member per area shape:
//   Decomp*   expand streams into a grid (decoding library, hit_tree.cpp);
//   Comp*     code a grid into streams (signal-processing library);
//   Compens*  re-code a changed grid, following the old streams where they
//             split an area (signal-processing library);
//   NewComp*  code afresh an area the old streams merged (same library).
// Each family is one recursive routine over the area's width and height; the
// named members are thin entry points into it, so the byte order of the code
// is written once per family.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/bitstream/records.h"

namespace kest {

// Row stride of a gain grid, in cells.
inline constexpr int kHitGridStride = 32;

// The two halves of a W x H area (W, H powers of two, W x H >= 4). A strip
// (W or H = 1) is always halved along its length. A two-dimensional area is
// halved across its longer side (its width when square) for a non-zero
// direction flag, across the other side for a zero one. The first half is
// the left or top one; `secondOffset` is the second half's distance from the
// first in cells, `secondRow` its distance in rows.
struct HitHalves {
  int32_t w;
  int32_t h;
  int32_t secondOffset;
  int32_t secondRow;
};

constexpr HitHalves hitHalves(int32_t w, int32_t h, bool direction) {
  bool splitWidth;
  if (h == 1) {
    splitWidth = true;
  } else if (w == 1) {
    splitWidth = false;
  } else {
    splitWidth = direction ? (w >= h) : (w < h);
  }
  if (splitWidth) return HitHalves{w / 2, h, w / 2, 0};
  return HitHalves{w, h / 2, (h / 2) * kHitGridStride, h / 2};
}

// log2 of an area's cell count (1..64 cells).
constexpr int32_t hitAreaLog2(int32_t cells) {
  int32_t k = 0;
  while ((1 << (k + 1)) <= cells) ++k;
  return k;
}

class DspHitTreeProc {
 public:
  // Fields in their fixed order. Nothing is initialised by the constructor:
  // whoever runs a member sets the cursors it uses first.
  uint8_t flagCopy[512];  // re-coder: copy of the old flag stream
  int8_t valueCopy[256];  // re-coder: copy of the old value stream
  int32_t column;         // re-coder: first column of the block (0, 8, 16, 24)
  int32_t lastValue;      // re-coder: old value of the merged area being coded afresh
  int32_t rowLimit;       // re-coder: number of grid rows (8)
  uint8_t* outFlags;      // re-coder: write cursor of the new flag stream
  int8_t* outValues;      // re-coder: write cursor of the new value stream
  uint8_t* flagCursor;    // expansion/re-coder: read cursor; coder: write cursor
  int8_t* valueCursor;    // expansion/re-coder: read cursor; coder: write cursor

  // ---- Expansion (reads flagCursor / valueCursor) ----
  // The root: reads the block's own split flag first.
  void DecompBlok_3_Lev(int32_t* cell);       // 8x8
  // Areas whose split flag the parent has read.
  void DecompVertBlok_4_8(int32_t* cell);     // 4 wide, 8 tall
  void DecompGorBlok_8_4(int32_t* cell);      // 8 wide, 4 tall
  void DecompBlok_2_Lev(int32_t* cell);       // 4x4
  void DecompVertBlok_2_8(int32_t* cell);
  void DecompGorBlok_8_2(int32_t* cell);
  void DecompVertBlok_2_4(int32_t* cell);
  void DecompGorBlok_4_2(int32_t* cell);
  void DecompBlok_1_Lev(int32_t* cell);       // 2x2
  void DecompVertBlok_1_8(int32_t* cell);
  void DecompVertBlok_1_4(int32_t* cell);
  void DecompGorBlok_8_1(int32_t* cell);
  void DecompGorBlok_4_1(int32_t* cell);
  void DecompVertBlok_1_2(int32_t* cell);     // two values: cell, cell below
  void DecompGorBlok_2_1(int32_t* cell);      // two values: cell, right neighbour
  // Expands rec's streams into rec's grid (four blocks, cursors running on).
  void DecompressBlok(HitLevelRecord* rec);

  // ---- Coding (writes flagCursor / valueCursor; the grid is only read) ----
  void CompBlok_3_Lev(int32_t* cell);
  void CompVertBlok_4_8(int32_t* cell);
  void CompGorBlok_8_4(int32_t* cell);
  void CompBlok_2_Lev(int32_t* cell);
  void CompVertBlok_2_8(int32_t* cell);
  void CompGorBlok_8_2(int32_t* cell);
  void CompVertBlok_2_4(int32_t* cell);
  void CompGorBlok_4_2(int32_t* cell);
  void CompBlok_1_Lev(int32_t* cell);
  void CompVertBlok_1_8(int32_t* cell);
  void CompGorBlok_8_1(int32_t* cell);
  void CompVertBlok_1_4(int32_t* cell);
  void CompGorBlok_4_1(int32_t* cell);
  void CompVertBlok_1_2(int32_t* cell);
  void CompGorBlok_2_1(int32_t* cell);
  // Codes rec's grid into rec's streams.
  void CompressBlok(HitLevelRecord* rec);

  // ---- Re-coding (reads old streams at flagCursor / valueCursor, writes new
  // streams at outFlags / outValues, and writes the decoded cells back into
  // the grid). `row` is the area's first row within the grid.
  void CompensBlok_3_Lev(int32_t* cell, int32_t row);
  void CompensVertBlok_4_8(int32_t* cell, int32_t row);
  void CompensGorBlok_8_4(int32_t* cell, int32_t row);
  void CompensBlok_2_Lev(int32_t* cell, int32_t row);
  void CompensVertBlok_2_8(int32_t* cell, int32_t row);
  void CompensGorBlok_8_2(int32_t* cell, int32_t row);
  void CompensVertBlok_2_4(int32_t* cell, int32_t row);
  void CompensGorBlok_4_2(int32_t* cell, int32_t row);
  void CompensVertBlok_1_8(int32_t* cell, int32_t row);
  void CompensGorBlok_8_1(int32_t* cell, int32_t row);
  void CompensBlok_1_Lev(int32_t* cell, int32_t row);
  void CompensVertBlok_1_4(int32_t* cell, int32_t row);
  void CompensGorBlok_4_1(int32_t* cell, int32_t row);
  void CompensVertBlok_1_2(int32_t* cell, int32_t row);
  void CompensGorBlok_2_1(int32_t* cell, int32_t row);
  // Areas coded afresh; lastValue holds the old value of the merged ancestor.
  void NewCompBlok_3_Lev(int32_t* cell, int32_t row);
  void NewCompVertBlok_4_8(int32_t* cell, int32_t row);
  void NewCompGorBlok_8_4(int32_t* cell, int32_t row);
  void NewCompBlok_2_Lev(int32_t* cell, int32_t row);
  void NewCompVertBlok_2_8(int32_t* cell, int32_t row);
  void NewCompGorBlok_8_2(int32_t* cell, int32_t row);
  void NewCompVertBlok_2_4(int32_t* cell, int32_t row);
  void NewCompGorBlok_4_2(int32_t* cell, int32_t row);
  void NewCompVertBlok_1_8(int32_t* cell, int32_t row);
  void NewCompGorBlok_8_1(int32_t* cell, int32_t row);
  void NewCompBlok_1_Lev(int32_t* cell, int32_t row);
  void NewCompVertBlok_1_4(int32_t* cell, int32_t row);
  void NewCompGorBlok_4_1(int32_t* cell, int32_t row);
  void NewCompVertBlok_1_2(int32_t* cell, int32_t row);
  void NewCompGorBlok_2_1(int32_t* cell, int32_t row);
  // Re-codes rec's grid over rec's own streams: afterwards rec's streams are
  // the new code and rec's grid their expansion.
  void CompensBlok(HitLevelRecord* rec);
};

static_assert(offsetof(DspHitTreeProc, flagCopy) == 0);
static_assert(offsetof(DspHitTreeProc, valueCopy) == 512);
static_assert(offsetof(DspHitTreeProc, column) == 768);
static_assert(offsetof(DspHitTreeProc, lastValue) == 772);
static_assert(offsetof(DspHitTreeProc, rowLimit) == 776);
static_assert(offsetof(DspHitTreeProc, outFlags) == 784);
static_assert(offsetof(DspHitTreeProc, valueCursor) == 808);
static_assert(sizeof(DspHitTreeProc) == 816);

// Largest number of flag and value bytes one 8x8 block can take, and of one
// whole grid (four blocks).
inline constexpr int kHitBlockMaxFlags = 94;
inline constexpr int kHitBlockMaxValues = 64;
inline constexpr int kHitGridMaxFlags = 4 * kHitBlockMaxFlags;
inline constexpr int kHitGridMaxValues = 4 * kHitBlockMaxValues;

// Arithmetic of the family (cells: row stride 32; w, h >= 1).
// ZalKvadrBlok lives in the decoding library; the others and the threshold
// table belong to the coders in the signal-processing library.
// Sets the h rows of w cells to value x 16.
void ZalKvadrBlok(int32_t* cells, int32_t w, int32_t h, int32_t value);
// Sum over the area of (cell - 16 x value)^2, shifted right by s (saturated
// at INT32_MAX for grids far outside the coded range).
int32_t CompDeltaMetric(const int32_t* cells, int32_t w, int32_t h, int32_t value, int32_t s);
// Mean of the area in value units (sum / 16 / 2^s), rounded half away from zero.
int32_t CompSquareQuantAv(const int32_t* cells, int32_t w, int32_t h, int32_t s);
// Index of the smallest of four errors (lowest index among equals).
int32_t FindMinDelta_4(const int32_t e[4]);
// 1 when e[1] < e[0], else 0.
int32_t FindMinDelta_2(const int32_t e[2]);

// Re-coder split thresholds: row = column block (0..3), entry = 6 - log2(area
// in cells). An entry is squared before it is compared with an error.
extern const int32_t HitTreeThresholds[4][8];

}  // namespace kest
