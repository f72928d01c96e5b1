// Hit-correction state: record history, chain cursors, reading hit data into
// records and writing re-coded records back out.
#include "dsp/pre_post_hit_corr.h"

#include <algorithm>
#include <cstring>

namespace kest {

namespace {

// Reset puts the progress counters at kIdleMark, and starting a chain sets them to kStartMark.
constexpr int32_t kIdleMark = 128;
constexpr int32_t kStartMark = -5;

// Value bytes that the gain table can take (cells -240..240).
constexpr int8_t kMaxValueByte = 15;

}  // namespace

// The memsets come first because Reset touches only the cursors, the history pointers and four
// fields of each record. hitTree is zeroed here and never by Reset.
PrePostHitCorr::PrePostHitCorr() {
  std::memset(records, 0, sizeof records);
  std::memset(&hitTree, 0, sizeof hitTree);
  Reset();
}

void PrePostHitCorr::Reset() {
  decompCursor = 0;
  compCursor = 0;
  saveCursor = 0;
  analysisCursor = 0;
  for (int32_t k = 0; k < kRecords; ++k) {
    history[k] = &records[k];
    records[k].linked = 0;
    records[k].analysisMark = kIdleMark;
    records[k].mark = kIdleMark;
    records[k].compMark = kIdleMark;
  }
}

// Only pointers move, so records stay in place and the old oldest record is reused as the new
// history[0].
void PrePostHitCorr::rotateHistory() {
  HitLevelRecord* oldest = history[kRecords - 1];
  for (int32_t k = kRecords - 1; k > 0; --k) history[k] = history[k - 1];
  history[0] = oldest;
}

void PrePostHitCorr::pushPart(const uint8_t* flags, const int8_t* values, int32_t slot) {
  rotateHistory();
  // A chain that has fallen 32 records behind has lost its oldest record to
  // the rotation; its cursor stays on the oldest one still held.
  decompCursor = std::min(decompCursor + 1, kRecords);
  saveCursor = std::min(saveCursor + 1, kRecords);
  compCursor = std::min(compCursor + 1, kRecords);

  // This clears the reused record completely, so its `linked` and all its marks start at 0, not at
  // the idle 128.
  HitLevelRecord* rec = history[0];
  std::memset(rec, 0, sizeof *rec);
  std::memcpy(rec->flags, flags, sizeof rec->flags);
  for (size_t i = 0; i < sizeof rec->values; ++i) {
    rec->values[i] = std::clamp<int8_t>(values[i], -kMaxValueByte, kMaxValueByte);
  }
  rec->slot = std::clamp(slot, 0, 31);
  // The expansion runs only after the streams, values and slot have been copied and clamped.
  hitTree.DecompressBlok(rec);
}

void PrePostHitCorr::ReadHitData(const HitData& in) {
  pushPart(in.flags1, in.values1, in.slot1);
  if (in.hasPart2 > 0) {
    pushPart(in.flags2, in.values2, in.slot2);
    // Part 1 is now history[1]. `linked` is set after the second push because the push's memset
    // would have cleared it.
    history[1]->linked = 1;
  }
}

// With cursor 3 this returns history[2] and leaves the cursor at 2.
HitLevelRecord* PrePostHitCorr::takeWaiting(int32_t& cursor) {
  if (cursor <= 0 || cursor > kRecords) return nullptr;
  --cursor;
  return history[cursor];
}

void PrePostHitCorr::startDecomp() {
  HitLevelRecord* rec = takeWaiting(decompCursor);
  if (rec == nullptr) return;
  rec->mark = kStartMark;
  // Part 2 sits one place newer than part 1, so the next take after part 1 yields it.
  if (rec->linked > 0) {
    HitLevelRecord* part2 = takeWaiting(decompCursor);
    if (part2 != nullptr) part2->mark = kStartMark;
  }
}

void PrePostHitCorr::InitDecomp() { startDecomp(); }
void PrePostHitCorr::InitProdDecomp() { startDecomp(); }

void PrePostHitCorr::startComp(int32_t mode) {
  HitLevelRecord* rec = takeWaiting(compCursor);
  if (rec == nullptr) return;
  rec->compMark = kStartMark;
  // With slot clamped to 0..31, position falls in 32..63.
  rec->position = rec->slot + 32;
  rec->mode = mode;
  if (rec->linked > 0) {
    HitLevelRecord* part2 = takeWaiting(compCursor);
    if (part2 != nullptr) {
      part2->compMark = kStartMark;
      part2->position = part2->slot + 32;
      part2->mode = 1;
    }
  }
}

void PrePostHitCorr::InitCompDecomp() { startComp(0); }
void PrePostHitCorr::InitProdCompDecomp() { startComp(1); }

void PrePostHitCorr::saveRecord(HitLevelRecord* rec, uint8_t* flags, int8_t* values, int32_t& slot) {
  // The copies follow CompensBlok, so `out` gets the re-coded streams, which the record also
  // keeps.
  hitTree.CompensBlok(rec);
  std::memcpy(flags, rec->flags, sizeof rec->flags);
  std::memcpy(values, rec->values, sizeof rec->values);
  slot = rec->slot;
}

void PrePostHitCorr::SaveHitData(HitData& out) {
  HitLevelRecord* rec = takeWaiting(saveCursor);
  if (rec == nullptr) {
    out.hasPart1 = 0;
    out.hasPart2 = 0;
    return;
  }
  saveRecord(rec, out.flags1, out.values1, out.slot1);
  out.hasPart1 = 1;
  // If part 1 is linked but the cursor has already reached 0, only part 1 is reported.
  HitLevelRecord* part2 = rec->linked > 0 ? takeWaiting(saveCursor) : nullptr;
  if (part2 != nullptr) {
    saveRecord(part2, out.flags2, out.values2, out.slot2);
    out.hasPart2 = 1;
  } else {
    out.hasPart2 = 0;
  }
}

}  // namespace kest
