// Hit-tree coding and re-coding: the members of DspHitTreeProc that write
// hit-tree streams.
//
// The plain coder decides per area whether it is merged into one value or
// split, from the mean squared error of the area against its own rounded
// mean and a threshold that grows as the areas get smaller. The re-coder
// walks old streams: it keeps every split they made (and their direction
// bytes), pins the first and last grid row to the old values, re-quantises
// the other cells (clamped to -15..15), splits a merged area only where the
// changed cells now deviate by at least its threshold, and writes the cells
// the new streams decode to back into the grid.
#include <algorithm>
#include <climits>
#include <cstring>

#include "decoder/bitstream/hit_tree.h"

namespace kest {

const int32_t HitTreeThresholds[4][8] = {
    {16, 26, 41, 66, 105, 168, 168, 168},
    {16, 26, 41, 66, 105, 168, 168, 168},
    {16, 26, 41, 66, 105, 168, 168, 168},
    {16, 26, 41, 66, 105, 168, 168, 168},
};

int32_t CompDeltaMetric(const int32_t* cells, int32_t w, int32_t h, int32_t value, int32_t s) {
  // A deviation of 2^28 already squares far beyond the 32-bit result, so the
  // deviations are limited there and the sum saturates: grids in the coded
  // range (|cell| well below 2^20) are computed exactly.
  constexpr int64_t kMaxDeviation = int64_t{1} << 28;
  const int64_t target = int64_t{value} * 16;
  int64_t sum = 0;
  for (int32_t r = 0; r < h; ++r) {
    for (int32_t c = 0; c < w; ++c) {
      const int64_t d = std::clamp(int64_t{cells[r * kHitGridStride + c]} - target, -kMaxDeviation, kMaxDeviation);
      sum += d * d;
    }
  }
  return static_cast<int32_t>(std::min<int64_t>(sum >> s, INT32_MAX));
}

int32_t CompSquareQuantAv(const int32_t* cells, int32_t w, int32_t h, int32_t s) {
  int64_t sum = 0;
  for (int32_t r = 0; r < h; ++r) {
    for (int32_t c = 0; c < w; ++c) sum += cells[r * kHitGridStride + c];
  }
  const int64_t half = int64_t{1} << (s + 3);
  if (sum >= 0) return static_cast<int32_t>((sum + half) >> (s + 4));
  return static_cast<int32_t>(-((half - sum) >> (s + 4)));
}

int32_t FindMinDelta_4(const int32_t e[4]) {
  int32_t best = 0;
  for (int32_t i = 1; i < 4; ++i) {
    if (e[i] < e[best]) best = i;
  }
  return best;
}

int32_t FindMinDelta_2(const int32_t e[2]) { return e[1] < e[0] ? 1 : 0; }

namespace {

// Rounded mean (value units) and error against it of one area.
struct AreaStat {
  int32_t mean;
  int32_t error;
};

AreaStat areaStat(const int32_t* cells, int32_t w, int32_t h) {
  const int32_t k = hitAreaLog2(w * h);
  const int32_t mean = CompSquareQuantAv(cells, w, h, k);
  return AreaStat{mean, CompDeltaMetric(cells, w, h, mean, k)};
}

int32_t areaError(const int32_t* cells, int32_t w, int32_t h) { return areaStat(cells, w, h).error; }

// Value of a single cell: x / 16 rounded half up.
int32_t singleValue(int32_t x) { return static_cast<int32_t>((int64_t{x} + 8) >> 4); }

int32_t clampValue(int32_t v) { return std::clamp(v, -15, 15); }

// Low 8 bits of a value, as stored in a value stream.
int8_t valueByte(int32_t v) { return static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint32_t>(v) & 0xFFu)); }

// Choice of the direction flag of a two-dimensional area: the division whose
// better half has the smaller error, the width-halving one on ties. Squares of
// 4x4 and more look one level further when even the better half would be
// split (error >= lookAheadThreshold): they then compare the four strips of a
// quarter height against the four of a quarter width. Returns the direction
// and whether the look-ahead decided it.
struct Direction {
  bool direction;
  bool lookAhead;
};

