// Frame syntax of a block payload: one HitFrame per frame (continue decision,
// hit part, band values and spectral lines per channel, side words) and the
// two value models, process_d for band differences and process_c for lines.
// Written once as templates on the coder (range_coder.h); load_hits decodes a
// frame, save_hits encodes one.
#pragma once

#include <cstdint>

#include "decoder/ari_storage.h"
#include "decoder/hit_models.h"
#include "decoder/line_classes.h"
#include "decoder/range_coder.h"
#include "decoder/records.h"
#include "decoder/wrap_int.h"

namespace kest {

// Longest escape the coder represents: k bits of a uniform value.
inline constexpr int kMaxEscapeBits = 24;
// Largest magnitude a band or line value can have: 2^k + (2^k - 1) + 3.
inline constexpr int32_t kMaxValueMagnitude = (1 << (kMaxEscapeBits + 1)) + 2;

// Band values coded per channel in each frame.
inline constexpr int kBandCount = 29;
// Lines coded for channel 0, and also for channel 1 when the frame's postHit is set.
inline constexpr int kLinesChannel0 = 704;
// Lines coded for channel 1 when postHit is not set.
inline constexpr int kLinesChannel1 = 256;

// Decodes one frame into f. Returns 1 when the frame position holds the
// end-of-block decision (the lines of both channels are then cleared and
// nothing else is read), 0 otherwise; the result is also in s.endOfBlock.
int load_hits(AriLossyStorage& s, HitFrame& f);

// Encodes f into the current block. Rewrites in f what the decoder will hold
// where that can differ from the input: band indices and side words (equal
// values), flag bytes (0x00 / 0xFF), values clamped to what the coder
// represents, presence flags as 0 / 1.
void save_hits(AriLossyStorage& s, HitFrame& f);

namespace detail {

// Turns a test into 0 or 1, so the contexts below are mixed-radix sums of thresholds: B(a > 1) + 2
// * B(b > 0) with a = 3 and b = 0 gives 1.
inline int B(bool x) { return x ? 1 : 0; }

// The encoder clamps to this range so that every magnitude fits an escape of at most
// kMaxEscapeBits bits: 2^25 + 2 minus 3 is 2^25 - 1, whose top bit is bit 24.
inline int32_t ClampValue(int32_t v) {
  if (v > kMaxValueMagnitude) return kMaxValueMagnitude;
  if (v < -kMaxValueMagnitude) return -kMaxValueMagnitude;
  return v;
}

// Histories keep values clamped to +-127 so they fit int8_t, and mag is the clamped magnitude:
// both 300 and -300 store mag 127.
inline HistEntry HistOf(int32_t v) {
  const int32_t c = v > 127 ? 127 : (v < -127 ? -127 : v);
  return HistEntry{static_cast<int8_t>(c), static_cast<uint8_t>(c < 0 ? -c : c)};
}

// Position of the highest set bit of m (m >= 2).
inline int HighBit(uint32_t m) {
  // Example: m = 10 gives 3, and m of 0 or 1 gives 0.
  int j = 0;
  while ((m >> (j + 1)) != 0) ++j;
  return j;
}

// Band class G for each band; bands 23 and above share the last entry.
inline const uint16_t* kBandClass() {
  static constexpr uint16_t t[24] = {0, 1, 2, 2, 2, 3, 4, 4, 4, 4, 5, 5, 5, 5, 5, 6, 7, 7, 8, 8, 8, 9, 9, 9};
  return t;
}

// Indexed by q = p >> 11 of the mixed zero probability in process_c.
inline constexpr uint8_t kMagQ[17] = {0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10, 10};

// Per-step escape rate and margin for lengths below the late cut-off; entry 0 is never used
// because len starts at 1.
inline constexpr int32_t kBandEscRate[7] = {0, 1724, 8322, 18724, 26214, 18078, 32768};
inline constexpr int32_t kBandEscMargin[7] = {0, 896, 1280, 3264, 4160, 1179, 0};
inline constexpr int32_t kLineEscRate[6] = {0, 1456, 2404, 6553, 15420, 26214};
inline constexpr int32_t kLineEscMargin[6] = {0, 1033, 808, 904, 2049, 3104};

// Escape of a magnitude above 4: unary length k (1 at the length that holds),
// then k uniform bits; magnitude = 2^k + v + 3. escModel(k) returns the
// probability word, rate and margin of step k.
template <class Coder, class EscModel>
inline uint32_t CodeEscape(Coder& k, uint32_t a, EscModel escModel) {
  // Encoding a = 13 gives m = 10, j = 3 and rest = 2. Steps 1 and 2 code 0, step 3 codes 1, three
  // bits carry 2, and the result is 8 + 2 + 3 = 13.
  int j = 0;
  uint32_t rest = 0;
  if constexpr (Coder::kEncoding) {
    const uint32_t m = a - 3;  // at least 2
    j = HighBit(m);
    rest = m - (1u << j);
  }
  int len = 1;
  for (;; ++len) {
    auto [p, rate, margin] = escModel(len);
    // The encoder sends 1 exactly at len == j; the decoder stops at the first 1 it decodes.
    if (DecideFixed(k, *p, rate, margin, len == j)) break;
    // ClampValue keeps an encoder's j at most kMaxEscapeBits, so its 1 comes no later than this
    // step. A decoder on damaged data stops here and still reads len bits.
    if (len == kMaxEscapeBits) {
      k.s.damaged = 1;  // no valid stream continues past the longest escape
      break;
    }
  }
  const uint32_t v = k.Uniform(rest, len);
  return (1u << len) + v + 3u;
}

// The model of one escape step: the probability word to adapt, with its fixed rate and margin.
struct EscStep {
  uint16_t* p;
  int32_t rate;
  int32_t margin;
};

}  // namespace detail

// Band difference of band b, channel c (kind 1: the band histories).
template <class Coder>
void process_d(Coder& k, int32_t* value, int b, int kind, int c) {
  using namespace detail;
  AriLossyStorage& s = k.s;
  int32_t enc = 0;
  // Encoding writes the clamped value back, so the frame holds what the decoder will produce;
  // decoding leaves enc at 0, and enc is passed only as the bit value to the Decide calls.
  if constexpr (Coder::kEncoding) enc = *value = ClampValue(*value);
  const uint32_t encA = Magnitude(enc);

  // The context comes from the same band's history in this channel and the other one, the band
  // below, the magnitude L of the last nonzero value and the current run R of nonzero values.
  const HistEntry self = s.histNew[kind][c][b];
  const HistEntry other = s.histNew[kind][1 - c][b];
  const int v = self.value, a = self.mag, vx = other.value, ax = other.mag;
  const int vl = b > 0 ? s.histNew[kind][c][b - 1].value : 0;
  const uint32_t L = Magnitude(s.lastValue);
  const int R = s.nonZeroCount;
  const int kp = kind;
  const int G = kBandClass()[b < 23 ? b : 23];

  const int ctxA = B(R > 29) + 2 * B(ax > 1) +
                   2 * (3 * (B(L > 1) + 2 * B(b > 0) + 2 * B(b > 2) + 2 * B(b > 18) +
                             2 * (B(b > 9) + B(b > 12) + 6 * (B(c > 0) + 2 * B(kp > 0)))) +
                        B(ax > 0));
  const int ctxB = 3 * (5 * (B(L > 4) + 2 * (5 * (G + 10 * B(kp > 1)) + B(a > 1) + B(a > 2) + B(a > 6) + B(a > 7))) +
                        B(ax > 2) + B(ax > 4) + B(ax > 5) + B(ax > 7)) +
                   B(R > 5) + B(R > 18);
  const int32_t p1 = static_cast<int32_t>(ClampP(s.bandModelsA[ctxA]));
  const int32_t p2 = static_cast<int32_t>(ClampP(s.bandModelsB[ctxB]));
  const int q2 = p2 >> 11;
  const int ctxN = B(R > 11) + B(R > 21) + B(R > 22) +
                   4 * (3 * (3 * (2 * B(c > 0) + 4 * B(kp > 0) + B(a > 2)) + B(ax > 1) + B(ax > 2)) + B(q2 > 9) +
                        B(q2 > 13));
  // Two adaptive probabilities, one per context, are mixed with a weight learned per ctxN; ctxN
  // itself uses q2, so p2 must be fetched first.
  const int32_t p = Mix(p1, p2, s.bandSetN[ctxN]);
  const int q = p >> 11;

  const int isZero = k.Decide(static_cast<uint32_t>(p), enc == 0);
  // Updates follow the decision in the same order on both sides, so encoder and decoder keep
  // identical models; channels 0 and 1 use different rate and margin for ctxA.
  s.bandModelsA[ctxA] = AdaptFixed(s.bandModelsA[ctxA], isZero, c == 0 ? 446 : 661, c == 0 ? 834 : 384);
  s.bandModelsB[ctxB] = AdaptFixed(s.bandModelsB[ctxB], isZero, 536, 2);
  s.bandSetN[ctxN] = LearnWeight(s.bandSetN[ctxN], p1, p2 - p1, 4176, isZero ? 449 : 32319, 254);
  // lastBits holds the last five zero decisions, with the newest in bit 0.
  s.lastBits = ((s.lastBits << 1) + static_cast<uint32_t>(isZero)) & 31u;
  if (isZero) {
    *value = 0;
    // A zero ends the run of nonzero values and leaves lastValue unchanged.
    s.nonZeroCount = 0;
    return;
  }
  const int R1 = ++s.nonZeroCount;

  const int32_t lv = s.lastValue;
  const int ctxSign = B(b > 0 && vl > 0) +
                      2 * (3 * (3 * (B(v >= 0) + 2 * B(b > 0) + 2 * (B(b > 14) + 3 * B(c > 0))) + B(vx >= 0) + B(vx > 0)) +
                           B(lv >= 0) + B(lv > 1));
  const int sign = DecideModel(k, s.bandSign[ctxSign], 19, 384, enc < 0);

  uint32_t mag;
  const int ctxMag = B(R1 > 30) + 2 * B(ax > 1) +
                     2 * (3 * (B(L > 2) + B(L > 6) +
                               3 * (2 * B(b > 0) + 2 * B(b > 2) + 2 * B(b > 18) + B(a > 2) +
                                    2 * (B(b > 23) + 5 * (B(c > 0) + 2 * B(kp > 0))))) +
                          B(ax > 2));
  // Magnitudes 1, 2, 3 and 4 are a ladder of yes/no decisions, each with its own context, followed
  // by an escape for 5 and above.
  if (DecideModel(k, s.bandMag[ctxMag], 15, 832, encA == 1)) {
    mag = 1;
  } else {
    const int ctxQ = 3 * (3 * (B(L > 3) + 14 * (B(b > 0) + B(b > 10) + B(b > 23) + 4 * B(c > 0))) + B(ax > 2) +
                          B(ax > 3)) +
                     B(q > 11) + B(q > 12);
    if (DecideFixed(k, s.bandSetQ[ctxQ], 992, 320, encA == 2)) {
      mag = 2;
    } else {
      const int ctxR = 3 * (B(L > 4) + 14 * (3 * B(c > 0) + B(b > 0) + B(b > 9))) + B(ax > 3) + B(ax > 4);
      if (DecideFixed(k, s.bandSetR[ctxR], 1125, 805, encA == 3)) {
        mag = 3;
      } else {
        const int ctxS = 5 * (3 * (B(L > 4) + B(L > 5) + 21 * (B(b > 0) + B(b > 9) + B(b > 23) + 4 * B(c > 0))) +
                              B(ax > 4) + B(ax > 5)) +
                         B(q > 0) + B(q > 2) + B(q > 7) + B(q > 15);
        if (DecideFixed(k, s.bandSetS[ctxS], 1456, 1088, encA == 4)) {
          mag = 4;
        } else {
          mag = CodeEscape(k, encA, [&](int len) {
            const int ctxT = 2 * B(L > 6) + 2 * B(L > 7) + B(ax > 7) +
                             6 * (B(len > 1) + B(len > 2) + B(len > 3) + B(len > 4) + B(len > 5) + B(len > 11) +
                                  7 * B(b > 0));
            const bool late = len >= 7;
            // From length 7 on, each step uses a fixed rate of 16384 and margin of 40 instead of
            // the tables.
            return EscStep{&s.bandSetT[ctxT], late ? 16384 : kBandEscRate[len], late ? 40 : kBandEscMargin[len]};
          });
        }
      }
    }
  }
  const int32_t value32 = sign ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag);
  *value = value32;
  // Only nonzero values reach lastValue, which feeds L for the next value.
  s.lastValue = value32;
}

