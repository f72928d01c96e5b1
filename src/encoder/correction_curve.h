// The per-frame correction curve: after the first pass each frame's mode and
// weighted coded size, smoothed over 31 frames, choose a multiplier of the
// global quantiser for the correction passes; the multipliers average 1.
#pragma once

#include <cstdint>

#include "decoder/bitstream/container.h"  // kBlockFrames

namespace kest {

struct FrameStat {
  double mult;    // smoothed mode, then the frame's multiplier
  double ratio;   // smoothed weighted size, then that size over the mean
  int32_t man;    // the frame's mode 0..8
  int32_t wsize;  // the frame's weighted coded size
};

// Weight of a frame by its position in its block (0..429); 2048 stands for 1.
int16_t BlockPositionWeight(int position);

// ((size - hitSize) x weight[position] + 64) >> 7, an arithmetic shift.
int32_t WeightedFrameSize(int32_t size, int32_t hitSize, int position);

// Class of a size ratio: the first c with ratio <= T[c] for the thresholds
// 0.588, 0.769, 0.909, 1.1, 1.3, 1.7; 6 above 1.7; 0 when not a number.
int RatioClass(double ratio);
// Row of the multiplier table for a smoothed mode: trunc(mode + 0.5) held
// within 0..8.
int ModeRow(double smoothedMode);
// The multiplier table, rows by mode 0..8 and columns by ratio class 0..6.
double CurveMultiplier(int row, int ratioClass);

// Called per frame after its class and multiplier are known and before the
// multipliers are normalised: stat.ratio is the frame's ratio to the mean
// and stat.mult its table multiplier.
using CurveFrameHook = void (*)(void* context, int frame, int row, int ratioClass, const FrameStat& stat);

// Smoothing of the curve: stores in each of the n frames ratio = the sum of
// wsize over its 31-frame window (frames i - 14 .. i + 16) / 496 and
// mult = the sum of man over the window / 31. Window positions before the
// first frame are mirrored (position -j stands for frame j), positions past
// the last frame, or beyond a pass shorter than the window, take the last
// frame. Returns the sum of wsize over the n frames.
int64_t SmoothFrameStats(FrameStat* stats, int n);

// Computes the curve over the n frames that the first pass coded: smoothing,
// ratio to the mean (total / 16n), the table multiplier by mode row and ratio
// class, then all multipliers scaled to average 1. With n = 0 nothing changes.
void ComputeCorrectionCurve(FrameStat* stats, int n, CurveFrameHook hook = nullptr, void* context = nullptr);

}  // namespace kest
