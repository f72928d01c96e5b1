// Normalised spectral autocorrelation over a band of a magnitude spectrum,
// shared by the switch recogniser and the up/down comparator.
#pragma once

namespace kest {

// For lag L = 0..lags-1, over i = 0..width-lags-1 with x = mag[start + i + L]
// and y = mag[start + i], in double precision, each sum taken in order of i:
// out[L] = sum(x y) / sqrt(sum(x^2) sum(y^2)), or sum(x y) when that product
// is 0. Rounding can lift the quotient a hair above 1; it is limited to 1.
// Requires width > lags.
void LagAutocorr(const float* mag, int start, int width, int lags, float* out);

// The three sums of every lag, in double precision, each taken in order of
// i: sxy[L], sxx[L] for L = 0..lags-1 and the lag-independent *syy. The plain
// routine is the reference; the SIMD ones beside it give the same bits, and
// LagAutocorr uses the form chosen in analysis_forms.h. Requires
// width > lags > 0.
void LagSums_c(const float* band, int width, int lags, double* sxy, double* sxx, double* syy);
// Parts of the SIMD routines done the plain way: the band in double
// precision (v) with its squares (sq) and *syy; and lags from..lags-1 one
// at a time from them.
void LagSumsPrepare(const float* band, int width, int lags, double* v, double* sq, double* syy);
void LagSumsRest(const double* v, const double* sq, int terms, int from, int lags, double* sxy, double* sxx);
#if defined(__x86_64__)
void LagSums_sse2(const float* band, int width, int lags, double* sxy, double* sxx, double* syy);
void LagSums_avx2(const float* band, int width, int lags, double* sxy, double* sxx, double* syy);
#endif

}  // namespace kest
