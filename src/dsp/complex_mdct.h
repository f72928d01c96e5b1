// Per-channel transform object of the encoder side. Its forward path takes one
// 1024-sample frame per call and returns the 1024 MDCT coefficients of the
// frame passed five calls earlier; when the caller reports a hit (a
// transient) it runs a correction of the signal around the hit in the 32-band
// QMF domain first. Its inverse path models the decoder: it turns
// reconstructed spectra back into samples, applies the decoder's post-hit
// correction, and adjusts the frames' hit gain grids against the input
// signal before they are coded. The object holds every buffer its paths need, so no call
// allocates. It is large and holds pointers into itself: create it with
// Create() (on the heap, all zero), prepare it with Init(), never copy it.
#pragma once

#include <cstdint>
#include <memory>

#include "decoder/bitstream/records.h"
#include "dsp/complex.h"
#include "dsp/kbf32.h"
#include "dsp/pre_post_hit_corr.h"
#include "dsp/qmf.h"

namespace kest {

struct complex_mdct {
  // Frame storage first, then the ring tables that point into it. A frame is
  // 1024 floats, a sub-band matrix float[32][32] (row = 32-sample slot,
  // column = QMF band).
  float sinCosTables[2][2048]{};  // C[i] = -cos((i + 1/8) pi/1024), S[i] = -sin(...)
  DspFloatDctQMF chanQmf;         // channel analysis and synthesis of the forward chain
  DspFloatDctQMF mixQmf;          // mix analysis of the forward chain
  DspFloatDctQMF synthQmf;        // bank of the decompensation chain
  DspFloatDctQMF compQmf;         // bank of the compensation chain
  PrePostHitCorr hitCorr;         // hit-level records and the cursors of their chains
  KBF32 kbf[2];                   // complex banks of the compensation search
  complex_t imdctBuf[512]{};      // FFT buffer of both directions
  float chanFrames[7][1024]{};    // storage of chanRing
  float mixFrames[7][1024]{};     // storage of mixRing
  float synthFrames[7][1024]{};   // storage of synthRing
  float inputFrames[5][1024]{};   // storage of inputRing
  float reconFrames[3][1024]{};   // storage of reconRing
  float imdctOut[1024]{};         // post-twiddled inverse block
  float anaWindow[2048]{};        // 2 sin((n + 0.5) pi/2048)
  float synthWindow[2048]{};      // -0.5 sin((n + 0.5) pi/2048)
  float qmfFrames[8][32][32]{};   // storage of chanQmfRing (0..3) and mixQmfRing (4..7)
  float qmfPrime[9][32]{};        // rows that prime a synthesis history when a correction opens
  complex_t kbfInput[32][32]{};   // sub-band rows of the compensation search
  complex_t kbfRecon[32][32]{};
  float qmfScratch[32]{};         // slot straddling two frames; discarded outputs
  int32_t hitFlags[8]{};          // hit delay line of the inverse path
  float qmfBlock[32][32]{};       // sub-band matrix of the decompensation chain
  float compQmfBlock[32][32]{};   // sub-band matrix of the compensation chain
  float* chanRing[7]{};           // the channel's last seven frames, entry 6 newest
  float* mixRing[7]{};            // the mix's last seven frames, entry 6 newest
  float* synthRing[7]{};
  float* inputRing[5]{};
  float* reconRing[3]{};
  float* chanQmfRing[4]{};        // entry j: analysis of chanRing[2 + j] then chanRing[3 + j]
  float* mixQmfRing[4]{};         // the same for the mix
  int32_t hitCountdown = 0;       // forward correction: 0 idle, else calls left (3, 2, 1)
  int32_t decompCountdown = 0;
  int32_t compCountdown = 0;
  int32_t comparePrev = 0;
  int32_t compareCount = 0;
  int32_t kbfPrimed = 0;
  int32_t hitDelay = 0;

  // A zeroed object on the heap (the shared complex-bank and FFT tables are
  // built on the way). It cannot be used before Init().
  static std::unique_ptr<complex_mdct> Create();

  complex_mdct(const complex_mdct&) = delete;
  complex_mdct& operator=(const complex_mdct&) = delete;

  // Prepares the object for a stream: twiddles, windows, ring tables, bank
  // row tables and counters. Frame storage, sub-band matrices and bank
  // histories keep what they hold (zero in a fresh object).
  void Init();
  // Fills sinCosTables with the negated single-precision sine and cosine of
  // (i + 0.125) pi/1024.
  void Opt_sin_cos_init();

  // One forward step. in, mix: the channel's and the all-channel sum's next
  // 1024 samples; spectrum receives 1024 coefficients. slot1: the hit slot
  // 0..31 of this frame or -1; slot2: a second slot or -1, read only when
  // slot1 >= 0 (values outside -1..31 count as -1). hit: the channel's hit
  // record or null; cleared at the start of every call. chanOnly != 0 makes
  // the hit analysis use the channel for all bands.
  void ForvardMdct(const float* in, const float* mix, float* spectrum, int slot1, int slot2,
                   HitData* hit, int chanOnly);

