// Ring and slot helpers shared by the paths of complex_mdct.
#pragma once

#include <cstring>

#include "dsp/qmf.h"

namespace kest::mdct_detail {

constexpr int kFrame = 1024;

// Rotates a ring table one place towards the front: entry k takes entry
// k + 1, the last entry takes the old first one (whose storage is reused).
template <int N>
void RotateRing(float* (&ring)[N]) {
  float* const first = ring[0];
  for (int k = 0; k + 1 < N; ++k) ring[k] = ring[k + 1];
  ring[N - 1] = first;
}

// The 32 samples that start at `start` of the run formed by frame a followed
// by frame b; a slot that straddles the two frames is gathered into scratch.
inline const float* SlotOfRun(const float* a, const float* b, int start, float* scratch) {
  if (start + 32 <= kFrame) return a + start;
  if (start >= kFrame) return b + (start - kFrame);
  const int fromA = kFrame - start;
  std::memcpy(scratch, a + start, sizeof(float) * fromA);
  std::memcpy(scratch + fromA, b, sizeof(float) * (32 - fromA));
  return scratch;
}

// Destination of the 32 samples that start at `start` of the run a, b. The
// synthesis positions (352 + 32r, 192 + 32r) never straddle the frames.
inline float* SlotDestination(float* a, float* b, int start) {
  return start < kFrame ? a + start : b + (start - kFrame);
}

// One bank's analysis of `rows` rows; row r takes the samples that end at
// lastOfRow0 + 32r of the run a, b.
inline void AnalyseRun(DspFloatDctQMF& bank, const float* a, const float* b, float* matrix,
                       int lastOfRow0, float* scratch, int rows = 32) {
  for (int r = 0; r < rows; ++r) {
    bank.Analysis(matrix + 32 * r, SlotOfRun(a, b, lastOfRow0 - 31 + 32 * r, scratch));
  }
}

// One bank's synthesis of rows first..last-1 of a block; row r becomes the
// samples from firstOfRow0 + 32r of the run a, b.
inline void SynthesiseRun(DspFloatDctQMF& bank, const float* matrix, float* a, float* b,
                          int firstOfRow0, int first, int last) {
  for (int r = first; r < last; ++r) {
    bank.Synthesis(matrix + 32 * r, SlotDestination(a, b, firstOfRow0 + 32 * r));
  }
}

}  // namespace kest::mdct_detail