Direction chooseDirection(const int32_t* cells, int32_t w, int32_t h, int32_t lookAheadThreshold) {
  const HitHalves across = hitHalves(w, h, true);
  const HitHalves other = hitHalves(w, h, false);
  const int32_t acrossErr[2] = {areaError(cells, across.w, across.h),
                                areaError(cells + across.secondOffset, across.w, across.h)};
  const int32_t otherErr[2] = {areaError(cells, other.w, other.h),
                               areaError(cells + other.secondOffset, other.w, other.h)};
  const int32_t e1 = acrossErr[FindMinDelta_2(acrossErr)];
  const int32_t e0 = otherErr[FindMinDelta_2(otherErr)];
  if (w == h && w >= 4 && std::min(e0, e1) >= lookAheadThreshold) {
    int32_t rowStrips[4];
    int32_t colStrips[4];
    for (int32_t i = 0; i < 4; ++i) {
      rowStrips[i] = areaError(cells + i * (h / 4) * kHitGridStride, w, h / 4);
      colStrips[i] = areaError(cells + i * (w / 4), w / 4, h);
    }
    const int32_t er = rowStrips[FindMinDelta_4(rowStrips)];
    const int32_t ec = colStrips[FindMinDelta_4(colStrips)];
    return Direction{!(er < ec), true};
  }
  return Direction{e0 >= e1, false};
}

// ---- Plain coder ----

// Split thresholds of the plain coder by log2 of the area (2..64 cells).
constexpr int32_t kPlainThreshold[7] = {0, 8836, 3481, 1369, 529, 256, 100};

void writeFlag(DspHitTreeProc& t, bool split) { *t.flagCursor++ = split ? 255 : 0; }
void writeValue(DspHitTreeProc& t, int32_t v) { *t.valueCursor++ = valueByte(v); }

void codeSplit(DspHitTreeProc& t, const int32_t* cells, int32_t w, int32_t h);

void codeChild(DspHitTreeProc& t, const int32_t* cells, int32_t w, int32_t h) {
  const AreaStat st = areaStat(cells, w, h);
  if (st.error >= kPlainThreshold[hitAreaLog2(w * h)]) {
    writeFlag(t, true);
    codeSplit(t, cells, w, h);
  } else {
    writeFlag(t, false);
    writeValue(t, st.mean);
  }
}

// An area whose split flag 255 has been written.
void codeSplit(DspHitTreeProc& t, const int32_t* cells, int32_t w, int32_t h) {
  if (w * h == 2) {
    writeValue(t, singleValue(cells[0]));
    writeValue(t, singleValue(cells[w == 2 ? 1 : kHitGridStride]));
    return;
  }
  Direction dir{true, false};
  if (w > 1 && h > 1) {
    dir = chooseDirection(cells, w, h, kPlainThreshold[hitAreaLog2(w * h / 2)]);
    writeFlag(t, dir.direction);
  }
  const HitHalves half = hitHalves(w, h, dir.direction);
  const int32_t* second = cells + half.secondOffset;
  if (dir.lookAhead) {
    writeFlag(t, true);
    codeSplit(t, cells, half.w, half.h);
    writeFlag(t, true);
    codeSplit(t, second, half.w, half.h);
  } else {
    codeChild(t, cells, half.w, half.h);
    codeChild(t, second, half.w, half.h);
  }
}

// ---- Re-coder ----
// One routine for both families: `fresh` false re-codes an area the old
// streams split (Compens: reads the old streams), `fresh` true codes afresh
// an area the old streams merged (NewComp: reads nothing old, the old value
// of the merged ancestor is in lastValue).

class Recoder {
 public:
  explicit Recoder(DspHitTreeProc& t)
      : t_(t), thresholds_(HitTreeThresholds[std::clamp(t.column / 8, 0, 3)]) {}

  void block(int32_t* cells, int32_t row) {
    if (readOldFlag() == 0) {
      t_.lastValue = readOldValue();
      if (CompDeltaMetric(cells, 8, 8, t_.lastValue, 6) < limit(64)) {
        writeFlag(0);
        writeValue(t_.lastValue);
        setArea(cells, 8, 8, t_.lastValue);
      } else {
        writeFlag(255);
        split(cells, 8, 8, row, true);
      }
    } else {
      writeFlag(255);
      split(cells, 8, 8, row, false);
    }
  }

