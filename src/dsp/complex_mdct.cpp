#include "dsp/complex_mdct.h"

#include <cmath>
#include <cstring>
#include <new>

#include "dsp/complex_mdct_rings.h"
#include "dsp/fft.h"
#include "dsp/dsp_forms.h"

namespace kest {
namespace {

using namespace mdct_detail;

// Slot arguments outside -1..31 count as "no hit".
int ValidSlot(int slot) { return slot >= -1 && slot <= 31 ? slot : -1; }

}  // namespace

complex_mdct::complex_mdct() { KBF_spk_init(); }

std::unique_ptr<complex_mdct> complex_mdct::Create() {
  return std::unique_ptr<complex_mdct>(new (std::nothrow) complex_mdct());
}

void complex_mdct::Opt_sin_cos_init() {
  for (int i = 0; i < 2048; ++i) {
    const float angle = (static_cast<float>(i) + 0.125f) * 0.00306796166f;
    sinCosTables[0][i] = -std::cos(angle);
    sinCosTables[1][i] = -std::sin(angle);
  }
}

void complex_mdct::Init() {
  Opt_sin_cos_init();
  hitCorr.Reset();

  const double anaScale = 64.0 / bk_math::sqrt(1024);
  const double synthScale = -16.0 / bk_math::sqrt(1024);
  for (int i = 0; i < 2048; ++i) {
    const double s = std::sin((i + 0.5) * 0.0015339808305725455);
    anaWindow[i] = static_cast<float>(s * anaScale);
    synthWindow[i] = static_cast<float>(s * synthScale);
  }

  hitDelay = 4;
  for (int k = 0; k < 7; ++k) {
    chanRing[k] = chanFrames[k];
    mixRing[k] = mixFrames[k];
    synthRing[k] = synthFrames[k];
  }
  for (int k = 0; k < 5; ++k) inputRing[k] = inputFrames[k];
  for (int k = 0; k < 3; ++k) reconRing[k] = reconFrames[k];
  for (int k = 0; k < 4; ++k) {
    chanQmfRing[k] = &qmfFrames[k][0][0];
    mixQmfRing[k] = &qmfFrames[4 + k][0][0];
  }
  hitCountdown = 0;
  decompCountdown = 0;
  compCountdown = 0;
  comparePrev = 0;
  compareCount = 0;
  kbfPrimed = 0;
  chanQmf.ResetRowTables();
  mixQmf.ResetRowTables();
  synthQmf.ResetRowTables();
  compQmf.ResetRowTables();
  for (int k = 0; k < 7; ++k) hitFlags[k] = -1;
}

void complex_mdct::ForvardMdct(const float* in, const float* mix, float* spectrum, int slot1,
                               int slot2, HitData* hit, int chanOnly) {
  slot1 = ValidSlot(slot1);
  slot2 = slot1 >= 0 ? ValidSlot(slot2) : -1;

  RotateRing(chanRing);
  std::memcpy(chanRing[6], in, sizeof(float) * kFrame);
  RotateRing(mixRing);
  std::memcpy(mixRing[6], mix, sizeof(float) * kFrame);

  if (hit != nullptr) {
    hit->hasPart1 = 0;
    hit->hasPart2 = 0;
  }

  // The sub-band matrices move with the frames they were analysed from.
  RotateRing(chanQmfRing);
  RotateRing(mixQmfRing);

  // Forward correction. Row r of chanQmfRing[0] is the analysis of the
  // samples that end at 672 + 32r of chanRing[2] (running on into
  // chanRing[3]); its synthesis lands on samples 352 + 32r, so a correction
  // rewrites chanRing[2] from sample 352 and chanRing[3] up to sample 351.
  if (slot1 < 0) {
    if (hitCountdown > 0) {
      --hitCountdown;
      if (hitCountdown > 0) {
        // Continuation without a new hit.
        ForQmfAnalBlock(2);
        PreCorrect(chanQmfRing[0]);
        ForQmfSyntBlock();
      } else {
        // Closing: the last nine rows, samples 352..639 of chanRing[2].
        PreCorrect(chanQmfRing[0]);
        SynthesiseRun(chanQmf, chanQmfRing[0], chanRing[2], chanRing[3], 352, 0, 9);
      }
    }
  } else if (hitCountdown > 0) {
    // A new hit while a correction runs.
    ForQmfAnalBlock(2);
    AnalyseHits(slot1, slot2, 1, hit, chanOnly);
    PreCorrect(chanQmfRing[0]);
    ForQmfSyntBlock();
    hitCountdown = 3;
  } else {
    // Opening.
    hitCountdown = 3;
    PrimeForwardAnalysis();
    ForQmfAnalBlock(0);
    ForQmfAnalBlock(1);
    ForQmfAnalBlock(2);
    AnalyseHits(slot1, slot2, 0, hit, chanOnly);
    PreCorrect(chanQmfRing[0]);
    PrimeForwardSynthesis();
    ForQmfSyntBlock();
  }

  ForwardTransform(spectrum);
}

void complex_mdct::AnalyseHits(int slot1, int slot2, int mode, HitData* hit, int chanOnly) {
  hitCorr.AnalizeBlok(chanQmfRing, mixQmfRing, slot1, mode, slot2 >= 0 ? 1 : 0, chanOnly);
  if (slot2 >= 0) hitCorr.AnalizeBlok(chanQmfRing, mixQmfRing, slot2, 1, 0, chanOnly);
  if (hit != nullptr) {
    hitCorr.SavePedFiltData(hit);
  } else {
    // Nobody takes the records' streams; they are taken off the analysis
    // cursor all the same, so that it never runs past the history.
    HitData dropped;
    hitCorr.SavePedFiltData(&dropped);
  }
}

void complex_mdct::PreCorrect(float* block) { hitCorr.PredFiltrBlok(block); }

void complex_mdct::PrimeForwardAnalysis() {
  // Slot s covers samples 65 + 32s .. 96 + 32s, channel step before mix step;
  // the last of these slots ends where row 0 of the first block begins.
  for (int s = 0; s < 18; ++s) {
    const int start = 65 + 32 * s;
    chanQmf.Analysis(s >= 9 ? qmfPrime[s - 9] : qmfScratch, chanRing[2] + start);
    mixQmf.Analysis(qmfScratch, mixRing[2] + start);
  }
}

void complex_mdct::PrimeForwardSynthesis() {
  for (int r = 0; r < 9; ++r) chanQmf.Synthesis(qmfPrime[r], qmfScratch);
}

void complex_mdct::ForQmfAnalBlock(int k) {
  if (k < 0 || k > 2) return;
  float* const chanMatrix = chanQmfRing[k];
  float* const mixMatrix = mixQmfRing[k];
  for (int r = 0; r < 32; ++r) {
    const int start = 641 + 32 * r;
    chanQmf.Analysis(chanMatrix + 32 * r,
                     SlotOfRun(chanRing[2 + k], chanRing[3 + k], start, qmfScratch));
    mixQmf.Analysis(mixMatrix + 32 * r,
                    SlotOfRun(mixRing[2 + k], mixRing[3 + k], start, qmfScratch));
  }
}

void complex_mdct::ForQmfSyntBlock() {
  SynthesiseRun(chanQmf, chanQmfRing[0], chanRing[2], chanRing[3], 352, 0, 32);
}

void complex_mdct::RevQmfAnalBlock() {
  AnalyseRun(synthQmf, synthRing[0], synthRing[1], &qmfBlock[0][0], 512, qmfScratch);
}

void complex_mdct::RevQmfSyntBlock() {
  SynthesiseRun(synthQmf, &qmfBlock[0][0], synthRing[0], synthRing[1], 192, 0, 32);
}

void complex_mdct::ComQmfAnalBlock() {
  AnalyseRun(compQmf, synthRing[4], synthRing[5], &compQmfBlock[0][0], 512, qmfScratch);
}

void complex_mdct::ComQmfSyntBlock() {
  SynthesiseRun(compQmf, &compQmfBlock[0][0], reconRing[1], reconRing[2], 192, 0, 32);
}

void complex_mdct::ForwardTransform(float* spectrum) {
  const float* const f0 = chanRing[0];
  const float* const f1 = chanRing[1];
  const float* const f2 = chanRing[2];
  const float* const w = anaWindow;
  const float* const C = sinCosTables[0];
  const float* const S = sinCosTables[1];

  // Windowed input x~[n] = x[n] w[n] over the 2048 samples formed by the
  // second half of chanRing[0], chanRing[1] and the first half of chanRing[2].
  alignas(32) float xw[2048];
  for (int n = 0; n < 512; ++n) xw[n] = f0[512 + n] * w[n];
  for (int n = 512; n < 1536; ++n) xw[n] = f1[n - 512] * w[n];
  for (int n = 1536; n < 2048; ++n) xw[n] = f2[n - 1536] * w[n];

  // Fold the 2048 windowed samples into 512 pre-twiddled complex values,
  // transform, unfold. A few microseconds of work: a thread team would cost
  // more than it saves.
  const DspForms& forms = ChosenDspForms();
  forms.mdctFold(xw, C, S, imdctBuf);
  simp_furie(imdctBuf, 9, 1);
  forms.mdctUnfold(imdctBuf, C, S, spectrum);
}

}  // namespace kest
