// Forward hit analysis and pre-correction, and the correction chain steps of
// the hit-correction state.
#include <algorithm>
#include <cstring>

#include "decoder/bitstream/wrap_int.h"
#include "dsp/hit_correction.h"
#include "dsp/pre_post_hit_corr.h"

namespace kest {

namespace {

constexpr int32_t kStartMark = -5;
constexpr int32_t kStep = 32;
// Records whose marks a chain step advances, and that a step reads.
constexpr int32_t kStepRecords = 7;
constexpr int32_t kCompRecords = 10;

}  // namespace

void PrePostHitCorr::Sdvig() { rotateHistory(); }

void PrePostHitCorr::AnalizeBlok(float* const* chanSet, float* const* mixSet, int slot, int mode,
                                 int linked, int chanOnly) {
  rotateHistory();
  analysisCursor = std::min(analysisCursor + 1, kRecords);
  HitLevelRecord* rec = history[0];
  std::memset(rec, 0, sizeof *rec);
  rec->slot = std::clamp(slot, 0, 31);
  rec->position = rec->slot + 32;
  rec->mode = mode;
  rec->linked = linked;
  rec->analysisMark = 0;
  rec->mark = kStartMark;
  rec->compMark = kStartMark;

  AnalizeGrid(chanSet, mixSet, rec->slot, chanOnly, rec->grid);
  // Code the grid and go on with its expansion: the decoder reconstructs
  // exactly these values.
  hitTree.CompressBlok(rec);
  hitTree.DecompressBlok(rec);
}

void PrePostHitCorr::SavePedFiltData(HitData* hit) {
  if (analysisCursor <= 0 || analysisCursor > kRecords) {
    analysisCursor = std::clamp(analysisCursor, 0, kRecords);
    hit->hasPart1 = 0;
    hit->hasPart2 = 0;
    return;
  }
  --analysisCursor;
  const HitLevelRecord* rec = history[analysisCursor];
  std::memcpy(hit->flags1, rec->flags, sizeof hit->flags1);
  std::memcpy(hit->values1, rec->values, sizeof hit->values1);
  hit->hasPart1 = 1;
  hit->slot1 = rec->slot;
  if (rec->linked > 0 && analysisCursor > 0) {
    --analysisCursor;
    const HitLevelRecord* part2 = history[analysisCursor];
    std::memcpy(hit->flags2, part2->flags, sizeof hit->flags2);
    std::memcpy(hit->values2, part2->values, sizeof hit->values2);
    hit->hasPart2 = 1;
    hit->slot2 = part2->slot;
  } else {
    hit->hasPart2 = 0;
  }
}

void PrePostHitCorr::PredFiltrBlok(float* block) {
  // Older records first, each up to the end of its plateau; the newest
  // record takes the rest of its three frames.
  int32_t from = 0;
  for (int k = 5; k >= 1; --k) {
    const HitLevelRecord* rec = history[k];
    const int32_t m = rec->analysisMark;
    const int32_t p = rec->position;
    if (from + m < p + 4) {
      const int32_t n = std::min(p - m + 4, 32);
      if (from < n) CodShObrOkn(block, rec, history[k + 1], from, n);
      from = n;
    }
  }
  const int32_t m = history[0]->analysisMark;
  if (from + m < 96) {
    const int32_t n = std::min(96 - m, 32);
    if (from < n) CodShObrOkn(block, history[0], history[1], from, n);
  }
  for (int k = 0; k < kStepRecords; ++k) {
    history[k]->analysisMark = WrapAdd(history[k]->analysisMark, kStep);
  }
}

void PrePostHitCorr::SkaleBlok(float* block) {
  HitLevelRecord* const* R = history + std::clamp(decompCursor, 0, kRecords - kStepRecords);
  HitChainStep(block, R);
  for (int k = 0; k < kStepRecords; ++k) R[k]->mark = WrapAdd(R[k]->mark, kStep);
}

void PrePostHitCorr::SkaleCompBlok(float* block) {
  HitLevelRecord* const* R = history + std::clamp(compCursor, 0, kRecords - kCompRecords);
  // The chain step reads `mark`; run it over the compensation marks and put
  // the decompensation marks back.
  int32_t kept[kCompRecords];
  for (int k = 0; k < kCompRecords; ++k) {
    kept[k] = R[k]->mark;
    R[k]->mark = R[k]->compMark;
  }
  HitChainStep(block, R);
  for (int k = 0; k < kCompRecords; ++k) {
    R[k]->mark = kept[k];
    R[k]->compMark = WrapAdd(R[k]->compMark, kStep);
  }
}

void PrePostHitCorr::VichCorr(const complex_t* kbfInput, const complex_t* kbfRecon) {
  for (int k = 0; k < 5; ++k) {
    const int32_t index = compCursor + k;
    if (index < 0 || index >= kRecords) continue;
    HitLevelRecord* rec = history[index];
    const int32_t t = WrapAdd(WrapSub(rec->position, rec->compMark), 64);
    if (t < -2 || t >= 35) continue;
    CompensShBl(kbfInput, kbfRecon, &rec->grid[0][0], t);
  }
}

}  // namespace kest
