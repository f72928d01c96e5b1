/*
 * Runs one frame of both channels through the filter banks, the short-window detector, the
 * hit-slot search and the forward MDCTs. Begin must precede Process; the constructor calls it with
 * two channels. The three flag tables, slotState and the countdown pair carry from frame to frame,
 * so frames must come in order.
 */
#include "analysis/mdct_predfiltr.h"

#include <cstring>

#include "analysis/out_of_memory.h"

namespace kest {

HitSlots SearchHitSlots(const int32_t (*rowsA)[32], const int32_t (*rowsB)[32], int start) {
  // Position p maps to rows: p < 0 reads row 0 at p + 32 (so -16 reads column 16), 0..31 row 1,
  // and 32..47 row 2 at p - 32.
  const auto flagAt = [rowsA, rowsB](int p) {
    const int row = p < 0 ? 0 : p < 32 ? 1 : 2;
    const int col = p < 0 ? p + 32 : p < 32 ? p : p - 32;
    return rowsA[row][col] != 0 || (rowsB != nullptr && rowsB[row][col] != 0);
  };
  return SearchHitSlots(flagAt, start);
}

}  // namespace kest

namespace {

constexpr int kFrame = 1024;
constexpr int kSubBlocks = 32;
constexpr int kSubBlockLength = 32;
constexpr int kPostHitFrames = 3;

// Rows of a flag table move one place back: the current frame's row becomes
// the previous one's.
void AgeRows(int32_t (&rows)[3][32]) {
  // Copying row 1 before row 2 keeps row 1 from being lost; row 2 keeps stale flags until the
  // sub-block loop overwrites all 32 entries.
  std::memcpy(rows[0], rows[1], sizeof rows[0]);
  std::memcpy(rows[1], rows[2], sizeof rows[1]);
}

// A transient candidate of the joint detector near the previous frame
// (positions -8..39) makes the search run per channel.
int AnyCandidate(const int32_t (&rows)[3][32]) {
  // These are the last eight entries of row 0, all of row 1 and the first eight of row 2.
  for (int p = -8; p < 40; ++p) {
    const int row = p < 0 ? 0 : p < 32 ? 1 : 2;
    const int col = p < 0 ? p + 32 : p < 32 ? p : p - 32;
    if (rows[row][col] != 0) return 1;
  }
  return 0;
}

}  // namespace

S_Mdct_Predfiltr::S_Mdct_Predfiltr()
    : subband{}, flagsA{}, flagsB{}, flagsC{}, slotState{}, channels(0), countdown(0),
      savedCountdown(0), mix{} {
  kest::KBF_spk_init();
  for (auto& m : mdct) {
    m = kest::complex_mdct::Create();
    if (!m) kest::AnalysisOutOfMemory("the forward transforms");
  }
  Begin(2);
}

void S_Mdct_Predfiltr::Begin(int channelCount) {
  channels = channelCount;
  for (auto& m : mdct) m->Init();
  shortPsy.Init();
  // A state of -32 lets a first hit at any slot 0..31 pass the eight-sub-block spacing test.
  slotState[0] = slotState[1] = -32;
  std::memset(flagsA, 0, sizeof flagsA);
  std::memset(flagsB, 0, sizeof flagsB);
  std::memset(flagsC, 0, sizeof flagsC);
  countdown = savedCountdown = 0;
}

void S_Mdct_Predfiltr::Process(const float* const in[2], MdctInterfaceData* record) {
  for (int i = 0; i < kFrame; ++i) mix[i] = in[0][i] + in[1][i];

  AgeRows(flagsA);
  AgeRows(flagsB);
  AgeRows(flagsC);
  for (int u = 0; u < kSubBlocks; ++u) {
    kbf[0].KBF32_analysis(subband[0], in[0] + kSubBlockLength * u);
    kbf[1].KBF32_analysis(subband[1], in[1] + kSubBlockLength * u);
    // resultA and resultB are read after process_s, which sets them for this sub-block.
    flagsC[2][u] = shortPsy.process_s(subband[0], subband[1]);
    flagsA[2][u] = shortPsy.resultA;
    flagsB[2][u] = shortPsy.resultB;
  }

  const int hitCandidate = AnyCandidate(flagsC);
  kest::HitSlots slots[2];
  if (hitCandidate == 0) {
    // One joint search over both channels' flags; both get its slots.
    const int start = slotState[0] > slotState[1] ? slotState[0] : slotState[1];
    slots[0] = slots[1] = kest::SearchHitSlots(flagsA, flagsB, start);
    slotState[0] = slotState[1] = slots[0].newState;
  } else {
    slots[0] = kest::SearchHitSlots(flagsA, nullptr, slotState[0]);
    slots[1] = kest::SearchHitSlots(flagsB, nullptr, slotState[1]);
    slotState[0] = slots[0].newState;
    slotState[1] = slots[1].newState;
  }

  for (int c = 0; c < 2; ++c) {
    mdct[c]->ForvardMdct(in[c], mix, record->spectrum[c], slots[c].first, slots[c].second,
                         &record->hitData[c], hitCandidate);
    // Only a hit of a per-channel search starts the post-hit frames.
    if (hitCandidate != 0 && slots[c].first >= 0) countdown = kPostHitFrames;
  }

  record->hitCandidate = hitCandidate;
  // postHit comes from the countdown left by the previous frame: a hit in frame n sets 3, so
  // frames n+1, n+2 and n+3 get postHit 1 and frame n+4 gets 0.
  record->postHit = savedCountdown != 0 ? 1 : 0;
  savedCountdown = countdown;
  if (countdown != 0) --countdown;
}
