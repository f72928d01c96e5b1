// Interim hit-tree expansion used until the shared hit-tree module is in the
// tree; same stream grammar (one recursive rule over the area's shape).
#pragma once

#include <cstdint>

// Expands an 8 by 8 area of a grid whose rows lie 32 values apart, reading split flags and signed
// value bytes from two cursors that it advances.
struct DspHitTreeProc {
  uint8_t* flagCursor;
  int8_t* valueCursor;

  void DecompBlok_3_Lev(int32_t* cell) {
    if (Flag()) {
      Split(cell, 8, 8);
    } else {
      Fill(cell, 8, 8, Value());
    }
  }

 private:
  bool Flag() { return *flagCursor++ != 0; }
  int32_t Value() { return static_cast<int32_t>(*valueCursor++) * 16; }
  static void Fill(int32_t* cell, int w, int h, int32_t v) {
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) cell[r * 32 + c] = v;
  }
  void Half(int32_t* cell, int w, int h) {
    if (w * h == 2) {
      cell[0] = Value();
      // A two-cell area takes its two values directly, with no flag; the second cell lies right of
      // the first when w is 2, else one row below.
      cell[w == 2 ? 1 : 32] = Value();
    } else if (Flag()) {
      Split(cell, w, h);
    } else {
      Fill(cell, w, h, Value());
    }
  }
  void Split(int32_t* cell, int w, int h) {
    bool halveWidth;
    if (w == 1 || h == 1) {
      halveWidth = h == 1;
    } else {
      const bool d = Flag();
      const bool widthLonger = w >= h;
      halveWidth = d ? widthLonger : !widthLonger;
    }
    if (halveWidth) {
      Half(cell, w / 2, h);
      Half(cell + w / 2, w / 2, h);
    } else {
      Half(cell, w, h / 2);
      Half(cell + 32 * (h / 2), w, h / 2);
    }
  }
};