// Spectral line i of channel c.
template <class Coder>
void process_c(Coder& k, int32_t* value, int i, int c) {
  using namespace detail;
  AriLossyStorage& s = k.s;
  int32_t enc = 0;
  if constexpr (Coder::kEncoding) enc = *value = ClampValue(*value);
  const uint32_t encA = Magnitude(enc);

  // Line i is seen through its own history, the older history, the other channel at the same line,
  // and the neighbours i - 1 and i + 1 in the current history.
  const HistEntry* line = s.histNew[kHistLines][c];
  const HistEntry* old = s.histOld[kHistLines][c];
  const HistEntry* other = s.histNew[kHistLines][1 - c];
  const int a = line[i].mag, v = line[i].value;
  const int ao = old[i].mag, vo = old[i].value;
  const int ax = other[i].mag;
  const int al = i > 0 ? line[i - 1].mag : 0, vl = i > 0 ? line[i - 1].value : 0;
  const int ar = line[i + 1].mag, vr = line[i + 1].value;
  const uint32_t L = Magnitude(s.lastValue);
  const int R = s.nonZeroCount;
  const uint32_t Bits = s.lastBits;
  const int b0 = static_cast<int>(Bits & 1u);
  // h is the 128-line region of i; ip clamps i to 704 for the kLineClass lookups.
  const int h = i >> 7;
  const int ip = i < 704 ? i : 704;

  const int ctxA = 8 * B(ar > 1) + B(R > 25) + B(R > 27) + B(R > 30) +
                   4 * (2 * (4 * B(ax > 1) + 4 * B(ax > 0) + 12 * (B(L > 1) + 8 * B(c > 0) + 4 * B(h > 1) + 2 * B(a > 1))) +
                        4 * B(al > 1) + B(ao > 1));
  int ctxB;
  if (L < 5) {
    ctxB = 32 * (kLineClass[0][ip] + 607 * B(c > 0)) + 16 * B(a > 3) + 8 * B(ax > 6) + 4 * B(al > 3) + 2 * B(ar > 3) +
           B(R > 15);
  } else {
    // The large-L contexts start at 38848 = 32 * 1214, just past the small-L range as long as the
    // kLineClass[0] entries stay below 607.
    ctxB = 38848 + 7 * (4 * (3 * kLineClass[1][ip] + B(a > 5)) + 4 * B(a > 3) + 2 * B(ax > 4) + B(ar > 2)) + B(R > 5) +
           B(R > 8) + B(R > 10) + B(R > 12) + B(R > 15) + B(R > 30);
  }
  const int32_t p1 = static_cast<int32_t>(ClampP(s.lineModelsA[ctxA]));
  const int32_t p2 = static_cast<int32_t>(ClampP(s.lineModelsB[ctxB]));
  const int ctxMA =
      B(R > 16) + B(R > 21) + B(R > 24) + B(R > 28) +
      5 * (2 * B(ar > 3) + B((p2 >> 11) > 8) +
           2 * (3 * (16 * (B(L > 4) + B(L > 7) + 3 * (B(a > 3) + B(a > 1) + 3 * B(h > 1))) + 4 * B(ax > 1) +
                     4 * B(ax > 6) + 4 * B(ax > 7) + B(al > 3) + B(al > 4) + B(al > 5)) +
                B(ar > 5)));
  int ctxMB;
  if (b0 == 0) {
    ctxMB = 27648 + B(R > 0) + B(R > 28) +
            3 * (4 * B(ar > 2) + 4 * B(ar > 4) + 4 * B(ar > 7) + B((p2 >> 11) > 15) +
                 2 * (2 * (16 * (B(a > 2) + B(a > 4) + B(a > 5) + B(a > 6)) + 8 * B(ax > 2)) + 8 * B(al > 7) +
                      B(ao > 3)));
  } else {
    ctxMB = B(Bits > 1) + 4 * B(ao > 0) +
            2 * (4 * B(ar > 2) + B((p1 >> 11) > 4) +
                 4 * (3 * (32 * kLineClass[2][ip] + B(al > 0) + B(al > 1) + B(al > 2) + 4 * B(ax > 0) +
                           8 * (B(a > 0) + B(a > 1) + B(a > 2))) +
                      B(ar > 0)));
  }
  // The first mix weight is learned per ctxMA and the second per ctxMB. ctxMB splits by b0: the
  // range from 27648 up is used when the previous decision was nonzero.
  const int32_t p12 = Mix(p1, p2, s.lineMixA[ctxMA]);
  // After a zero value the second mix pulls towards "zero again".
  const bool afterZero = b0 == 1;
  const int32_t e = afterZero ? 1 : 32767;
  const int32_t p = Mix(p12, e, s.lineMixB[ctxMB]);
  const int q = p >> 11;

  const int isZero = k.Decide(static_cast<uint32_t>(p), enc == 0);
  const bool upper = i >= 256;
  static constexpr int32_t kRateA[2][2] = {{978, 548}, {1046, 2212}};
  static constexpr int32_t kMarginA[2][2] = {{1115, 1464}, {598, 1460}};
  const int cc = c > 0 ? 1 : 0;
  // Rate and margin depend on the channel and on whether the line lies at 256 or above; ctxB uses
  // another pair once L exceeds 4.
  s.lineModelsA[ctxA] = AdaptFixed(s.lineModelsA[ctxA], isZero, kRateA[cc][upper], kMarginA[cc][upper]);
  s.lineModelsB[ctxB] = AdaptFixed(s.lineModelsB[ctxB], isZero, L > 4 ? 4723 : 2557, L > 4 ? 2344 : 1);
  s.lineMixA[ctxMA] = LearnWeight(s.lineMixA[ctxMA], p1, p2 - p1, 5791, isZero ? 2018 : 30750, 252);
  const int32_t u = afterZero ? 199 : 832;
  s.lineMixB[ctxMB] = LearnWeight(s.lineMixB[ctxMB], p12, e - p12, afterZero ? 1068 : 3581,
                                  isZero ? u : 32768 - u, afterZero ? 226 : 102);
  s.lastBits = ((Bits << 1) + static_cast<uint32_t>(isZero)) & 31u;
  if (isZero) {
    *value = 0;
    s.nonZeroCount = 0;
    return;
  }
  const int R1 = ++s.nonZeroCount;

  const int ctxSign =
      B(vo >= 0) +
      2 * (3 * (3 * (3 * kLineClass[3][ip] + B(v >= 0) + B(v > 0)) + B(vl > -2) + B(vl > 1)) + B(vr > -2) + B(vr > 1));
  const int sign = DecideModel(k, s.lineSign[ctxSign], 8, 3057, enc < 0);

  uint32_t mag;
  const int ctxMag = B(R1 > 31) +
                     8 * (11 * (4 * B(a > 5) + 2 * B(L > 2) + B(ao > 2) + 4 * (3 * (B(h > 0) + B(h > 2)) + B(a > 2))) +
                          kMagQ[q]) +
                     2 * (B(p1 > 3) + B(p1 > 4) + B(p1 > 12));
  BitModel& magModel = s.lineMag[ctxMag];
  if (DecideModel(k, magModel, 11, 64, encA == 1)) {
    mag = 1;
  } else {
    const int m = magModel.p >> 11;  // after its update
    const int ctxH = 5 * (3 * (2 * (B(a > 5) + B(a > 3) + 3 * B(h > 0)) + B(ao > 4)) + B(q > 9) + B(q > 11)) +
                     B(m > 1) + B(m > 6) + B(m > 8) + B(m > 9);
    if (DecideFixed(k, s.lineSetH[ctxH], 727, 424, encA == 2)) {
      mag = 2;
    } else {
      const int ctxI = B(p2 > 7) + B(p2 > 8) + B(p2 > 12) +
                       4 * (3 * (2 * (B(ar > 1) + B(ar > 7) +
                                      3 * (4 * B(a > 3) + 4 * B(a > 4) + 4 * B(a > 5) + 4 * B(a > 6) + 2 * B(L > 4) +
                                           B(al > 2) + 20 * B(h > 7))) +
                                 B(ao > 4)) +
                            B(m > 7) + B(m > 15));
      if (DecideFixed(k, s.lineSetI[ctxI], 963, 722, encA == 3)) {
        mag = 3;
      } else {
        const int ctxJ = B(p2 > 8) + B(p2 > 14) +
                         3 * (4 * B(ar > 2) + B(q > 12) +
                              2 * (2 * (2 * (4 * B(a > 4) + 4 * B(a > 5) + 4 * B(a > 6)) + 4 * B(L > 6)) +
                                   4 * B(al > 2) + B(ao > 5)));
        if (DecideFixed(k, s.lineSetJ[ctxJ], 991, 776, encA == 4)) {
          mag = 4;
        } else {
          mag = CodeEscape(k, encA, [&](int len) {
            const int ctxK = 6 * B(ao > 7) + 24 * B(al > 3) + 12 * B(ar > 3) + B(p2 > 2) + B(p2 > 6) + B(p2 > 7) +
                             B(p2 > 12) + B(p2 > 14) +
                             12 * (2 * (4 * B(a > 5) + 4 * B(a > 7) + 12 * (len < 3 ? len : 3)) + 4 * B(L > 7));
            // Line escapes switch to rate 16384 and margin 40 from length 6, one step earlier than
            // band escapes.
            const bool late = len >= 6;
            return EscStep{&s.lineSetK[ctxK], late ? 16384 : kLineEscRate[len], late ? 40 : kLineEscMargin[len]};
          });
        }
      }
    }
  }
  const int32_t value32 = sign ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag);
  *value = value32;
  s.lastValue = value32;
}

