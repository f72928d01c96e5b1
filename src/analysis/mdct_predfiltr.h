// Transform front end of the analysis. Once per frame (1024 samples per
// channel) it runs both channels through the complex filter bank in 32
// sub-blocks of 32 samples, lets the short-window model flag transients per
// sub-block, decides where in the frame a hit (a transient that gets its own
// gain treatment) is placed, and runs the forward MDCT with hit analysis of
// each channel with those hit slots.
#pragma once

#include <cstdint>
#include <memory>

#include "analysis/mdct_interface.h"
#include "dsp/complex.h"
#include "dsp/complex_mdct.h"
#include "dsp/kbf32.h"
#include "dsp/psy_short.h"

namespace kest {

// Flags of the hit search: positions -16..47 relative to the start of the
// previous frame's row (row 0 is the second previous frame, row 1 the
// previous one, row 2 the current one).
constexpr int kSearchFirst = -16;
constexpr int kSearchEnd = 48;

// Result of one hit search.
struct HitSlots {
  int first;     // hit slot 0..31 in the previous frame; negative: no hit
  int second;    // second slot 0..31; negative: none
  int newState;  // position of the latest hit relative to the next frame
};

// Searches the runs of non-zero flags for up to two hit slots. flagAt(p)
// returns the flag at search position p (kSearchFirst <= p < kSearchEnd);
// start is the search's start value (the latest hit relative to this frame).
template <class FlagAt>
HitSlots SearchHitSlots(const FlagAt& flagAt, int start);

// The same over three flag rows, a position being flagged when it is
// non-zero in rowsA or (when rowsB is given) in rowsB.
HitSlots SearchHitSlots(const int32_t (*rowsA)[32], const int32_t (*rowsB)[32], int start);

}  // namespace kest

struct S_Mdct_Predfiltr {
  kest::KBF32 kbf[2];                  // filter bank of channel 0 and channel 1
  kest::psy_short shortPsy;           // short-window transient detector
  kest::complex_t subband[2][32];     // the current sub-block's bank outputs per channel
  int32_t flagsA[3][32];         // channel 0 transient flags: rows t-2, t-1, t
  int32_t flagsB[3][32];         // channel 1 transient flags, same rows
  int32_t flagsC[3][32];         // joint detector result, same rows
  int32_t slotState[2];          // per channel: latest hit, relative to the next search's frame
  int32_t channels;              // 2
  int32_t countdown;             // frames for which postHit is still to be set (0..3)
  int32_t savedCountdown;        // countdown at the end of the previous frame
  std::unique_ptr<kest::complex_mdct> mdct[2];  // forward MDCT of channel 0 and channel 1
  float mix[1024];               // the current frame's channel sum

  // Clears both filter banks, sets up the detector and prepares both
  // transforms (Begin with two channels). Aborts the process with a message
  // when a transform cannot be allocated.
  S_Mdct_Predfiltr();
  S_Mdct_Predfiltr(const S_Mdct_Predfiltr&) = delete;
  S_Mdct_Predfiltr& operator=(const S_Mdct_Predfiltr&) = delete;

  // Prepares the transforms and the detector and resets the hit search.
  void Begin(int channelCount);

  // One frame: in[c] points at the frame's 1024 samples of channel c. Writes
  // spectrum, hitData, postHit and hitCandidate of the record.
  void Process(const float* const in[2], MdctInterfaceData* record);
};

namespace kest {

// Slot states below this are held here, so that a long run without hits
// cannot count the state down past the int32 range. Every comparison the
// search makes gives the same result for any state this far back.
constexpr int32_t kSlotStateFloor = -(1 << 30);

template <class FlagAt>
HitSlots SearchHitSlots(const FlagAt& flagAt, int start) {
  int len1 = 0, pos1 = start;  // longest run
  int len2 = 0, pos2 = start;  // second longest run
  int latest = start;
  int p = kSearchFirst;
  while (p < kSearchEnd) {
    if (!flagAt(p)) {
      ++p;
      continue;
    }
    int q = p;
    while (q < kSearchEnd && flagAt(q)) ++q;
    const int m = (p + q) >> 1;
    if (m >= 0 && m <= 31) {
      const int len = q - p;
      if (len > len1) {
        if (len2 < len1) {
          len2 = len1;
          pos2 = pos1;
        }
        len1 = len;
        pos1 = m;
        latest = m;
      } else if (len > len2) {
        len2 = len;
        pos2 = m;
        latest = m;
      }
    }
    p = q + 1;
  }

  int first = pos1;
  int second = pos2;
  if (second >= 0 && second < first) {
    const int t = first;
    first = second;
    second = t;
  }
  // Hits stay at least eight sub-blocks apart.
  if (first >= 0 && first - start < 8) first = start + 8;
  int base = latest;
  if (second >= 0) {
    if (second - first < 8) second = first + 8;
    if (second > 31) {
      second = -1;
      base = first;
    }
  }
  int state = base - 32;
  if (state < kSlotStateFloor) state = kSlotStateFloor;
  return HitSlots{first, second, state};
}

}  // namespace kest
