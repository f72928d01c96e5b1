#include "dsp/dsp_forms.h"

#include "dsp/fft.h"

namespace kest {

void FillDspForms(DspForms& f, plat::Isa isa) {
  f.fftButterflies = FftButterflies_c;
#if defined(__x86_64__)
  using plat::Isa;
  if (isa >= Isa::kSse2) f.fftButterflies = FftButterflies_sse2;
  if (isa >= Isa::kAvx2) f.fftButterflies = FftButterflies_avx2;
#else
  (void)isa;
#endif
}

}  // namespace kest
