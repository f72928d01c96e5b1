// Post-hit correction: per channel a history of hit-level records whose
// ramped gain grids are applied to the 32 sub-band slots of the frame being
// output (through the fixed-point QMF bank), followed by the soft limiter
// that writes interleaved 16-bit PCM.
#pragma once

#include <cstdint>

#include "decoder/bitstream/hit_tree.h"
#include "decoder/bitstream/records.h"
#include "decoder/signal/inverse_transform.h"
#include "decoder/signal/limiter.h"
#include "decoder/signal/qmf_fixed.h"

namespace kest {

// Correction history of one channel.
struct PostHitCorr {
  PostHitCorr();  // records idle (mark 128), history[k] = &records[k]
  PostHitCorr(const PostHitCorr&) = delete;
  PostHitCorr& operator=(const PostHitCorr&) = delete;

  HitLevelRecord records[32];
  HitLevelRecord* history[32];  // history[0] the newest
  int32_t decompCursor;         // records pushed and not yet started
  DspHitTreeProc hitTree;
};

struct CorrectionState {
  CorrectionState();
  CorrectionState(const CorrectionState&) = delete;
  CorrectionState& operator=(const CorrectionState&) = delete;

  const LimiterCurve* limiter;  // shared soft-limiter curve
  int32_t channels;
  PostHitCorr hitCorr[2];
  DspFixedDctQMF qmf[2];
  int16_t pcmScratch[2048];
  int32_t primeRows[4][32];
  int32_t slotBuffer[32];
  int32_t qmfBlock[32][32];  // row = slot, column = band
  int32_t decompCountdown[2];
};

// Pushes the frame's part 1 (and part 2 when hasPart2 > 0) into the history
// and expands their grids.
void ReadHitData(PostHitCorr& h, const HitData& hd);
// ReadHitData, then starts the pushed records (part 1 in mode 0 or 1, a
// linked part 2 always in mode 1).
void InitDecomp(PostHitCorr& h, const HitData& hd);
void InitProdDecomp(PostHitCorr& h, const HitData& hd);

// Applies rec's ramped gains to rows from..to-1 of block (bands 2..31).
void DecShObrOkn(int32_t block[32][32], const HitLevelRecord* rec, const HitLevelRecord* prev,
                 int32_t from, int32_t to);

// The chain of DecShObrOkn calls of one frame over cs.qmfBlock for channel c.
void CorrectionChainStep(CorrectionState& cs, int c);

void RevQmfAnalBlock(CorrectionState& cs, SynthesisState& syn, int c);
void RevQmfSyntBlock(CorrectionState& cs, SynthesisState& syn, int c);

// Corrects and outputs one frame for every channel (outRing[2 + c] as
// limited 16-bit PCM, interleaved; pcm may be null), then swaps the ring.
void PerformCorrection(CorrectionState& cs, SynthesisState& syn, int16_t* pcm,
                       const HitFrame& frame);

}  // namespace kest
