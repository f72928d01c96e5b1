/*
 * Computes lag autocorrelation curves over a band of magnitudes. The chosen lagSums form gathers
 * the cross sums and energies per lag, and LagAutocorr turns them into normalised coefficients,
 * limited to 1 from above. LagSumsPrepare and LagSumsRest give the same sums in two passes: first
 * the values and their squares, then the per-lag sums over them.
 */
#include "analysis/lag_corr.h"

#include <cmath>
#include <vector>

#include "analysis/analysis_forms.h"

namespace kest {

void LagSums_c(const float* band, int width, int lags, double* sxy, double* sxx, double* syy) {
  // Every lag sums the same count of terms, width - lags, so band[i + lag] stays below width:
  // width 209 with 64 lags gives 145 terms.
  const int terms = width - lags;
  // sum(y^2) is the same for every lag.
  double yy = 0.0;
  for (int i = 0; i < terms; ++i) {
    const double y = band[i];
    yy += y * y;
  }
  *syy = yy;
  for (int lag = 0; lag < lags; ++lag) {
    double xy = 0.0;
    double xx = 0.0;
    for (int i = 0; i < terms; ++i) {
      const double x = band[i + lag];
      const double y = band[i];
      xy += x * y;
      xx += x * x;
    }
    sxy[lag] = xy;
    sxx[lag] = xx;
  }
}

void LagSumsPrepare(const float* band, int width, int lags, double* v, double* sq, double* syy) {
  for (int j = 0; j < width; ++j) {
    v[j] = band[j];
    sq[j] = v[j] * v[j];
  }
  double yy = 0.0;
  for (int i = 0; i < width - lags; ++i) yy += sq[i];
  *syy = yy;
}

void LagSumsRest(const double* v, const double* sq, int terms, int from, int lags, double* sxy, double* sxx) {
  for (int lag = from; lag < lags; ++lag) {
    double xy = 0.0;
    double xx = 0.0;
    for (int i = 0; i < terms; ++i) {
      xy += v[i + lag] * v[i];
      xx += sq[i + lag];
    }
    sxy[lag] = xy;
    sxx[lag] = xx;
  }
}

void LagAutocorr(const float* mag, int start, int width, int lags, float* out) {
  // At least one term per lag is needed; otherwise out is left unchanged.
  if (lags <= 0 || width <= lags) return;
  constexpr int kStackLags = 256;  // the classifiers use 64
  double stackSums[2 * kStackLags];
  std::vector<double> heapSums;
  double* sxy = stackSums;
  // Up to 256 lags the two sum rows sit on the stack; more lags use a vector.
  if (lags > kStackLags) {
    heapSums.resize(2 * static_cast<size_t>(lags));
    sxy = heapSums.data();
  }
  double* const sxx = sxy + lags;
  double syy = 0.0;
  ChosenAnalysisForms().lagSums(mag + start, width, lags, sxy, sxx, &syy);
  for (int lag = 0; lag < lags; ++lag) {
    const double energy = sxx[lag] * syy;
    // A zero energy product keeps the raw cross sum in place of a division by zero.
    double r = energy == 0.0 ? sxy[lag] : sxy[lag] / std::sqrt(energy);
    if (r > 1.0) r = 1.0;  // rounding can lift the quotient a hair above 1
    out[lag] = static_cast<float>(r);
  }
}

}  // namespace kest
