// The lag sums with AVX2: four lags per register (lag_corr_simd.h).
#if defined(__x86_64__)
#include <immintrin.h>

#include "analysis/lag_corr.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX2)
#include "analysis/x86/double_lanes_avx2.h"
#include "analysis/x86/lag_corr_simd.h"

namespace kest {

void LagSums_avx2(const float* band, int width, int lags, double* sxy, double* sxx, double* syy) {
  simd::LagSums<DoubleLanes256>(band, width, lags, sxy, sxx, syy);
}

}  // namespace kest
KEST_ISA_END
#endif
