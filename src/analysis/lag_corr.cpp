#include "analysis/lag_corr.h"

#include <cmath>

namespace kest {

void LagAutocorr(const float* mag, int start, int width, int lags, float* out) {
  const int terms = width - lags;
  const float* band = mag + start;
  for (int lag = 0; lag < lags; ++lag) {
    double sxy = 0.0;
    double sxx = 0.0;
    double syy = 0.0;
    for (int i = 0; i < terms; ++i) {
      const double x = band[i + lag];
      const double y = band[i];
      sxy += x * y;
      sxx += x * x;
      syy += y * y;
    }
    const double energy = sxx * syy;
    double r = energy == 0.0 ? sxy : sxy / std::sqrt(energy);
    if (r > 1.0) r = 1.0;
    out[lag] = static_cast<float>(r);
  }
}

}  // namespace kest
