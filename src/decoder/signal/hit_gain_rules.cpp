/*
 * Integer gain rules of the hit correction: a level map from a Q5 amplitude ratio back to the
 * nearest 0.1 dB level, the three-part ramp of a record, and its blended ramp-in against the older
 * neighbour. The level tables are built once, on first use, through Levels(). The divisions here
 * go through SafeDiv, so a zero or -1 divisor neither traps nor overflows.
 */
#include "decoder/signal/hit_gain_rules.h"

#include <cmath>

#include "decoder/bitstream/wrap_int.h"
#include "decoder/signal/hit_gain.h"

namespace kest {

namespace {

constexpr int kSegments = 4;
constexpr int kSegmentEntries = 225;
// Segment k buckets 2^shift ratios per entry. With these offsets, ratios 256..2047, 2048..16383,
// 16384..131071 and 131072..1048575 each map onto indices 0..224.
constexpr int32_t kSegmentShift[kSegments] = {3, 6, 9, 12};
constexpr int32_t kSegmentOffset[kSegments] = {252, 2016, 16128, 129024};
// First ratio of each segment; the ratio table covers 32..255 directly.
constexpr int32_t kSegmentStart[kSegments] = {256, 2048, 16384, 131072};
constexpr int32_t kLevelCeiling = 1048576;
constexpr int32_t kTopLevel = 904;

int32_t NearestLevel(double ratio) {
  return static_cast<int32_t>(std::floor(200.0 * std::log10(ratio / 32.0) + 0.5));
}

struct LevelTables {
  int16_t direct[256];  // entries 0..31 are 0
  int16_t segment[kSegments][kSegmentEntries];
  LevelTables() {
    for (int q = 0; q < 256; ++q) direct[q] = static_cast<int16_t>(q < 32 ? 0 : NearestLevel(q));
    for (int k = 0; k < kSegments; ++k) {
      const int32_t s = kSegmentShift[k];
      for (int i = 0; i < kSegmentEntries; ++i) {
        // c is the middle of the bucket that index i covers. Example: segment 0, i = 93 gives c =
        // 744 + 252 + 4 = 1000, whose level is round(200 log10 31.25) = 299.
        const int32_t c = (i << s) + kSegmentOffset[k] + (1 << (s - 1));
        segment[k][i] = static_cast<int16_t>(NearestLevel(c));
      }
    }
  }
};

const LevelTables& Levels() {
  static const LevelTables tables;
  return tables;
}

// Integer division that never divides by zero and never overflows: a zero
// divisor counts as 1 (the callers only meet it with damaged positions).
int32_t SafeDiv(int32_t a, int32_t b) {
  if (b == 0) b = 1;
  // INT32_MIN / -1 would overflow, so a -1 divisor negates with wrap instead.
  if (b == -1) return WrapNeg(a);
  return a / b;
}

}  // namespace

int32_t VuchLogMetr(int32_t q) {
  if (q < 32) return 0;
  if (q >= kLevelCeiling) return kTopLevel;
  const LevelTables& t = Levels();
  if (q < kSegmentStart[0]) return t.direct[q];
  // The highest segment whose start q reaches is the one used.
  for (int k = kSegments - 1; k >= 0; --k) {
    if (q >= kSegmentStart[k]) return t.segment[k][(q - kSegmentOffset[k]) >> kSegmentShift[k]];
  }
  return 0;  // not reached
}

int32_t HitLevelSegment(int k, int i) {
  if (k < 0 || k >= kSegments || i < 0 || i >= kSegmentEntries) return 0;
  return Levels().segment[k][i];
}

HitRamp HitPlainRamp(int32_t q, int32_t p) {
  // Example with p = 40: q = 18 gives row 0 and weight 256 x 18 / 36 = 128; q = 66 gives row 7 and
  // weight 256 x 29 / 52 = 142.
  if (q < p - 4) return HitRamp{0, q >= 0 ? SafeDiv(WrapMul(256, q), p - 4) : 0};
  if (q <= p + 3) return HitRamp{q - p + 4, 256};
  return HitRamp{7, SafeDiv(WrapMul(256, WrapSub(95, q)), 92 - p)};
}

HitBlend HitBlendWeights(int32_t t, int32_t m, int32_t p, int32_t pm, int32_t pp) {
  const int32_t d = WrapSub(pm, m);
  HitBlend b{};
  b.olderSteady = d <= pp + 3 || d >= 95;
  if (b.olderSteady) {
    const int32_t den = WrapSub(WrapAdd(WrapSub(pm, pp), p), WrapAdd(m, 7));
    // Coinciding ramp ends (only from damaged slots): the new factor alone.
    b.w = den != 0 ? SafeDiv(WrapSub(WrapMul(256, WrapSub(WrapAdd(t, pm), pp)), 768), den) : 256;
  } else {
    b.w = SafeDiv(WrapMul(256, WrapAdd(t, m)), p - 4);
    // Since 24320 = 256 x 95, wp is HitPlainRamp's ramp-out weight of the older record at
    // record-time pm - m.
    b.wp = SafeDiv(WrapAdd(WrapMul(256, WrapSub(m, pm)), 24320), 92 - pp);
  }
  return b;
}

int32_t HitBlendPrevFactor(int32_t gp, const HitBlend& b) {
  if (b.olderSteady) return HitBlendFactor(gp);
  const int32_t gain = HitGainTable()[HitGainIndex(gp)];
  // Rounds the Q5 gain scaled by wp / 256. If that rounds to 0, SafeDiv makes the factor 32768.
  const int32_t scaled = WrapAdd(WrapMul(b.wp, gain), 128) >> 8;
  if (gp > 0) return SafeDiv(32768, scaled);
  return WrapMul(scaled, 32);
}

int32_t HitBlendMix(int32_t w, int32_t fp, int32_t fc) {
  return WrapAdd(WrapAdd(WrapMul(256 - w, fp), WrapMul(w, fc)), 128) >> 8;
}

}  // namespace kest
