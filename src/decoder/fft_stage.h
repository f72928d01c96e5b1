// One radix-2 stage of the decoder's block-floating-point FFT (512 complex
// values, re then im), with the peak search of the stage's outputs.
//
// Every input value is first shifted left by k (the shift the previous
// stage's peak asked for) and halved; a butterfly gives (u + v) / 2 and
// (u - v) w at a quarter of the textbook scale, w = cos - i sin from the
// stage's twiddle rows. Returns the peak: the largest v ^ (v >> 31) over
// the outputs, at least 16384.
//
// FftStage_c is the plain form and the reference; FftStage_sse41 computes
// the same values with SSE4.1 (x86-64, chosen at run time when the CPU has
// it). FftStageKernel() is the one chosen for this CPU, picked once.
#pragma once

#include <cstdint>

namespace kest {

using FftStageFn = int32_t (*)(int32_t* z, int h, int k, const int32_t* cosRow, const int32_t* sinRow);

int32_t FftStage_c(int32_t* z, int h, int k, const int32_t* cosRow, const int32_t* sinRow);
#if defined(__x86_64__)
int32_t FftStage_sse41(int32_t* z, int h, int k, const int32_t* cosRow, const int32_t* sinRow);
#endif

struct FftStageVersion {
  const char* name;
  FftStageFn fn;
};
// The versions this CPU can run, the plain one first.
int FftStageVersions(FftStageVersion out[4]);

FftStageFn FftStageKernel();

}  // namespace kest
