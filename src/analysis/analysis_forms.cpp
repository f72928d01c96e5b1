/*
 * Fills the analysis routine table for a level: the plain forms first, then on x86-64 the SSE2
 * forms, then the AVX2 forms over those.
 */
#include "analysis/analysis_forms.h"

#include "analysis/double_fft.h"
#include "analysis/lag_corr.h"
#include "analysis/psy_model.h"

namespace kest {

void FillAnalysisForms(AnalysisForms& f, plat::Isa isa) {
  f = {CalcFFTD_c, Conv_dd2f_c, LagSums_c, FFT_f2mag_c, PsyQuantiseLines_c};
#if defined(__x86_64__)
  using plat::Isa;
  if (isa >= Isa::kSse2) {
    f.calcFftd = CalcFFTD_sse2;
    f.convDd2f = Conv_dd2f_sse2;
    f.lagSums = LagSums_sse2;
    f.fftF2mag = FFT_f2mag_sse2;
  }
  // At AVX2 the convDd2f slot keeps its SSE2 form, and psyQuantiseLines leaves its plain form
  // here.
  if (isa >= Isa::kAvx2) {
    f.calcFftd = CalcFFTD_avx2;
    f.lagSums = LagSums_avx2;
    f.fftF2mag = FFT_f2mag_avx2;
    f.psyQuantiseLines = PsyQuantiseLines_avx2;
  }
#else
  (void)isa;
#endif
}

}  // namespace kest
