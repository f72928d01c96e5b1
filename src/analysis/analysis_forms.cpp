#include "analysis/analysis_forms.h"

#include "analysis/fft_x86.h"
#include "analysis/lag_corr.h"

namespace kest {

void FillAnalysisForms(AnalysisForms& f, plat::Isa isa) {
  f = {CalcFFTD_c, Conv_dd2f_c, LagSums_c};
#if defined(__x86_64__)
  using plat::Isa;
  if (isa >= Isa::kSse2) f = {CalcFFTD_sse2, Conv_dd2f_sse2, LagSums_sse2};
  if (isa >= Isa::kAvx2) f.calcFftd = CalcFFTD_avx2;
#else
  (void)isa;
#endif
}

}  // namespace kest
