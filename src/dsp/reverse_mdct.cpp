// Inverse path of complex_mdct: the encoder's single-precision model of the
// decoder's inverse transform and post-hit correction, with the hit data
// round trip through the correction history.
#include <algorithm>
#include <cstring>

#include "dsp/complex_mdct.h"
#include "dsp/complex_mdct_rings.h"
#include "dsp/fft.h"
#include "dsp/dsp_forms.h"

namespace kest {

using namespace mdct_detail;

namespace {

// Entries of the hit delay line: the correction point (and save point) lags
// the input by six calls.
constexpr int kCorrectionPoint = 6;
constexpr int kHitFlags = 8;

}  // namespace

void complex_mdct::ReverseMdct(float* out, const float* spectrum, const float* timeSignal,
                               const HitData& hitIn, HitData& hitOut) {
  ReverseMdctHits(spectrum, timeSignal, hitIn, hitOut);
  Decompensate();
  std::memcpy(out, synthRing[0], sizeof(float) * kFrame);
}

// The correction of the output (Decompensate) reads and writes synthRing[0],
// [1], its own bank, sub-band matrix and countdown, and the decompensation
// marks and cursor of the history. None of these reaches hitOut: the
// compensation chain steps over its own marks, the inverse transform and the
// compensation search read only synthRing[4..6], and a ring entry is
// overwritten before it is read again once it comes round as entry 6.
void complex_mdct::ReverseMdctHits(const float* spectrum, const float* timeSignal, const HitData& hitIn,
                                   HitData& hitOut) {
  RotateRing(synthRing);
  RotateRing(inputRing);
  std::memcpy(inputRing[4], timeSignal, sizeof(float) * kFrame);

  InverseTransform(spectrum);

  const bool saves = StepHitLine(hitFlags, hitDelay, hitIn);
  if (hitIn.hasPart1 != 0) hitCorr.ReadHitData(hitIn);

  // The compensation runs first, so the saved grids carry this call's
  // measurement.
  OprCom();
  if (saves) {
    hitOut.hasPart1 = 1;
    hitCorr.SaveHitData(hitOut);
  } else {
    hitOut.hasPart1 = 0;
    hitOut.hasPart2 = 0;
  }
}

bool complex_mdct::StepHitLine(int32_t (&flags)[8], int32_t delay, const HitData& hitIn) {
  static_assert(sizeof flags / sizeof flags[0] == kHitFlags);
  for (int k = kHitFlags - 1; k >= 1; --k) flags[k] = flags[k - 1];
  flags[0] = hitIn.hasPart1 == 0 ? -1 : 1;
  const int savePoint = std::clamp(delay + 2, 0, kHitFlags - 1);
  return flags[savePoint] >= 0;
}

void complex_mdct::InverseTransform(const float* spectrum) {
  const float* const C = sinCosTables[0];
  const float* const S = sinCosTables[1];
  const DspForms& forms = ChosenDspForms();
  forms.imdctFold(spectrum, C, S, imdctBuf);
  fftsse_ex(imdctBuf, 9, 0, FftTableBlock(fft_backw_table(), 9));
  forms.imdctUnfold(imdctBuf, C, S, imdctOut);

  // Window and overlap-add: the second half of synthRing[4] and the first
  // half of synthRing[5] are final afterwards. The loop is serial: its 512
  // steps cost less than waking a thread team.
  forms.imdctOverlap(imdctOut, synthWindow, synthRing[4], synthRing[5], synthRing[6]);
}

void complex_mdct::Decompensate() {
  // Analysis slot s covers samples 481 + 32s .. 512 + 32s of synthRing[0]
  // (running on into synthRing[1]); synthesised slot s lands at 192 + 32s.
  float* const a = synthRing[0];
  float* const b = synthRing[1];
  float* const block = &qmfBlock[0][0];
  if (hitFlags[kCorrectionPoint] >= 0) {
    if (decompCountdown != 0) {
      // A new record while a correction runs.
      RevQmfAnalBlock();
      hitCorr.InitProdDecomp();
      hitCorr.SkaleBlok(block);
      RevQmfSyntBlock();
      decompCountdown = 3;
    } else {
      // Opening: bring the bank's histories up to the block from the frame's
      // own earlier samples, then resynthesise from sample 352 on.
      decompCountdown = 3;
      for (int k = 0; k < 13; ++k) {
        synthQmf.Analysis(k >= 9 ? qmfPrime[k - 9] : qmfScratch, a + 65 + 32 * k);
      }
      RevQmfAnalBlock();
      hitCorr.InitDecomp();
      hitCorr.SkaleBlok(block);
      for (int r = 0; r < 4; ++r) synthQmf.Synthesis(qmfPrime[r], qmfScratch);
      for (int r = 0; r < 5; ++r) synthQmf.Synthesis(qmfBlock[r], qmfScratch);
      SynthesiseRun(synthQmf, block, a, b, 192, 5, 32);
    }
  } else if (decompCountdown != 0) {
    --decompCountdown;
    if (decompCountdown > 0) {
      RevQmfAnalBlock();
      hitCorr.SkaleBlok(block);
      RevQmfSyntBlock();
    } else {
      // Closing: a 14-slot flush, samples 192..639; the rest stays as the
      // inverse transform left it.
      AnalyseRun(synthQmf, a, b, block, 512, qmfScratch, 14);
      hitCorr.SkaleBlok(block);
      SynthesiseRun(synthQmf, block, a, b, 192, 0, 14);
    }
  }
}

}  // namespace kest
