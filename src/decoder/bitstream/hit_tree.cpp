// Expansion of hit-tree streams into a gain grid.
#include "decoder/bitstream/hit_tree.h"

namespace kest {

namespace {

bool readFlag(DspHitTreeProc& t) { return *t.flagCursor++ != 0; }

int32_t readValue(DspHitTreeProc& t) { return static_cast<int32_t>(*t.valueCursor++); }

void expandSplit(DspHitTreeProc& t, int32_t* cells, int32_t w, int32_t h);

// A half of a split area: its flag, then either its own subtree or one value
// for the whole half.
void expandChild(DspHitTreeProc& t, int32_t* cells, int32_t w, int32_t h) {
  if (readFlag(t)) {
    expandSplit(t, cells, w, h);
  } else {
    ZalKvadrBlok(cells, w, h, readValue(t));
  }
}

// An area whose split flag has been read: a pair takes two values (first
// cell first); a strip is halved along its length; any other area reads its
// direction flag first.
void expandSplit(DspHitTreeProc& t, int32_t* cells, int32_t w, int32_t h) {
  if (w * h == 2) {
    cells[0] = readValue(t) * 16;
    cells[w == 2 ? 1 : kHitGridStride] = readValue(t) * 16;
    return;
  }
  const bool direction = (w > 1 && h > 1) ? readFlag(t) : true;
  const HitHalves half = hitHalves(w, h, direction);
  expandChild(t, cells, half.w, half.h);
  expandChild(t, cells + half.secondOffset, half.w, half.h);
}

}  // namespace

void ZalKvadrBlok(int32_t* cells, int32_t w, int32_t h, int32_t value) {
  // Values come from signed bytes; the product wraps like every fixed-point
  // product should a caller pass more.
  const int32_t cell = static_cast<int32_t>(static_cast<uint32_t>(value) * 16u);
  for (int32_t r = 0; r < h; ++r) {
    for (int32_t c = 0; c < w; ++c) cells[r * kHitGridStride + c] = cell;
  }
}

void DspHitTreeProc::DecompBlok_3_Lev(int32_t* cell) {
  if (readFlag(*this)) {
    expandSplit(*this, cell, 8, 8);
  } else {
    ZalKvadrBlok(cell, 8, 8, readValue(*this));
  }
}

void DspHitTreeProc::DecompVertBlok_4_8(int32_t* cell) { expandSplit(*this, cell, 4, 8); }
void DspHitTreeProc::DecompGorBlok_8_4(int32_t* cell) { expandSplit(*this, cell, 8, 4); }
void DspHitTreeProc::DecompBlok_2_Lev(int32_t* cell) { expandSplit(*this, cell, 4, 4); }
void DspHitTreeProc::DecompVertBlok_2_8(int32_t* cell) { expandSplit(*this, cell, 2, 8); }
void DspHitTreeProc::DecompGorBlok_8_2(int32_t* cell) { expandSplit(*this, cell, 8, 2); }
void DspHitTreeProc::DecompVertBlok_2_4(int32_t* cell) { expandSplit(*this, cell, 2, 4); }
void DspHitTreeProc::DecompGorBlok_4_2(int32_t* cell) { expandSplit(*this, cell, 4, 2); }
void DspHitTreeProc::DecompBlok_1_Lev(int32_t* cell) { expandSplit(*this, cell, 2, 2); }
void DspHitTreeProc::DecompVertBlok_1_8(int32_t* cell) { expandSplit(*this, cell, 1, 8); }
void DspHitTreeProc::DecompVertBlok_1_4(int32_t* cell) { expandSplit(*this, cell, 1, 4); }
void DspHitTreeProc::DecompGorBlok_8_1(int32_t* cell) { expandSplit(*this, cell, 8, 1); }
void DspHitTreeProc::DecompGorBlok_4_1(int32_t* cell) { expandSplit(*this, cell, 4, 1); }
void DspHitTreeProc::DecompVertBlok_1_2(int32_t* cell) { expandSplit(*this, cell, 1, 2); }
void DspHitTreeProc::DecompGorBlok_2_1(int32_t* cell) { expandSplit(*this, cell, 2, 1); }

void DspHitTreeProc::DecompressBlok(HitLevelRecord* rec) {
  flagCursor = rec->flags;
  valueCursor = rec->values;
  for (int32_t c = 0; c < 32; c += 8) DecompBlok_3_Lev(&rec->grid[0][c]);
}

}  // namespace kest
