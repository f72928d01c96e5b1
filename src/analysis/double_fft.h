// Double-precision FFT unit of the signal classifiers: real float blocks in,
// unscaled complex double spectra out, plus a periodic raised-cosine window.
// Tables are kept per power-of-two length and built once; a length's table
// is complete before any caller can read it.
#pragma once

namespace kest {

constexpr int kAnalysisFftMaxLog2 = 13;  // lengths 1 .. 8192
constexpr int kAnalysisFftMaxLength = 1 << kAnalysisFftMaxLog2;

// Builds the tables of the lengths the classifiers use (2048, 1024, 64).
// Call before the first analysis; later calls do nothing.
void InitAnalysisFftTables();

// Build the coefficient, reordering and window table of length n when it does
// not exist yet. Lengths that are not a power of two in range are ignored.
void FFTInitCoefsD(int n);
void FFTInitSort(int n);
void InitHumming(int n);

// out[j] = sum over t of in[t] e^(+2 pi i j t / n), j = 0..n-1, as n
// interleaved (re, im) doubles. n must be a power of two up to
// kAnalysisFftMaxLength; other lengths leave out untouched.
void FFT_f2dd(const float* in, double* out, int n);

// The reordering step of FFT_f2dd alone: out[2 rev(t)] = in[t] as double,
// out[2 rev(t) + 1] = 0. False, with out untouched, for lengths out of range.
bool ReorderReal(const float* in, double* out, int n);

// The radix-2 butterflies alone, in place on n complex doubles already in
// bit-reversed order.
void CalcFFTD(double* data, int n);
// The plain butterflies (the reference) and the SIMD ones beside them;
// CalcFFTD uses the form chosen in analysis_forms.h. All give the same bits.
void CalcFFTD_c(double* data, int n);
#if defined(__x86_64__)
void CalcFFTD_sse2(double* data, int n);
void CalcFFTD_avx2(double* data, int n);
#endif

// The magnitudes of the first n / 2 bins of a real block: mag[j] =
// |FFT_f2dd(in, n)[j]| (the square root in double precision, stored as
// float), j = 0..n/2-1, exactly as FFT_f2dd followed by Conv_dd2f gives
// them. work holds 2n doubles of scratch (best aligned to 32 bytes); its
// contents afterwards are unspecified. n must be a power of two from 2 up to
// kAnalysisFftMaxLength; other lengths leave mag untouched.
void FFT_f2mag(const float* in, double* work, float* mag, int n);
// A zeroed work area of 2n doubles for FFT_f2mag (and FFT_f2dd's output),
// aligned to 64 bytes; null when memory is short. Free it with FreeFftWork.
double* AllocateFftWork(int n);
void FreeFftWork(double* work);
// The plain routine (the reference: FFT_f2dd's steps and Conv_dd2f_c) and
// the SIMD ones beside it; FFT_f2mag uses the form chosen in
// analysis_forms.h. All give the same bits. The SSE2 one chains the SSE2
// butterflies and magnitudes; the AVX2 one works on separate real and
// imaginary rows, reorders and runs the first three stages in registers
// straight from the floats, runs the later stages two at a time, and takes
// the last stage's sums only for the bins it returns, with their magnitudes.
void FFT_f2mag_c(const float* in, double* work, float* mag, int n);
#if defined(__x86_64__)
void FFT_f2mag_sse2(const float* in, double* work, float* mag, int n);
void FFT_f2mag_avx2(const float* in, double* work, float* mag, int n);
#endif

// The coefficient table of length n as two rows, the cosines and the sines
// (the same doubles as AnalysisFftCoefs): w(j) of the stage of span m is
// (cos[m + j], sin[m + j]), so every stage starts at an index that is a
// multiple of its span. Null rows for lengths out of range.
struct AnalysisFftSplitCoefs {
  const double* cos;
  const double* sin;
};
AnalysisFftSplitCoefs AnalysisFftSplit(int n);

// buf[i] *= w[i] with w[i] = 0.5 (1 - cos(2 pi i / n)). n must be a power of
// two of at least 4; other lengths leave buf untouched.
void ApplyHamming(float* buf, int n);

// Read-only views of the built tables (null for lengths out of range); the
// table is built first when missing.
const double* AnalysisFftCoefs(int n);  // n - 1 complex (cos, sin), stage by stage
const int* AnalysisFftOrder(int n);     // bit reversal of 0..n-1
const float* AnalysisWindow(int n);

// out[j] = |(re, im)[j]| in double precision, stored as float, j = 0..count-1.
void Conv_dd2f(const double* in, float* out, int count);
// The plain routine (the reference) and the SIMD one beside it; Conv_dd2f
// uses the form chosen in analysis_forms.h. All give the same bits.
void Conv_dd2f_c(const double* in, float* out, int count);
#if defined(__x86_64__)
void Conv_dd2f_sse2(const double* in, float* out, int count);
#endif

}  // namespace kest
