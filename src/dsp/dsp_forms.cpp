/*
 * Starts every slot at its plain form, then on x86-64 lets each instruction-set level up to isa
 * overwrite the slots it has faster forms for, so a higher level wins.
 */
#include "dsp/dsp_forms.h"

#include "dsp/fft.h"
#include "dsp/kbf32.h"
#include "dsp/mdct_steps.h"
#include "dsp/psy_short.h"
#include "dsp/qmf.h"

namespace kest {

void FillDspForms(DspForms& f, plat::Isa isa) {
  // Positional, in member order: mdctFold and imdctFold share a type, so a swap would still
  // compile.
  f = {FftButterflies_c, simp_furie_c,   KbfAnalysis_c,  QmfAnalysis_c, QmfSynthesis_c,
       PsyShortStereo_c, MdctFold_c,     MdctUnfold_c,   ImdctFold_c,   ImdctUnfold_c,
       ImdctOverlap_c};
#if defined(__x86_64__)
  using plat::Isa;
  if (isa >= Isa::kSse2) f.fftButterflies = FftButterflies_sse2;
  if (isa >= Isa::kAvx2) {
    f.fftButterflies = FftButterflies_avx2;
    f.simpFurie = simp_furie_avx2;
    f.kbfAnalysis = KbfAnalysis_avx2;
    f.psyShortStereo = PsyShortStereo_avx2;
    f.mdctFold = MdctFold_avx2;
    f.mdctUnfold = MdctUnfold_avx2;
    f.imdctFold = ImdctFold_avx2;
    f.imdctUnfold = ImdctUnfold_avx2;
    f.imdctOverlap = ImdctOverlap_avx2;
    f.qmfAnalysis = QmfAnalysis_avx2;
    f.qmfSynthesis = QmfSynthesis_avx2;
  }
  // Only the three bank slots get AVX-512 forms.
  if (isa >= Isa::kAvx512) {
    f.kbfAnalysis = KbfAnalysis_avx512;
    f.qmfAnalysis = QmfAnalysis_avx512;
    f.qmfSynthesis = QmfSynthesis_avx512;
  }
#else
  (void)isa;
#endif
}

}  // namespace kest
