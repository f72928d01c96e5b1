// The inner loops of the decoder's fixed-point signal path, each in a plain
// form (the reference) and in faster forms for the CPU at hand. One table of
// the forms to use is filled once, at first use, from the CPU's features;
// tests compare every form the CPU runs with the plain one, bit for bit.
//
// FFT stage: one radix-2 stage of the block-floating-point FFT (512 complex
// values, re then im) with the peak search of its outputs. Every input value
// is first shifted left by k (the shift the previous stage's peak asked
// for) and halved; a butterfly gives (u + v) / 2 and (u - v) w at a quarter
// of the textbook scale, w = cos - i sin from the stage's twiddle rows.
// Returns the largest v ^ (v >> 31) over the outputs, at least 16384.
//
// QMF analysis sums: for k = 0..31, work[k] = the sum over the even rows r
// of Hi(rows[r][k], P[32 r + k]) and work[32 + k] the same over the odd
// rows (ten rows, 32-bit wrapping sums).
//
// QMF synthesis sums: for k = 0..31, out[k] = (the sum over the ten rows of
// Hi(rows[r][k + 32 (r & 1)], P[32 r + k]) + 4096) >> 13.
#pragma once

#include <cstdint>

namespace kest {

using FftStageFn = int32_t (*)(int32_t* z, int h, int k, const int32_t* cosRow, const int32_t* sinRow);
using QmfAnalysisSumsFn = void (*)(int32_t* const* rows, const int32_t* P, int32_t* work);
using QmfSynthesisSumsFn = void (*)(int32_t* const* rows, const int32_t* P, int32_t* out);

struct DspKernels {
  const char* name;
  FftStageFn fftStage;
  QmfAnalysisSumsFn qmfAnalysisSums;
  QmfSynthesisSumsFn qmfSynthesisSums;
};

// The forms this CPU runs, the plain one first; returns their number.
int DspKernelSets(const DspKernels* out[4]);
// The fastest form this CPU runs, chosen once.
const DspKernels& Kernels();

// The plain forms.
int32_t FftStage_c(int32_t* z, int h, int k, const int32_t* cosRow, const int32_t* sinRow);
void QmfAnalysisSums_c(int32_t* const* rows, const int32_t* P, int32_t* work);
void QmfSynthesisSums_c(int32_t* const* rows, const int32_t* P, int32_t* out);

#if defined(__x86_64__)
// SSE4.1 forms (src/decoder/x86/).
int32_t FftStage_sse41(int32_t* z, int h, int k, const int32_t* cosRow, const int32_t* sinRow);
void QmfAnalysisSums_sse41(int32_t* const* rows, const int32_t* P, int32_t* work);
void QmfSynthesisSums_sse41(int32_t* const* rows, const int32_t* P, int32_t* out);
#endif

}  // namespace kest