  void split(int32_t* cells, int32_t w, int32_t h, int32_t row, bool fresh) {
    if (w * h == 2) {
      pairCell(cells, row, fresh);
      if (w == 2) {
        pairCell(cells + 1, row, fresh);
      } else {
        pairCell(cells + kHitGridStride, row + 1, fresh);
      }
      return;
    }
    Direction dir{true, false};
    if (w > 1 && h > 1) {
      if (fresh) {
        dir = chooseDirection(cells, w, h, limit(w * h / 2));
        writeFlag(dir.direction ? 255 : 0);
      } else {
        // The old direction byte is kept as it was.
        const uint8_t old = readOldFlag();
        writeFlag(old);
        dir.direction = old != 0;
      }
    }
    const HitHalves half = hitHalves(w, h, dir.direction);
    int32_t* second = cells + half.secondOffset;
    const int32_t secondRow = row + half.secondRow;
    if (dir.lookAhead) {
      writeFlag(255);
      split(cells, half.w, half.h, row, true);
      writeFlag(255);
      split(second, half.w, half.h, secondRow, true);
    } else {
      child(cells, half.w, half.h, row, fresh);
      child(second, half.w, half.h, secondRow, fresh);
    }
  }

 private:
  // A half of an area that is being split.
  void child(int32_t* cells, int32_t w, int32_t h, int32_t row, bool fresh) {
    if (!fresh && readOldFlag() != 0) {
      writeFlag(255);
      split(cells, w, h, row, false);
      return;
    }
    const int32_t lim = limit(w * h);
    const AreaStat st = areaStat(cells, w, h);
    if (st.error >= lim) {
      if (!fresh) t_.lastValue = readOldValue();
      writeFlag(255);
      split(cells, w, h, row, true);
      return;
    }
    if (row >= 1 && row + h < t_.rowLimit) {
      if (!fresh) skipOldValue();
      const int32_t v = clampValue(st.mean);
      writeFlag(0);
      writeValue(v);
      setArea(cells, w, h, v);
      return;
    }
    if (!fresh) t_.lastValue = readOldValue();
    if (CompDeltaMetric(cells, w, h, t_.lastValue, hitAreaLog2(w * h)) < lim) {
      writeFlag(0);
      writeValue(t_.lastValue);
      setArea(cells, w, h, t_.lastValue);
    } else {
      writeFlag(255);
      split(cells, w, h, row, true);
    }
  }

  // One cell of a split pair: border rows keep the old value, other cells
  // take their own clamped single value.
  void pairCell(int32_t* cell, int32_t row, bool fresh) {
    int32_t v;
    if (row == 0 || row == t_.rowLimit - 1) {
      v = fresh ? t_.lastValue : readOldValue();
    } else {
      if (!fresh) skipOldValue();
      v = clampValue(singleValue(*cell));
    }
    writeValue(v);
    setArea(cell, 1, 1, v);
  }

  // Squared threshold of an area of the given cell count.
  int32_t limit(int32_t cells) const {
    const int32_t t = thresholds_[6 - hitAreaLog2(cells)];
    return t * t;
  }

  uint8_t readOldFlag() { return *t_.flagCursor++; }
  int32_t readOldValue() { return *t_.valueCursor++; }
  void skipOldValue() { ++t_.valueCursor; }
  void writeFlag(uint8_t f) { *t_.outFlags++ = f; }
  void writeValue(int32_t v) { *t_.outValues++ = valueByte(v); }
  // Sets the area to what a value byte v decodes to.
  static void setArea(int32_t* cells, int32_t w, int32_t h, int32_t v) {
    ZalKvadrBlok(cells, w, h, valueByte(v));
  }

  DspHitTreeProc& t_;
  const int32_t* thresholds_;
};

}  // namespace

// ---- Plain coder entry points ----

void DspHitTreeProc::CompBlok_3_Lev(int32_t* cell) {
  const AreaStat st = areaStat(cell, 8, 8);
  if (st.error < kPlainThreshold[6]) {
    writeFlag(*this, false);
    writeValue(*this, st.mean);
  } else {
    writeFlag(*this, true);
    codeSplit(*this, cell, 8, 8);
  }
}

