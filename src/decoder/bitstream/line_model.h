// The spectral-line model, described once: its model sets with their sizes
// and start values, the adaptation constants of every decision and the
// context formulas. process_c (both directions), the block reset and the
// fast line coders with their tables are all built from what is here; none
// of them writes a rate, margin, start value or context term of its own.
//
// A line is coded as a zero decision, then for a non-zero line a sign and a
// magnitude: 1, 2, 3 or 4 in a chain of decisions, else an escape of k
// uniform bits. The zero decision mixes two fixed-rate predictors (first
// and second, p1 and p2) with a learned weight (first mix), and the result
// with the probability of "zero again" or "non-zero again" with a second
// learned weight (second mix).
#pragma once

#include <cstdint>

#include "decoder/bitstream/line_classes.h"
#include "decoder/bitstream/models.h"

namespace kest::line_model {

// ---- Lines ----

// Lines a channel codes at most (0..703). The class tables end one line
// further, at the position the contexts clamp to.
inline constexpr int kMaxLines = 704;
static_assert(kLineClassLines == kMaxLines + 1);
// The first predictor's rule changes at this line: the lines below it are
// the lower half, the rest the upper.
inline constexpr int kUpperHalfFrom = 256;
constexpr int Half(int i) { return i >= kUpperHalfFrom ? 1 : 0; }

// ---- Model sets: sizes and start values ----

inline constexpr int kModelsASize = 1536;      // first predictor
inline constexpr int kModelsBSize = 50020;     // second predictor
inline constexpr int kModelsBLargeFrom = 38848;  // its contexts for |lastValue| >= 5 start here
inline constexpr int kMixASize = 8640;         // first mix weights
inline constexpr int kMixBSize = 28608;        // second mix weights
inline constexpr int kMixBAfterNonZeroFrom = 27648;  // its contexts after a non-zero start here
inline constexpr int kSignSize = 14580;        // BitModel
inline constexpr int kMagSize = 3168;          // BitModel: magnitude 1
inline constexpr int kSetHSize = 180;          // magnitude 2
inline constexpr int kSetISize = 2880;         // magnitude 3
inline constexpr int kSetJSize = 384;          // magnitude 4
inline constexpr int kSetKSize = 1152;         // escape length

inline constexpr int32_t kStartA = 21273;
inline constexpr int32_t kStartBSmall = 27270;  // entries below kModelsBLargeFrom
inline constexpr int32_t kStartBLarge = 28610;
inline constexpr uint16_t kStartMixA = 17766;
inline constexpr uint16_t kStartMixBAfterZero = 5;  // entries below kMixBAfterNonZeroFrom
inline constexpr uint16_t kStartMixBAfterNonZero = 11689;
inline constexpr uint16_t kStartH = 17064;
inline constexpr uint16_t kStartI = 24576;
inline constexpr uint16_t kStartJ = 24861;
inline constexpr uint16_t kStartK = 16386;

// ---- Adaptation constants ----

using kest::BitModelRule;
using kest::FixedRule;
using kest::WeightRule;

// The second mix: it pulls towards target with its own learning rule.
struct SecondMixRule {
  int32_t target;
  WeightRule learn;
};

// The zero decision's bit is 1 for a zero line.
// First predictor, by channel (0, 1) and half (Half of the line).
inline constexpr FixedRule kModelA[2][2] = {{{978, 1115}, {548, 1464}}, {{1046, 598}, {2212, 1460}}};
// Second predictor, by |lastValue| > 4.
inline constexpr FixedRule kModelB[2] = {{2557, 1}, {4723, 2344}};
inline constexpr WeightRule kMixA = {5791, {30750, 2018}, 252};
// Second mix, by whether the line before was a zero (AfterZero): after a
// zero it pulls towards "zero again", otherwise towards "non-zero again".
inline constexpr SecondMixRule kMixB[2] = {
    {32767, {3581, {32768 - 832, 832}, 102}},
    {1, {1068, {32768 - 199, 199}, 226}},
};
inline constexpr BitModelRule kSign = {8, 3057, 16505, 4};   // bit 1: negative
inline constexpr BitModelRule kMag = {11, 64, 14890, 3};     // bit 1: magnitude 1
inline constexpr FixedRule kSetH = {727, 424};               // bit 1: magnitude 2
inline constexpr FixedRule kSetI = {963, 722};               // bit 1: magnitude 3
inline constexpr FixedRule kSetJ = {991, 776};               // bit 1: magnitude 4
// Escape step k (1, 2, ...): bit 1 ends the length at k.
inline constexpr FixedRule kEscapeFirst[5] = {{1456, 1033}, {2404, 808}, {6553, 904}, {15420, 2049}, {26214, 3104}};
inline constexpr FixedRule kEscapeLater = {16384, 40};
inline constexpr FixedRule EscapeRule(int k) { return k <= 5 ? kEscapeFirst[k - 1] : kEscapeLater; }

// ---- Contexts ----

// What the contexts of line i of channel c read. History entries: a, v the
// magnitude and value of entry i of the channel's newest line history (the
// previous frame), ao, vo of its older one, ax the magnitude of entry i of
// the other channel's newest history, al, vl and ar, vr of the channel's
// newest at i - 1 (0 for i = 0) and i + 1. Run state of the channel's line
// loop: L = |lastValue|, R = the run of non-zero values (nonZeroCount), B the
// last five zero decisions (lastBits, newest in bit 0). Probabilities of
// the zero decision: p1, p2 of the two predictors, q = the mixed
// probability >> 11; m = the magnitude-1 model's probability after its
// update >> 11; k the escape step.
struct LineInputs {
  int c = 0, i = 0;
  int a = 0, v = 0, ao = 0, vo = 0, ax = 0, al = 0, vl = 0, ar = 0, vr = 0;
  int L = 0, R = 0, B = 0;
  int p1 = 0, p2 = 0, q = 0, m = 0, k = 0;
};

using kest::RunL;
// The second predictor's contexts and rate change when |lastValue| > 4.
constexpr bool LargeL(int L) { return L > 4; }
// The second mix's context and rule change when the last zero decision said
// zero.
constexpr bool AfterZero(int B) { return (B & 1) != 0; }

// Storage order of a model set whose context, as the formula gives it,
// reads digits + radix * class: the line's class, the leading digit, grows
// by about one per line, and the other digits (terms of the history and the
// run state) repeat from line to line. Stored as class + classes * digits,
// the entries of neighbouring lines with the same other digits lie side by
// side, so that a run of quiet lines reads one cache line in many instead of
// one per line. A bijection of 0..radix * classes - 1 onto itself, so the
// model holds the same values, only in other places; and every digit still
// comes from one input, so the context stays a sum of one term per input
// (line_tables.h).
constexpr int ClassMinor(int ctx, int radix, int classes) { return ctx / radix + classes * (ctx % radix); }

namespace parts {
constexpr int B(bool x) { return x ? 1 : 0; }
constexpr int H(const LineInputs& x) { return x.i >> 7; }
constexpr int Ip(const LineInputs& x) { return x.i < kMaxLines ? x.i : kMaxLines; }
constexpr int Class(int table, const LineInputs& x) { return kLineClass[table][Ip(x)]; }
// The magnitude-1 context's class of q (0..16; q never exceeds 15).
inline constexpr int kMagQ[17] = {0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10, 10};
}  // namespace parts

// First predictor (kModelsASize).
constexpr int CtxA(const LineInputs& x) {
  using parts::B;
  return 8 * B(x.ar > 1) + B(x.R > 25) + B(x.R > 27) + B(x.R > 30) +
         4 * (2 * (4 * B(x.ax > 1) + 4 * B(x.ax > 0) +
                   12 * (B(x.L > 1) + 8 * B(x.c > 0) + 4 * B(parts::H(x) > 1) + 2 * B(x.a > 1))) +
              4 * B(x.al > 1) + B(x.ao > 1));
}

// Second predictor (kModelsBSize) for L < 5 and from 5 on. Both are stored
// class-minor (ClassMinor): the index's leading digit is the line's class
// (and channel).
namespace parts {
constexpr int BSmallLDigits(const LineInputs& x) {
  return 32 * (Class(0, x) + 607 * B(x.c > 0)) + 16 * B(x.a > 3) + 8 * B(x.ax > 6) + 4 * B(x.al > 3) +
         2 * B(x.ar > 3) + B(x.R > 15);
}
constexpr int BLargeLDigits(const LineInputs& x) {
  return 7 * (4 * (3 * Class(1, x) + B(x.a > 5)) + 4 * B(x.a > 3) + 2 * B(x.ax > 4) + B(x.ar > 2)) + B(x.R > 5) +
         B(x.R > 8) + B(x.R > 10) + B(x.R > 12) + B(x.R > 15) + B(x.R > 30);
}
}  // namespace parts
static_assert(kModelsBLargeFrom == 32 * 2 * kLineClassCount[0] &&
              kModelsBSize - kModelsBLargeFrom == 84 * kLineClassCount[1]);
constexpr int CtxBSmallL(const LineInputs& x) {
  return ClassMinor(parts::BSmallLDigits(x), 32, 2 * kLineClassCount[0]);
}
constexpr int CtxBLargeL(const LineInputs& x) {
  return kModelsBLargeFrom + ClassMinor(parts::BLargeLDigits(x), 84, kLineClassCount[1]);
}
constexpr int CtxB(const LineInputs& x) { return LargeL(x.L) ? CtxBLargeL(x) : CtxBSmallL(x); }

// First mix weight (kMixASize).
constexpr int CtxMixA(const LineInputs& x) {
  using parts::B;
  return B(x.R > 16) + B(x.R > 21) + B(x.R > 24) + B(x.R > 28) +
         5 * (2 * B(x.ar > 3) + B((x.p2 >> 11) > 8) +
              2 * (3 * (16 * (B(x.L > 4) + B(x.L > 7) + 3 * (B(x.a > 3) + B(x.a > 1) + 3 * B(parts::H(x) > 1))) +
                        4 * B(x.ax > 1) + 4 * B(x.ax > 6) + 4 * B(x.ax > 7) + B(x.al > 3) + B(x.al > 4) +
                        B(x.al > 5)) +
                   B(x.ar > 5)));
}

// Second mix weight (kMixBSize) after a non-zero and after a zero.
constexpr int CtxMixBAfterNonZero(const LineInputs& x) {
  using parts::B;
  return kMixBAfterNonZeroFrom + B(x.R > 0) + B(x.R > 28) +
         3 * (4 * B(x.ar > 2) + 4 * B(x.ar > 4) + 4 * B(x.ar > 7) + B((x.p2 >> 11) > 15) +
              2 * (2 * (16 * (B(x.a > 2) + B(x.a > 4) + B(x.a > 5) + B(x.a > 6)) + 8 * B(x.ax > 2)) +
                   8 * B(x.al > 7) + B(x.ao > 3)));
}
constexpr int CtxMixBAfterZero(const LineInputs& x) {
  using parts::B;
  return B(x.B > 1) + 4 * B(x.ao > 0) +
         2 * (4 * B(x.ar > 2) + B((x.p1 >> 11) > 4) +
              4 * (3 * (32 * parts::Class(2, x) + B(x.al > 0) + B(x.al > 1) + B(x.al > 2) + 4 * B(x.ax > 0) +
                        8 * (B(x.a > 0) + B(x.a > 1) + B(x.a > 2))) +
                   B(x.ar > 0)));
}
constexpr int CtxMixB(const LineInputs& x) {
  return AfterZero(x.B) ? CtxMixBAfterZero(x) : CtxMixBAfterNonZero(x);
}

// Sign (kSignSize), stored class-minor.
namespace parts {
constexpr int SignDigits(const LineInputs& x) {
  return B(x.vo >= 0) + 2 * (3 * (3 * (3 * Class(3, x) + B(x.v >= 0) + B(x.v > 0)) + B(x.vl > -2) + B(x.vl > 1)) +
                             B(x.vr > -2) + B(x.vr > 1));
}
}  // namespace parts
static_assert(kSignSize == 54 * kLineClassCount[3]);
constexpr int CtxSign(const LineInputs& x) { return ClassMinor(parts::SignDigits(x), 54, kLineClassCount[3]); }

// Magnitude 1 (kMagSize); R counts this line. p1 is compared raw (1..32767),
// so its terms are 3 except in the most certain contexts.
constexpr int CtxMag(const LineInputs& x) {
  using parts::B;
  return B(x.R > 31) +
         8 * (11 * (4 * B(x.a > 5) + 2 * B(x.L > 2) + B(x.ao > 2) +
                    4 * (3 * (B(parts::H(x) > 0) + B(parts::H(x) > 2)) + B(x.a > 2))) +
              parts::kMagQ[x.q]) +
         2 * (B(x.p1 > 3) + B(x.p1 > 4) + B(x.p1 > 12));
}

// Magnitude 2 (kSetHSize).
constexpr int CtxH(const LineInputs& x) {
  using parts::B;
  return 5 * (3 * (2 * (B(x.a > 5) + B(x.a > 3) + 3 * B(parts::H(x) > 0)) + B(x.ao > 4)) + B(x.q > 9) +
              B(x.q > 11)) +
         B(x.m > 1) + B(x.m > 6) + B(x.m > 8) + B(x.m > 9);
}

// Magnitude 3 (kSetISize); p2 is compared raw.
constexpr int CtxI(const LineInputs& x) {
  using parts::B;
  return B(x.p2 > 7) + B(x.p2 > 8) + B(x.p2 > 12) +
         4 * (3 * (2 * (B(x.ar > 1) + B(x.ar > 7) +
                        3 * (4 * B(x.a > 3) + 4 * B(x.a > 4) + 4 * B(x.a > 5) + 4 * B(x.a > 6) + 2 * B(x.L > 4) +
                             B(x.al > 2) + 20 * B(parts::H(x) > 7))) +
                   B(x.ao > 4)) +
              B(x.m > 7) + B(x.m > 15));
}

// Magnitude 4 (kSetJSize); p2 is compared raw.
constexpr int CtxJ(const LineInputs& x) {
  using parts::B;
  return B(x.p2 > 8) + B(x.p2 > 14) +
         3 * (4 * B(x.ar > 2) + B(x.q > 12) +
              2 * (2 * (2 * (4 * B(x.a > 4) + 4 * B(x.a > 5) + 4 * B(x.a > 6)) + 4 * B(x.L > 6)) + 4 * B(x.al > 2) +
                   B(x.ao > 5)));
}

// Escape step k (kSetKSize); p2 is compared raw.
constexpr int CtxK(const LineInputs& x) {
  using parts::B;
  return 6 * B(x.ao > 7) + 24 * B(x.al > 3) + 12 * B(x.ar > 3) + B(x.p2 > 2) + B(x.p2 > 6) + B(x.p2 > 7) +
         B(x.p2 > 12) + B(x.p2 > 14) +
         12 * (2 * (4 * B(x.a > 5) + 4 * B(x.a > 7) + 12 * (x.k < 3 ? x.k : 3)) + 4 * B(x.L > 7));
}

}  // namespace kest::line_model
