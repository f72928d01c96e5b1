// Normalised spectral autocorrelation over a band of a magnitude spectrum,
// shared by the switch recogniser and the up/down comparator.
#pragma once

namespace kest {

// For lag L = 0..lags-1, over i = 0..width-lags-1 with x = mag[start + i + L]
// and y = mag[start + i], in double precision:
// out[L] = sum(x y) / sqrt(sum(x^2) sum(y^2)), or sum(x y) when that product
// is 0. Rounding can lift the quotient a hair above 1; it is limited to 1.
// Requires width > lags.
void LagAutocorr(const float* mag, int start, int width, int lags, float* out);

}  // namespace kest