// One frame in either direction.
template <class Coder>
int CodeFrame(Coder& k, HitFrame& f) {
  using namespace detail;
  AriLossyStorage& s = k.s;
  // The encoder always codes 1 here. A decoded 0 marks the end of the block; the decoder then
  // clears every line, while the encoder changes nothing.
  if (!k.Decide(1, 1)) {
    s.endOfBlock = 1;
    if constexpr (!Coder::kEncoding) {
      for (auto& ch : f.quantLines)
        for (int32_t& x : ch) x = 0;
    }
    return 1;
  }
  s.endOfBlock = 0;

  // When encoding, hitBytes records how many output bytes the hit part took.
  if constexpr (Coder::kEncoding) s.hitStart = s.writePos;
  if (s.channels < 2)
    process_hit_mono(k, f.hitData[0]);
  else
    process_hit_s(k, f.hitData[0], f.hitData[1], f.postHit);
  if constexpr (Coder::kEncoding) s.hitBytes = s.writePos - s.hitStart;

  const int channels = s.channels < 2 ? 1 : 2;
  for (int c = 0; c < channels; ++c) {
    int32_t* bands = f.bandIndex[c];
    int changed = 0;
    // Differences wrap, so WrapAdd below restores the band from its stored value.
    int32_t delta[kBandCount] = {};  // encoding: the differences to code
    if constexpr (Coder::kEncoding) {
      for (int b = 0; b < kBandCount; ++b) {
        delta[b] = WrapSub(bands[b], s.bandStored[c][b]);
        changed |= delta[b] != 0;
      }
    }
    // When no band has changed, the channel reuses the stored bands with one decision.
    if (!DecideModel(k, s.reuseModel, 31, 10, changed)) {
      for (int b = 0; b < kBandCount; ++b) bands[b] = s.bandStored[c][b];
    } else {
      bool coded = true;
      // Channel 1 has a second shortcut: copying channel 0's bands of this frame.
      if (c == 1) {
        int differs = 0;
        if constexpr (Coder::kEncoding) {
          for (int b = 0; b < kBandCount; ++b) differs |= bands[b] != s.bandCopy0[b];
        }
        if (!DecideModel(k, s.copyModel, 31, 35, differs)) {
          for (int b = 0; b < kBandCount; ++b) bands[b] = s.bandCopy0[b];
          coded = false;
        }
      }
      if (coded) {
        // Coded differences start a fresh run state, so the first band's context never sees values
        // from the previous channel.
        s.lastValue = 0;
        s.lastBits = 0;
        s.nonZeroCount = 0;
        if constexpr (Coder::kEncoding) {
          for (int b = 0; b < kBandCount; ++b) s.bandDelta[b] = delta[b];
        }
        // When encoding, process_d clamps s.bandDelta in place, so a band whose change exceeds
        // kMaxValueMagnitude comes back as stored plus the clamped delta: stored 0 with input
        // 40,000,000 gives 33,554,434.
        for (int b = 0; b < kBandCount; ++b) process_d(k, &s.bandDelta[b], b, kHistBands, c);
        HistEntry* newer = s.histNew[kHistBands][c];
        HistEntry* older = s.histOld[kHistBands][c];
        for (int b = 0; b < kBandCount; ++b) {
          bands[b] = WrapAdd(s.bandDelta[b], s.bandStored[c][b]);
          older[b] = newer[b];
          newer[b] = HistOf(s.bandDelta[b]);
        }
      }
    }
    // bandStored and bandCopy0 are updated on every path, reuse and copy included, so the next
    // frame and channel 1 see this frame's bands.
    for (int b = 0; b < kBandCount; ++b) s.bandStored[c][b] = bands[b];
    if (c == 0)
      for (int b = 0; b < kBandCount; ++b) s.bandCopy0[b] = bands[b];

    int32_t* lines = f.quantLines[c];
    // Channel 1 codes only the first 256 lines unless postHit is set; n is also the range whose
    // histories change.
    const int n = (c == 0 || f.postHit != 0) ? kLinesChannel0 : kLinesChannel1;
    int present = 0;
    if constexpr (Coder::kEncoding) {
      for (int i = 0; i < n; ++i) present |= lines[i] != 0;
    } else {
      // Decoding clears all 1024 lines first, so lines past n, and every line when the present
      // flag is 0, read as 0.
      for (int i = 0; i < 1024; ++i) lines[i] = 0;
    }
    if (DecideModel(k, s.presentModel, 31, 18, present)) {
      s.lastValue = 0;
      s.lastBits = 0;
      s.nonZeroCount = 0;
      for (int i = 0; i < n; ++i) process_c(k, &lines[i], i, c);
      HistEntry* newer = s.histNew[kHistLines][c];
      HistEntry* older = s.histOld[kHistLines][c];
      for (int i = 0; i < n; ++i) {
        older[i] = newer[i];
        // Line histories shift only when the channel's lines were coded; otherwise they stay as in
        // earlier frames.
        newer[i] = HistOf(lines[i]);
      }
    }
  }

  // Side words.
  int keep = 0;
  if constexpr (Coder::kEncoding) keep = f.sideWord[0] == s.sideWordPrev[0] && f.sideWord[1] == s.sideWordPrev[1];
  // The keep model is chosen by the last two keep decisions, giving contexts 0..3.
  keep = DecideModel(k, s.sideKeepModel[s.sideKeepHistory[0] + 2 * s.sideKeepHistory[1]], 4, 4, keep);
  if (keep) {
    f.sideWord[0] = s.sideWordPrev[0];
    f.sideWord[1] = s.sideWordPrev[1];
  } else {
    for (int c = 0; c < channels; ++c) {
      int32_t w = 0;
      // Words are clamped to 0..31 to fit five bits, and the tree used is selected by the
      // channel's previous word.
      if constexpr (Coder::kEncoding) w = f.sideWord[c] < 0 ? 0 : (f.sideWord[c] > 31 ? 31 : f.sideWord[c]);
      BitModel* tree = s.sideTree[c][s.sideWordPrev[c]];
      int node = 1;
      int32_t got = 0;
      for (int bit = 4; bit >= 0; --bit) {
        const int b = DecideModel(k, tree[node], 2, 5792, (w >> bit) & 1);
        got = got * 2 + b;
        // The bits go most significant first through a binary tree of nodes 1..31: word 19 (10011)
        // visits nodes 1, 3, 6, 12 and 25.
        node = 2 * node + b;
      }
      f.sideWord[c] = got;
      s.sideWordPrev[c] = got;
    }
  }
  // The keep history shifts on both paths, keep included.
  s.sideKeepHistory[1] = s.sideKeepHistory[0];
  s.sideKeepHistory[0] = keep;
  return 0;
}

}  // namespace kest
