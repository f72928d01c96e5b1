// In-place radix-2 complex FFTs of the signal-processing library and their
// twiddle tables.
//
// Direction convention of every transform here: dir != 0 is the forward
// transform X[k] = sum x[m] e^(-2 pi j mk/N), unscaled; dir == 0 is the inverse
// x[m] = (1/N) sum X[k] e^(+2 pi j mk/N). Input and output in natural order.
#pragma once

#include "dsp/complex.h"

namespace kest {

// Floats in each twiddle table.
inline constexpr int kFftTableSize = 131072;
// Largest transform order with a block in the tables (65536 points).
inline constexpr int kFftMaxOrder = 16;

// Fills a whole kFftTableSize-float table with the twiddles of the forward
// (e^-j theta) or inverse (e^+j theta) direction. The table is a run of blocks
// for N = 65536, 32768, ..., 4 points; the N-point block starts at float
// kFftTableSize - 2N and holds the N/2 twiddles w_i (theta_i = pi i/(N/2)) in
// groups of four: s_i..s_i+3, then (c_i - s_i)..(c_i+3 - s_i+3), where
// w = c + j s. Each returns the table's first float.
float SG_internal_prepare_forw(float* table);
float SG_internal_prepare_backw(float* table);

// Builds the library's two shared twiddle tables (once; later calls return at
// once). Safe to call from any thread; the accessors below call it too.
void InitFftTables();
// The shared tables, complete and read-only.
const float* fft_forw_table();
const float* fft_backw_table();
// The block for 2^n points of a table (n = 2..16).
inline const float* FftTableBlock(const float* table, int n) {
  return table + (kFftTableSize - (2 << n));
}

// Plain FFT with twiddles by recurrence; any order n = 1..30, any alignment.
void simp_furie(complex_t* x, int n, int dir);
// The plain routine (the reference) and the SIMD one beside it; simp_furie
// uses the form chosen in dsp_forms.h. All give the same bits. The SIMD one
// takes each stage's twiddles from a table that the recurrence itself
// filled, once per order and direction (orders 3..16; others go to the plain
// routine), so that the butterflies of a stage run four at a time (AVX2).
void simp_furie_c(complex_t* x, int n, int dir);
#if defined(__x86_64__)
void simp_furie_avx2(complex_t* x, int n, int dir);
// The butterfly stages of simp_furie_avx2 (output in bit-reversed order,
// unscaled), n = 3..16. Stage h (half-size h = 2^(n-1) .. 1) takes twiddle j
// as (re[2 (h + j)], im[2 (h + j)]), each value stored twice in a row.
void SimpFurieStages_avx2(complex_t* x, int n, const float* re, const float* im);
#endif
// Table-driven FFT: n = 1..16; `table` is the 2^n-point block of the table of
// the same direction (fft_forw_table for dir != 0, fft_backw_table for
// dir == 0). No alignment requirement. The inverse scales by exactly 1/N.
void fftsse_ex(complex_t* x, int n, int dir, const float* table);
// The butterfly stages of fftsse_ex (output in bit-reversed order, unscaled;
// n = 1..16). The plain routine is the reference; the SIMD ones beside it
// give the same bits, and fftsse_ex uses the form chosen in dsp_forms.h.
void FftButterflies_c(complex_t* x, int n, int dir, const float* table);
#if defined(__x86_64__)
void FftButterflies_sse2(complex_t* x, int n, int dir, const float* table);
// Four complex values per register from the table stages on (AVX2).
void FftButterflies_avx2(complex_t* x, int n, int dir, const float* table);
// The two last stages (half-sizes 2 and 1) of the SIMD routines, count >= 4.
void FftShortStages_sse2(complex_t* x, unsigned count, int dir);
#endif

// Dispatchers: furie uses simp_furie forwards and fftsse_ex backwards;
// sse_furie uses fftsse_ex in both directions.
void furie(complex_t* x, int n, int dir);
void sse_furie(complex_t* x, int n, int dir);

}  // namespace kest
