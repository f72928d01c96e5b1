// The butterfly stages of fftsse_ex with AVX2: the table stages of
// fft_table_stages.h take four complex values per register, the two short
// stages are the SSE2 ones. Every output is formed by the same float
// operations as in the plain routine (no fused multiply-add: AVX2 alone does
// not enable it), so the results match it bit for bit.
#if defined(__x86_64__)
#include <immintrin.h>

#include "dsp/fft.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX2)
#include "dsp/x86/fft_table_stages.h"
#include "dsp/x86/float_lanes_avx2.h"

namespace kest {

void FftButterflies_avx2(complex_t* x, int n, int dir, const float* table) {
  const unsigned count = 1u << n;
  if (count < 8) {
    FftButterflies_c(x, n, dir, table);  // no table stage; too short to gain
    return;
  }

  TableStages<FloatLanes256>(x, count, table);

  FftShortStages_sse2(x, count, dir);
}

}  // namespace kest
KEST_ISA_END
#endif