  // One inverse step: the 1024 reconstructed lines of a frame back into
  // samples (overlap-added in synthRing), the frame's hit data into the
  // correction history, the compensation search (OprCom), then, six calls
  // after a frame's hit data arrived, its corrected grids re-coded into
  // hitOut and the post-hit correction of the frame at the correction point.
  // out receives synthRing[0] after the correction: the output of call c is
  // the frame whose halves were completed in calls c - 5 and c - 4.
  // timeSignal (1024 input samples) is kept for the compensation search.
  // hitOut.hasPart1 and hasPart2 are written in every call, the rest only
  // when hit data is saved.
  void ReverseMdct(float* out, const float* spectrum, const float* timeSignal, const HitData& hitIn,
                   HitData& hitOut);
  // The same step for a caller that reads only hitOut (the encoder's kernel):
  // the post-hit correction of the output, which no later hitOut depends on,
  // is left out. hitOut is bit for bit what ReverseMdct gives on the same
  // calls. An object stepped this way gives no output until Init() has
  // started it afresh.
  void ReverseMdctHits(const float* spectrum, const float* timeSignal, const HitData& hitIn, HitData& hitOut);
  // The hit delay line's step of a ReverseMdctHits call: the flags move one
  // place and the newest tells whether hitIn carries a hit. True when that
  // call saves hit data into hitOut; otherwise the call sets only hitOut's
  // two presence flags, to 0. A caller that keeps a copy of an object's
  // hitFlags and hitDelay (which only Init sets) and steps it with every
  // hitIn it hands the object knows that before the call runs.
  static bool StepHitLine(int32_t (&flags)[8], int32_t delay, const HitData& hitIn);
  // The compensation search of one call: runs the post-hit correction with
  // the current grids four calls ahead of the correction point on a copy of
  // the reconstruction (reconRing), compares it with the input signal in the
  // complex sub-bands and moves the grid cells by the level difference.
  void OprCom();

  // QMF blocks: one bank step for each of 32 consecutive slots between a pair
  // of adjacent frames (frame a then frame b, one 2048-sample run) and a
  // 32x32 sub-band matrix. An analysis row r takes the 32 samples that end at
  // a fixed position + 32r; a synthesis row r is written 320 samples earlier,
  // so analysis followed by synthesis puts every sample back in its place.
  //
  // Channel and mix (banks chanQmf, mixQmf), frames chanRing/mixRing[2 + k]
  // and [3 + k] into chanQmfRing/mixQmfRing[k]; rows end at 672 + 32r.
  // k = 0..2.
  void ForQmfAnalBlock(int k);
  // chanQmfRing[0] back into chanRing[2], chanRing[3] from sample 352.
  void ForQmfSyntBlock();
  // synthRing[0], [1] into qmfBlock with synthQmf; rows end at 512 + 32r.
  void RevQmfAnalBlock();
  // qmfBlock back into synthRing[0], [1] from sample 192.
  void RevQmfSyntBlock();
  // synthRing[4], [5] into compQmfBlock with compQmf; rows end at 512 + 32r.
  void ComQmfAnalBlock();
  // compQmfBlock into reconRing[1], [2] from sample 192.
  void ComQmfSyntBlock();

 private:
  complex_mdct();

  // Analysis rows of the forward chain when a correction opens: brings the
  // channel and mix analysis histories up to the first block from the
  // samples of chanRing[2] and mixRing[2] (the channel's last nine rows are
  // kept in qmfPrime).
  void PrimeForwardAnalysis();
  // Brings the channel synthesis history up to the first block from qmfPrime.
  void PrimeForwardSynthesis();

  // Hit analysis of this frame's parts (mode 0 opens a correction, 1 goes on
  // with one): one record per part in hitCorr, saved into `hit` when it is
  // given (and taken off the analysis cursor all the same when it is not).
  // PreCorrect applies the inverse gains of the open records to one
  // sub-band matrix.
  void AnalyseHits(int slot1, int slot2, int mode, HitData* hit, int chanOnly);
  void PreCorrect(float* block);

  // The windowed MDCT of chanRing[0..2] into spectrum.
  void ForwardTransform(float* spectrum);
  // Inverse transform of one spectrum, windowed and overlap-added into
  // synthRing[4..6].
  void InverseTransform(const float* spectrum);
  // Post-hit correction of synthRing[0] by hitFlags[6] and decompCountdown.
  void Decompensate();
  // The compensation chain of OprCom by hitFlags[2] and compCountdown, and
  // the comparison with the input that follows it.
  void CompensationChain();
  void CompareWithInput();
};

}  // namespace kest
