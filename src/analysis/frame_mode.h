// Frame-mode choice of a chunk: the chunk's classes (each 0, 64, 128 or 192)
// select one of nine frame modes, and each mode has a mode value that shifts
// the psychoacoustic thresholds and steers the bitrate model.
#pragma once

#include <cstdint>

namespace kest {

constexpr int kFrameModes = 9;

// Mode value of frame mode 0..8: -128, -96, ..., 96, 127.
extern const int32_t ModeValueTable[kFrameModes];

// Frame mode of (classA / 64) x 16 + (classB / 64) x 4 + (bandwidthClass / 64).
extern const uint8_t FrameModeTable[64];

// The class 0, 64, 128 or 192 of a group of four counts: 64 times the index
// of the largest count, ties going to the higher index.
int32_t ClassOfCounts(const int32_t counts[4]);

}  // namespace kest

// The frame mode 0..8 of a chunk's classes. Class values are taken by their
// two-bit class number (value / 64, limited to 0..3).
int Pellum__ManageFile_Mem_Mixer_v12(int classA, int classB, int bandwidthClass);