void DspHitTreeProc::CompVertBlok_4_8(int32_t* cell) { codeSplit(*this, cell, 4, 8); }
void DspHitTreeProc::CompGorBlok_8_4(int32_t* cell) { codeSplit(*this, cell, 8, 4); }
void DspHitTreeProc::CompBlok_2_Lev(int32_t* cell) { codeSplit(*this, cell, 4, 4); }
void DspHitTreeProc::CompVertBlok_2_8(int32_t* cell) { codeSplit(*this, cell, 2, 8); }
void DspHitTreeProc::CompGorBlok_8_2(int32_t* cell) { codeSplit(*this, cell, 8, 2); }
void DspHitTreeProc::CompVertBlok_2_4(int32_t* cell) { codeSplit(*this, cell, 2, 4); }
void DspHitTreeProc::CompGorBlok_4_2(int32_t* cell) { codeSplit(*this, cell, 4, 2); }
void DspHitTreeProc::CompBlok_1_Lev(int32_t* cell) { codeSplit(*this, cell, 2, 2); }
void DspHitTreeProc::CompVertBlok_1_8(int32_t* cell) { codeSplit(*this, cell, 1, 8); }
void DspHitTreeProc::CompGorBlok_8_1(int32_t* cell) { codeSplit(*this, cell, 8, 1); }
void DspHitTreeProc::CompVertBlok_1_4(int32_t* cell) { codeSplit(*this, cell, 1, 4); }
void DspHitTreeProc::CompGorBlok_4_1(int32_t* cell) { codeSplit(*this, cell, 4, 1); }
void DspHitTreeProc::CompVertBlok_1_2(int32_t* cell) { codeSplit(*this, cell, 1, 2); }
void DspHitTreeProc::CompGorBlok_2_1(int32_t* cell) { codeSplit(*this, cell, 2, 1); }

void DspHitTreeProc::CompressBlok(HitLevelRecord* rec) {
  flagCursor = rec->flags;
  valueCursor = rec->values;
  for (int32_t c = 0; c < 32; c += 8) CompBlok_3_Lev(&rec->grid[0][c]);
}

// ---- Re-coder entry points ----

void DspHitTreeProc::CompensBlok_3_Lev(int32_t* cell, int32_t row) { Recoder(*this).block(cell, row); }

#define KEST_RECODE_MEMBERS(shape, w, h)                                                                 \
  void DspHitTreeProc::Compens##shape(int32_t* cell, int32_t row) { Recoder(*this).split(cell, w, h, row, false); } \
  void DspHitTreeProc::NewComp##shape(int32_t* cell, int32_t row) { Recoder(*this).split(cell, w, h, row, true); }

KEST_RECODE_MEMBERS(VertBlok_4_8, 4, 8)
KEST_RECODE_MEMBERS(GorBlok_8_4, 8, 4)
KEST_RECODE_MEMBERS(Blok_2_Lev, 4, 4)
KEST_RECODE_MEMBERS(VertBlok_2_8, 2, 8)
KEST_RECODE_MEMBERS(GorBlok_8_2, 8, 2)
KEST_RECODE_MEMBERS(VertBlok_2_4, 2, 4)
KEST_RECODE_MEMBERS(GorBlok_4_2, 4, 2)
KEST_RECODE_MEMBERS(VertBlok_1_8, 1, 8)
KEST_RECODE_MEMBERS(GorBlok_8_1, 8, 1)
KEST_RECODE_MEMBERS(Blok_1_Lev, 2, 2)
KEST_RECODE_MEMBERS(VertBlok_1_4, 1, 4)
KEST_RECODE_MEMBERS(GorBlok_4_1, 4, 1)
KEST_RECODE_MEMBERS(VertBlok_1_2, 1, 2)
KEST_RECODE_MEMBERS(GorBlok_2_1, 2, 1)

#undef KEST_RECODE_MEMBERS

// Entered after the block's flag 255 is written; no merge test of its own.
void DspHitTreeProc::NewCompBlok_3_Lev(int32_t* cell, int32_t row) { Recoder(*this).split(cell, 8, 8, row, true); }

void DspHitTreeProc::CompensBlok(HitLevelRecord* rec) {
  std::memcpy(flagCopy, rec->flags, sizeof flagCopy);
  std::memcpy(valueCopy, rec->values, sizeof valueCopy);
  rowLimit = 8;
  flagCursor = flagCopy;
  valueCursor = valueCopy;
  outFlags = rec->flags;
  outValues = rec->values;
  for (int32_t c = 0; c < 32; c += 8) {
    column = c;
    CompensBlok_3_Lev(&rec->grid[0][c], 0);
  }
}

}  // namespace kest
