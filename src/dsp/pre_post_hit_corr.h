// Hit-correction state of the signal-processing library.
//
// A history of 32 hit-level records, ordered newest first by `history`, and
// one cursor per processing chain that walks it:
//   decompCursor    records pushed and not yet started by the decompensation
//                   chain (InitDecomp / InitProdDecomp),
//   compCursor      ... not yet started by the compensation chain
//                   (InitCompDecomp / InitProdCompDecomp),
//   saveCursor      ... not yet re-coded into outgoing hit data (SaveHitData),
//   analysisCursor  records made by the forward analysis and not yet saved
//                   by it.
// For each chain history[cursor - 1] is the oldest record it has not started,
// and the cursor is 0 when nothing waits. A push moves every record one place
// older, so each synthesis-side cursor grows with every record pushed.
//
// `history` points into `records`, so the object is neither copyable nor
// movable.
#pragma once

#include <cstdint>

#include "decoder/bitstream/hit_tree.h"
#include "decoder/bitstream/records.h"
#include "dsp/complex.h"

namespace kest {

class PrePostHitCorr {
 public:
  static constexpr int32_t kRecords = 32;

  // Zeroes everything and resets (every record idle, all cursors 0).
  PrePostHitCorr();
  PrePostHitCorr(const PrePostHitCorr&) = delete;
  PrePostHitCorr& operator=(const PrePostHitCorr&) = delete;

  // All cursors 0, history[k] = &records[k]; in every record `linked` 0 and
  // the three progress counters 128 (idle). Nothing else is touched.
  void Reset();

  // Pushes the frame's part 1 and, when in.hasPart2 > 0, its part 2 (the
  // part-1 record is then marked linked). Each pushed record holds the part's
  // streams and their expansion. Slots are limited to 0..31 and value bytes
  // to -15..15 on the way in, so no later gain step indexes past the gain
  // table or divides by zero.
  void ReadHitData(const HitData& in);

  // Start the oldest record waiting for the decompensation chain (and the
  // part 2 linked to it): `mark` = -5. The two behave the same; the record's
  // blending mode was set by the compensation chain.
  void InitDecomp();
  void InitProdDecomp();

  // Start the oldest record waiting for the compensation chain (and its part
  // 2): `compMark` = -5, `position` = slot + 32, `mode` 0 (InitCompDecomp) or
  // 1 (InitProdCompDecomp); a linked part 2 always gets mode 1.
  void InitCompDecomp();
  void InitProdCompDecomp();

  // Re-codes the oldest record not yet saved (and its linked part 2) over its
  // own streams and writes the new streams into `out`. With nothing waiting
  // it reports no hit (hasPart1 = hasPart2 = 0).
  void SaveHitData(HitData& out);

  // ---- Forward analysis (objects of the analysis side) ----
  // Makes one record for a hit at `slot` (0..31) of the current matrix of the
  // rings chanSet / mixSet (entries 0, 1, 2: previous, current, next 32x32
  // sub-band matrices): pushes it as history[0] (analysis cursor + 1), sets
  // its slot, position, mode (0 opens a correction, 1 goes on with one) and
  // linked (1: a second part of the frame follows), measures its gain grid
  // (AnalizeGrid) and codes it; the grid then holds the coded values.
  void AnalizeBlok(float* const* chanSet, float* const* mixSet, int slot, int mode, int linked,
                   int chanOnly);
  // Moves the newest analysed frame's part or pair of parts into `hit`. With
  // no analysed record waiting it reports no hit.
  void SavePedFiltData(HitData* hit);
  // One pre-correction step on a 32x32 sub-band matrix: the inverse gains of
  // the open records at their analysis marks; then the analysis marks of the
  // seven newest records advance by 32.
  void PredFiltrBlok(float* block);

  // ---- Correction chains (objects of the synthesis side) ----
  // One step of the decompensation chain on a 32x32 sub-band matrix, from
  // the decompensation cursor; the marks of the seven records read advance
  // by 32.
  void SkaleBlok(float* block);
  // The same step over the compensation marks, from the compensation
  // cursor; `mark` is left as it was, the compensation marks of ten records
  // advance by 32.
  void SkaleCompBlok(float* block);
  // Moves the grids of the records at compCursor + 0..4 by the measured
  // level difference between the input and the corrected reconstruction
  // (32 rows of 32 complex sub-band samples each), within their rows due in
  // this frame.
  void VichCorr(const complex_t* kbfInput, const complex_t* kbfRecon);
  // The history rotation alone: no cursor changes, no clearing.
  void Sdvig();

  HitLevelRecord records[kRecords];
  HitLevelRecord* history[kRecords];  // history[0] newest, history[31] oldest
  int32_t decompCursor;
  int32_t compCursor;
  int32_t saveCursor;
  int32_t analysisCursor;
  DspHitTreeProc hitTree;

 private:
  // Moves every record one place older; the oldest record becomes history[0].
  void rotateHistory();
  // Rotates, counts the record as waiting for the three synthesis-side chains,
  // clears it and fills it from one part of a frame's hit data.
  void pushPart(const uint8_t* flags, const int8_t* values, int32_t slot);
  // Takes the oldest record waiting for one chain (history[cursor - 1]) and
  // lowers the cursor; null when nothing waits, the cursor staying at 0.
  HitLevelRecord* takeWaiting(int32_t& cursor);
  void startDecomp();
  void startComp(int32_t mode);
  // Re-codes one record over its own streams and copies the new streams out.
  void saveRecord(HitLevelRecord* rec, uint8_t* flags, int8_t* values, int32_t& slot);
};

}  // namespace kest
