// Compensation search of complex_mdct: the decoder's correction run with the
// current grids on a copy of the reconstruction, four calls ahead of the
// correction point, and its comparison with the input signal.
#include <cstring>

#include "dsp/complex_mdct.h"
#include "dsp/complex_mdct_rings.h"

namespace kest {

using namespace mdct_detail;

namespace {

// Entry of the hit delay line that the compensation chain follows.
constexpr int kCompensationPoint = 2;

}  // namespace

void complex_mdct::OprCom() {
  // The two halves that the inverse transform has just completed.
  RotateRing(reconRing);
  std::memcpy(reconRing[1] + 512, synthRing[4] + 512, sizeof(float) * 512);
  std::memcpy(reconRing[2], synthRing[5], sizeof(float) * 512);
  CompensationChain();
  CompareWithInput();
}

void complex_mdct::CompensationChain() {
  // The slot layout of the decompensation chain on synthRing[4], [5], written
  // to reconRing[1], [2].
  float* const a = synthRing[4];
  float* const b = synthRing[5];
  float* const block = &compQmfBlock[0][0];
  if (hitFlags[kCompensationPoint] >= 0) {
    if (compCountdown != 0) {
      ComQmfAnalBlock();
      hitCorr.InitProdCompDecomp();
      hitCorr.SkaleCompBlok(block);
      ++compareCount;
      ComQmfSyntBlock();
      compCountdown = 3;
    } else {
      compCountdown = 3;
      for (int k = 0; k < 13; ++k) {
        compQmf.Analysis(k >= 9 ? qmfPrime[k - 9] : qmfScratch, a + 65 + 32 * k);
      }
      ComQmfAnalBlock();
      hitCorr.InitCompDecomp();
      hitCorr.SkaleCompBlok(block);
      ++compareCount;
      for (int r = 0; r < 4; ++r) compQmf.Synthesis(qmfPrime[r], qmfScratch);
      for (int r = 0; r < 5; ++r) compQmf.Synthesis(compQmfBlock[r], qmfScratch);
      std::memcpy(reconRing[1], a, sizeof(float) * 352);
      SynthesiseRun(compQmf, block, reconRing[1], reconRing[2], 192, 5, 32);
    }
  } else if (compCountdown != 0) {
    --compCountdown;
    if (compCountdown > 0) {
      ComQmfAnalBlock();
      hitCorr.SkaleCompBlok(block);
      ++compareCount;
      ComQmfSyntBlock();
    } else {
      AnalyseRun(compQmf, a, b, block, 512, qmfScratch, 14);
      hitCorr.SkaleCompBlok(block);
      ++compareCount;
      SynthesiseRun(compQmf, block, reconRing[1], reconRing[2], 192, 0, 14);
      std::memcpy(reconRing[1] + 640, a + 640, sizeof(float) * 384);
    }
  }
}

void complex_mdct::CompareWithInput() {
  if (compareCount < 1 && comparePrev < 1) {
    // Nothing to compare: the complex banks are primed afresh next time.
    kbfPrimed = 0;
    comparePrev = compareCount;
    return;
  }
  KBF32& inputBank = kbf[0];
  KBF32& reconBank = kbf[1];
  if (kbfPrimed == 0) {
    // Rows 0 serve as the discard rows; they are written again below.
    for (int k = 0; k < 15; ++k) {
      inputBank.KBF32_analysis(kbfInput[0], inputRing[0] + 32 * k);
      reconBank.KBF32_analysis(kbfRecon[0], reconRing[0] + 32 * k);
    }
    kbfPrimed = 1;
  }
  // Rows 0..16: samples 480..1023 of the older frame; rows 17..31: samples
  // 0..479 of the newer one.
  for (int k = 0; k < 17; ++k) {
    inputBank.KBF32_analysis(kbfInput[k], inputRing[0] + 480 + 32 * k);
    reconBank.KBF32_analysis(kbfRecon[k], reconRing[0] + 480 + 32 * k);
  }
  for (int k = 0; k < 15; ++k) {
    inputBank.KBF32_analysis(kbfInput[17 + k], inputRing[1] + 32 * k);
    reconBank.KBF32_analysis(kbfRecon[17 + k], reconRing[1] + 32 * k);
  }
  // The measurement lags its chain by one call: it runs from the chain's
  // second block on and once more in the call after its last block.
  if (comparePrev >= 1) {
    hitCorr.VichCorr(&kbfInput[0][0], &kbfRecon[0][0]);
    if (compareCount > 0) --compareCount;
  }
  comparePrev = compareCount;
}

}  // namespace kest
