/*
 * Corrects each channel's sub-band rows around hits, then limits and interleaves the output. Each
 * frame's hit data is pushed into a 32-record history ring. A chain step takes seven records from
 * the cursor, scales the spans of the 32 x 32 sub-band block they claim, and advances their marks.
 * PerformCorrection wraps each step in QMF analysis and synthesis across the boundary of the
 * previous and current frames, keeps a countdown per channel, emits the previous frame and then
 * rotates the frame ring.
 */
#include "decoder/signal/post_hit.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "decoder/bitstream/wrap_int.h"
#include "decoder/signal/decoder_forms.h"
#include "decoder/signal/hit_gain_rules.h"
#include "decoder/signal/limiter.h"

namespace kest {

namespace {

// A mark of 96 or more gives no span in ForEachHitChainSpan, so records at this mark are left
// alone.
constexpr int32_t kIdleMark = 128;
// As R[0] at mark -5, row 5 is record-time 0, and rows 0..4 are skipped.
constexpr int32_t kStartMark = -5;

void ClearRecord(HitLevelRecord* r) { std::memset(r, 0, sizeof *r); }

void Push(PostHitCorr& h, int32_t slot, const uint8_t* flags, const int8_t* values) {
  // Rotates the ring so the oldest record's storage becomes history[0]. The cursor moves with the
  // shift, so it still names the same record.
  HitLevelRecord* oldest = h.history[31];
  for (int k = 31; k >= 1; --k) h.history[k] = h.history[k - 1];
  h.history[0] = oldest;
  h.decompCursor += 1;
  HitLevelRecord* r = h.history[0];
  ClearRecord(r);
  std::memcpy(r->flags, flags, sizeof r->flags);
  std::memcpy(r->values, values, sizeof r->values);
  // A damaged stream can carry any slot; the ramps need 0..31.
  r->slot = std::clamp(slot, 0, 31);
  // The tree's cursors are aimed at this record's flags and values before each 8-column block of
  // grid row 0 goes to DecompBlok_3_Lev.
  h.hitTree.flagCursor = r->flags;
  h.hitTree.valueCursor = r->values;
  for (int col = 0; col < 32; col += 8) h.hitTree.DecompBlok_3_Lev(&r->grid[0][col]);
}

void Start(HitLevelRecord* r, int32_t mode) {
  r->position = r->slot + 32;
  r->mode = mode;
  r->analysisMark = 0;
  r->mark = kStartMark;
}

void InitWithMode(PostHitCorr& h, const HitData& hd, int32_t mode) {
  ReadHitData(h, hd);
  // Example from cursor 0: one part pushes the cursor to 1 and steps back to 0, the new record.
  // Two parts push it to 2 and step back to 1, the linked part-1 record, and its part-2 neighbour
  // at 0 is then started in mode 1.
  h.decompCursor = std::max(h.decompCursor - 1, 0);
  HitLevelRecord* r = h.history[h.decompCursor];
  Start(r, mode);
  if (r->linked > 0 && h.decompCursor > 0) {
    h.decompCursor -= 1;
    Start(h.history[h.decompCursor], 1);
  }
}

}  // namespace

PostHitCorr::PostHitCorr() {
  for (int k = 0; k < 32; ++k) {
    ClearRecord(&records[k]);
    records[k].mark = kIdleMark;
    records[k].linked = 0;
    history[k] = &records[k];
  }
  decompCursor = 0;
}

CorrectionState::CorrectionState()
    : limiter(&GetLimiterCurve()), channels(2) {
  std::memset(pcmScratch, 0, sizeof pcmScratch);
  std::memset(primeRows, 0, sizeof primeRows);
  std::memset(slotBuffer, 0, sizeof slotBuffer);
  std::memset(qmfBlock, 0, sizeof qmfBlock);
  decompCountdown[0] = decompCountdown[1] = 0;
}

void ReadHitData(PostHitCorr& h, const HitData& hd) {
  Push(h, hd.slot1, hd.flags1, hd.values1);
  if (hd.hasPart2 > 0) {
    Push(h, hd.slot2, hd.flags2, hd.values2);
    h.history[1]->linked = 1;
  }
}

void InitDecomp(PostHitCorr& h, const HitData& hd) { InitWithMode(h, hd, 0); }
void InitProdDecomp(PostHitCorr& h, const HitData& hd) { InitWithMode(h, hd, 1); }

void DecShObrOkn(int32_t block[32][32], const HitLevelRecord* rec, const HitLevelRecord* prev,
                 int32_t from, int32_t to) {
  const HitPlainRowFn plainRow = ChosenDecoderForms().hitPlainRow;
  const int32_t* const gains = HitGainTable();
  auto plain = [&](int32_t t, const HitRamp& ramp) { plainRow(block[t], rec->grid[ramp.row], ramp.weight, gains); };
  // Ramp-in blended with the older record's last grid row.
  auto blended = [&](int32_t t, const HitBlend& blend) {
    int32_t* x = block[t];
    for (int j = kHitFirstBand; j < kHitBands; ++j) {
      const int32_t fc = HitBlendFactor(rec->grid[0][j]);
      const int32_t fp = HitBlendPrevFactor(prev->grid[7][j], blend);
      const int32_t b = HitBlendMix(blend.w, fp, fc);
      // b is Q10, so >> 10 keeps x's scale; b = 1024 is unity.
      x[j] = Low32((static_cast<int64_t>(x[j]) * b) >> 10);
    }
  };
  ForEachHitGainRow(rec, prev, from, to, rec->mark, prev->mark, plain, blended);
}

void CorrectionChainStep(CorrectionState& cs, int c) {
  PostHitCorr& h = cs.hitCorr[c];
  HitLevelRecord* const* R = h.history + std::clamp(h.decompCursor, 0, 32 - 7);
  ForEachHitChainSpan(R, [&cs](const HitLevelRecord* rec, const HitLevelRecord* prev,
                               int32_t from, int32_t to) {
    DecShObrOkn(cs.qmfBlock, rec, prev, from, to);
  });
  // Marks advance only after every span is applied, because ForEachHitChainSpan derives the spans
  // from them.
  for (int k = 0; k <= 6; ++k) R[k]->mark += 32;
}

void RevQmfAnalBlock(CorrectionState& cs, SynthesisState& syn, int c) {
  const int32_t* P = syn.outRing[2 + c];
  const int32_t* N = syn.outRing[c];
  DspFixedDctQMF& q = cs.qmf[c];
  // Slot 0 takes the previous frame's last 31 samples plus the current frame's first. Slot s then
  // reads N[32s - 31 .. 32s], so the block ends at N[992].
  std::memcpy(cs.slotBuffer, P + 993, 31 * sizeof(int32_t));
  cs.slotBuffer[31] = N[0];
  q.Analysis(cs.qmfBlock[0], cs.slotBuffer);
  for (int s = 1; s < 32; ++s) q.Analysis(cs.qmfBlock[s], N + 32 * s - 31);
}

void RevQmfSyntBlock(CorrectionState& cs, SynthesisState& syn, int c) {
  int32_t* P = syn.outRing[2 + c];
  int32_t* N = syn.outRing[c];
  DspFixedDctQMF& q = cs.qmf[c];
  // Synthesis writes 320 samples behind analysis: slots 0..9 go to P[704..1023] and slots 10..31
  // to N[0..703]. P is the frame emitted this call, so its tail can still change.
  for (int s = 0; s < 32; ++s) q.Synthesis(cs.qmfBlock[s], s < 10 ? P + 704 + 32 * s : N + 32 * (s - 10));
}

void PerformCorrection(CorrectionState& cs, SynthesisState& syn, int16_t* pcm,
                       const HitFrame& frame) {
  const int channels = std::clamp(cs.channels, 0, 2);
  int16_t* dst = pcm ? pcm : cs.pcmScratch;
  for (int c = 0; c < channels; ++c) {
    const HitData& hd = frame.hitData[c];
    int32_t* P = syn.outRing[2 + c];
    int32_t* N = syn.outRing[c];
    DspFixedDctQMF& q = cs.qmf[c];
    int32_t discard[32];
    if (hd.hasPart1 != 0 && cs.decompCountdown[c] != 0) {
      // A new hit while a correction runs.
      RevQmfAnalBlock(cs, syn, c);
      InitProdDecomp(cs.hitCorr[c], hd);
      CorrectionChainStep(cs, c);
      RevQmfSyntBlock(cs, syn, c);
      cs.decompCountdown[c] = 3;
    } else if (hd.hasPart1 != 0) {
      // Opening: prime the analysis history from the frame's own earlier
      // samples, correct, prime the synthesis history, resynthesise.
      cs.decompCountdown[c] = 3;
      // Thirteen analysis slots over P[577..992] fill the filter history. Only the rows of the
      // last four, P[865..992], are kept.
      for (int k = 0; k <= 12; ++k)
        q.Analysis(k >= 9 ? cs.primeRows[k - 9] : discard, P + 577 + 32 * k);
      RevQmfAnalBlock(cs, syn, c);
      InitDecomp(cs.hitCorr[c], hd);
      CorrectionChainStep(cs, c);
      for (int k = 0; k < 4; ++k) q.Synthesis(cs.primeRows[k], discard);
      // These rows only feed the synthesis history. Output starts with slot 5 at P[864], which the
      // start mark -5 makes record-time 0.
      for (int s = 0; s < 5; ++s) q.Synthesis(cs.qmfBlock[s], discard);
      for (int s = 5; s < 32; ++s)
        q.Synthesis(cs.qmfBlock[s], s < 10 ? P + 704 + 32 * s : N + 32 * (s - 10));
    } else if (cs.decompCountdown[c] != 0) {
      // Example: the hit frame sets 3; the next frames without hits run full steps at 2 and 1 and
      // the flush at 0; later frames skip correction.
      cs.decompCountdown[c] -= 1;
      if (cs.decompCountdown[c] != 0) {
        RevQmfAnalBlock(cs, syn, c);
        CorrectionChainStep(cs, c);
        RevQmfSyntBlock(cs, syn, c);
      } else {
        // Closing: a 14-slot flush.
        std::memcpy(cs.slotBuffer, P + 993, 31 * sizeof(int32_t));
        cs.slotBuffer[31] = N[0];
        q.Analysis(cs.qmfBlock[0], cs.slotBuffer);
        for (int s = 1; s < 14; ++s) q.Analysis(cs.qmfBlock[s], N + 32 * s - 31);
        CorrectionChainStep(cs, c);
        for (int s = 0; s < 14; ++s)
          q.Synthesis(cs.qmfBlock[s], s < 10 ? P + 704 + 32 * s : N + 32 * (s - 10));
      }
    }
    // No channel's correction touches another's frames, so a stereo frame
    // is limited and interleaved once both are corrected.
    if (channels != 2)
      for (int i = 0; i < 1024; ++i) dst[i * channels + c] = SoftLimit(P[i], *cs.limiter);
  }
  if (channels == 2) ChosenDecoderForms().limitStereo(syn.outRing[2], syn.outRing[3], *cs.limiter, dst);
  // This call's frames become the next call's P, and the emitted frames become the buffers the
  // next frame is written into.
  std::swap(syn.outRing[0], syn.outRing[2]);
  std::swap(syn.outRing[1], syn.outRing[3]);
}

}  // namespace kest
