// Gain arithmetic of the hit correction shared by the decoder's fixed-point
// chain and the encoder library's single-precision chains: the ramps of a
// record over its three frames, its plain and blended gain factors, and the
// level map that turns an amplitude ratio back into a gain level.
//
// Every rule is integer arithmetic on the gain levels of HitGainTable; the
// chains only differ in how they multiply their samples by the factors.
#pragma once

#include <algorithm>
#include <cstdint>

#include "decoder/bitstream/records.h"
#include "decoder/bitstream/wrap_int.h"
#include "decoder/signal/hit_gain.h"

namespace kest {

// Level difference in steps of 0.1 dB (0..904) of a Q5 amplitude ratio
// (32 = equal): 0 below 32, else the level nearest to 200 log10(q / 32) as
// read from a direct table (32..255) and four segment tables of 225 entries
// with shifts 3, 6, 9, 12; 904 from 1048576 on.
int32_t VuchLogMetr(int32_t q);

// The four segment tables: entry i of segment k (k = 0..3, shift s = 3 + 3k,
// offset o = 252, 2016, 16128, 129024) is the level nearest to 200 log10(c /
// 32) with c = (i << s) + o + 2^(s - 1).
int32_t HitLevelSegment(int k, int i);

// Ramp of a record whose grid row 4 applies at record-time p (its position)
// at record-time q (0..95): grid row and weight 0..256. Ramp-in from q = 0 to
// p - 5 on grid row 0, plateau p - 4..p + 3 on rows 0..7 at full weight,
// ramp-out from p + 4 to 95 on row 7. A negative q has weight 0.
struct HitRamp {
  int32_t row;
  int32_t weight;
};
HitRamp HitPlainRamp(int32_t q, int32_t p);

// Q5 factor (32 = unity) of grid value g at ramp weight w:
// ((w (HitGainTable[|g|] - 32) + 128) >> 8) + 32. The chains divide by it for
// g > 0 and multiply by it otherwise (the pre-correction the other way round).
inline int32_t HitPlainFactor(int32_t g, int32_t w, const int32_t* gains) {
  const int32_t gain = gains[HitGainIndex(g)];
  return WrapAdd(WrapAdd(WrapMul(w, gain - 32), 128) >> 8, 32);
}
inline int32_t HitPlainFactor(int32_t g, int32_t w) { return HitPlainFactor(g, w, HitGainTable()); }

// Q10 factor (1024 = unity) of grid value g: 32768 / HitGainTable[g] for
// g > 0, HitGainTable[-g] x 32 otherwise.
inline int32_t HitBlendFactor(int32_t g) {
  const int32_t gain = HitGainTable()[HitGainIndex(g)];
  return g > 0 ? 32768 / gain : WrapMul(gain, 32);
}

// Weights of a blended ramp-in: row t of the current frame of a record at
// mark m, position p, blended with the next older record at mark pm,
// position pp. The older record is steady when it stands in its plateau or
// has ended (pm - m <= pp + 3 or >= 95); then only w counts. Otherwise it is
// ramping out with weight wp.
struct HitBlend {
  bool olderSteady;
  int32_t w;
  int32_t wp;
};
HitBlend HitBlendWeights(int32_t t, int32_t m, int32_t p, int32_t pm, int32_t pp);

// Q10 factor of the older record's last-row value gp under the blend.
int32_t HitBlendPrevFactor(int32_t gp, const HitBlend& b);

// The blended Q10 factor ((256 - w) fp + w fc + 128) >> 8.
int32_t HitBlendMix(int32_t w, int32_t fp, int32_t fc);

// First and last band that a record's gains change (bands 0 and 1 never).
inline constexpr int kHitFirstBand = 2;
inline constexpr int kHitBands = 32;
// A record acts on record-times 0..95 (three frames).
inline constexpr int32_t kHitRecordSpan = 96;

// Walks rows from..to-1 (within 0..31) of the current frame of a record at
// mark m (its older neighbour prev at mark pm) and says how each row is
// scaled: plain(t, ramp) for the plain ramps (mode 0, and mode 1 from the
// plateau on), blended(t, blend) for the blended ramp-in of mode 1. Rows at
// record-time 96 or later are left out.
template <class Plain, class Blended>
void ForEachHitGainRow(const HitLevelRecord* rec, const HitLevelRecord* prev, int32_t from,
                       int32_t to, int32_t m, int32_t pm, Plain&& plain, Blended&& blended) {
  const int32_t p = rec->position;
  const int32_t last = std::min<int32_t>(to, 32);
  for (int32_t t = std::max<int32_t>(from, 0); t < last; ++t) {
    // Marks stay within a few hundred: they grow by 32 per step only while
    // their record is among the seven that a step reads.
    const int32_t q = t + m;
    if (q >= kHitRecordSpan) continue;
    if (rec->mode == 0 || q >= p - 4) {
      plain(t, HitPlainRamp(q, p));
    } else {
      blended(t, HitBlendWeights(t, m, p, pm, prev->position));
    }
  }
}

// The spans of one chain step over a frame: R[k] is the k-th record from the
// chain's cursor (R[0] the most recently started, R[6] the oldest read).
// Records that end within the frame finish their last rows first, then each
// older record takes its rows up to the end of its plateau, and R[0] the
// rest of the frame; apply(rec, prev, from, to) scales one span (at most
// eleven per step). The marks are not advanced here.
template <class Apply>
void ForEachHitChainSpan(HitLevelRecord* const* R, Apply&& apply) {
  int32_t from = 0;
  for (int k = 5; k >= 1; --k) {
    const HitLevelRecord* rec = R[k];
    const HitLevelRecord* prev = R[k + 1];
    const HitLevelRecord* newer = R[k - 1];
    const int32_t m = rec->mark;
    const int32_t p = rec->position;
    if (m < kHitRecordSpan && m >= p && newer->mark >= -5 && newer->mark <= 26) {
      const int32_t n = std::min(kHitRecordSpan - m, 5);
      apply(rec, prev, from, n);
      from = n;
    }
    if (m + from < p + 4) {
      const int32_t n = std::min(p - m + 4, 32);
      apply(rec, prev, from, n);
      from = n;
    }
  }
  const HitLevelRecord* rec = R[0];
  const int32_t m = rec->mark;
  if (from + m < kHitRecordSpan) {
    const int32_t start = from + m < 0 ? from - m : from;
    apply(rec, R[1], start, std::min(kHitRecordSpan - m, 32));
  }
}

}  // namespace kest
