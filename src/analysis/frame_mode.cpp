/*
 * Holds the mode value and frame-mode tables and maps a chunk's classes to a frame mode: each
 * class is clamped to a class number 0..3, and the three numbers index FrameModeTable.
 */
#include "analysis/frame_mode.h"

namespace kest {

const int32_t ModeValueTable[kFrameModes] = {-128, -96, -64, -32, 0, 32, 64, 96, 127};

// Rows: classA; within a row, classB; within that, the bandwidth class.
const uint8_t FrameModeTable[64] = {
    2, 1, 0, 0, 3, 2, 1, 1, 4, 3, 2, 2, 6, 5, 4, 4,  // classA 0
    3, 2, 1, 1, 4, 3, 2, 2, 6, 5, 4, 4, 7, 6, 5, 5,  // classA 64
    4, 3, 2, 2, 5, 4, 3, 3, 7, 7, 6, 6, 7, 7, 7, 7,  // classA 128
    5, 4, 3, 3, 7, 6, 5, 5, 7, 7, 7, 7, 8, 8, 8, 8,  // classA 192
};

int32_t ClassOfCounts(const int32_t counts[4]) {
  int best = 0;
  for (int i = 1; i < 4; ++i)
    if (counts[i] >= counts[best]) best = i;
  return 64 * best;
}

}  // namespace kest

namespace {

int ClassNumber(int cls) {
  const int n = cls / 64;
  // Negative classes give 0 and classes from 256 up give 3; 100 gives 1.
  return n < 0 ? 0 : n > 3 ? 3 : n;
}

}  // namespace

int Pellum__ManageFile_Mem_Mixer_v12(int classA, int classB, int bandwidthClass) {
  return kest::FrameModeTable[ClassNumber(classA) * 16 + ClassNumber(classB) * 4 +
                              ClassNumber(bandwidthClass)];
}
