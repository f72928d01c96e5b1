// The lag sums with SSE2: two lags per register (lag_corr_simd.h).
#if defined(__x86_64__)
#include <emmintrin.h>

#include "analysis/lag_corr.h"
#include "analysis/x86/double_lanes_sse2.h"
#include "analysis/x86/lag_corr_simd.h"

namespace kest {

void LagSums_sse2(const float* band, int width, int lags, double* sxy, double* sxx, double* syy) {
  simd::LagSums<DoubleLanes128>(band, width, lags, sxy, sxx, syy);
}

}  // namespace kest
#endif
