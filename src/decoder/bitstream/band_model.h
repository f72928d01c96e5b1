// The band-value model, described once: its model sets with their sizes and
// start values, the adaptation constants of every decision and the context
// formulas. process_d (both directions) and the block reset are built from
// what is here; neither writes a rate, margin, start value or context term
// of its own.
//
// A channel's band values travel as differences to the values stored from
// the frame before. A difference is coded as a zero decision, then for a
// non-zero one a sign and a magnitude: 1, 2, 3 or 4 in a chain of
// decisions, else an escape of k uniform bits. The zero decision mixes two
// fixed-rate predictors (first and second, p1 and p2) with a learned weight.
#pragma once

#include <cstdint>

#include "decoder/bitstream/models.h"

namespace kest::band_model {

// Band values per channel.
inline constexpr int kBands = 29;
// Every stored band value starts here (both channels and channel 0's copy).
inline constexpr int32_t kStartStored = 4146;

// ---- Model sets: sizes and start values ----

inline constexpr int kModelsASize = 288;   // first predictor
inline constexpr int kModelsBSize = 3000;  // second predictor
inline constexpr int kMixSize = 288;       // mix weights
inline constexpr int kSignSize = 216;      // BitModel
inline constexpr int kMagSize = 720;       // BitModel: magnitude 1
inline constexpr int kSetQSize = 1008;     // magnitude 2
inline constexpr int kSetRSize = 252;      // magnitude 3
inline constexpr int kSetSSize = 2520;     // magnitude 4
inline constexpr int kSetTSize = 84;       // escape length

inline constexpr int32_t kStartA = 21355;
inline constexpr int32_t kStartB = 32705;
inline constexpr uint16_t kStartMix = 15701;
inline constexpr uint16_t kStartQ = 18530;
inline constexpr uint16_t kStartR = 21648;
inline constexpr uint16_t kStartS = 21376;
inline constexpr uint16_t kStartT = 16848;

// ---- Adaptation constants ----

// The zero decision's bit is 1 for a zero difference.
// First predictor, by channel (0, 1).
inline constexpr FixedRule kModelA[2] = {{446, 834}, {661, 384}};
inline constexpr FixedRule kModelB = {536, 2};
inline constexpr WeightRule kMix = {4176, {32319, 449}, 254};
inline constexpr BitModelRule kSign = {19, 384, 17344, 3};  // bit 1: negative
inline constexpr BitModelRule kMag = {15, 832, 21440, 4};   // bit 1: magnitude 1
inline constexpr FixedRule kSetQ = {992, 320};              // bit 1: magnitude 2
inline constexpr FixedRule kSetR = {1125, 805};             // bit 1: magnitude 3
inline constexpr FixedRule kSetS = {1456, 1088};            // bit 1: magnitude 4
// Escape step k (1, 2, ...): bit 1 ends the length at k.
inline constexpr FixedRule kEscapeFirst[6] = {{1724, 896}, {8322, 1280}, {18724, 3264},
                                              {26214, 4160}, {18078, 1179}, {32768, 0}};
inline constexpr FixedRule kEscapeLater = {16384, 40};
constexpr FixedRule EscapeRule(int k) { return k <= 6 ? kEscapeFirst[k - 1] : kEscapeLater; }

// ---- Contexts ----

// What the contexts of band b of channel c read. History entries (of the
// history kind `kind`, always the band histories): v, a the value and
// magnitude of entry b of the channel's newest history (the frame before),
// vx, ax of entry b of the other channel's newest (for channel 1 that is
// channel 0's difference of this frame when channel 0's bands were coded in
// it), vl the value of the channel's newest at b - 1 (0 for b = 0). Run
// state of the channel's band loop: last = lastValue, L = |lastValue|, R =
// the run of non-zero values (nonZeroCount). Probabilities of the zero
// decision: p2 of the second predictor, q = the mixed probability >> 11;
// k the escape step.
struct BandInputs {
  int c = 0, b = 0, kind = 0;
  int v = 0, a = 0, vx = 0, ax = 0, vl = 0;
  int last = 0, L = 0, R = 0;
  int p2 = 0, q = 0, k = 0;
};

namespace parts {
// A condition as 0 or 1. Written as a conversion, not x ? 1 : 0: with the
// latter the compiler turns some of the terms into branches on the data.
constexpr int B(bool x) { return static_cast<int>(x); }
// The band's class (0..9).
inline constexpr uint8_t kClass[24] = {0, 1, 2, 2, 2, 3, 4, 4, 4, 4, 5, 5, 5, 5, 5, 6, 7, 7, 8, 8, 8, 9, 9, 9};
constexpr int Class(const BandInputs& x) { return kClass[x.b < 23 ? x.b : 23]; }
}  // namespace parts

// First predictor (kModelsASize).
constexpr int CtxA(const BandInputs& x) {
  using parts::B;
  return B(x.R > 29) + 2 * B(x.ax > 1) +
         2 * (3 * (B(x.L > 1) + 2 * B(x.b > 0) + 2 * B(x.b > 2) + 2 * B(x.b > 18) +
                   2 * (B(x.b > 9) + B(x.b > 12) + 6 * (B(x.c > 0) + 2 * B(x.kind > 0)))) +
              B(x.ax > 0));
}

// Second predictor (kModelsBSize).
constexpr int CtxB(const BandInputs& x) {
  using parts::B;
  return 3 * (5 * (B(x.L > 4) + 2 * (5 * (parts::Class(x) + 10 * B(x.kind > 1)) + B(x.a > 1) + B(x.a > 2) +
                                     B(x.a > 6) + B(x.a > 7))) +
              B(x.ax > 2) + B(x.ax > 4) + B(x.ax > 5) + B(x.ax > 7)) +
         B(x.R > 5) + B(x.R > 18);
}

// Mix weight (kMixSize); p2 is compared >> 11.
constexpr int CtxMix(const BandInputs& x) {
  using parts::B;
  return B(x.R > 11) + B(x.R > 21) + B(x.R > 22) +
         4 * (3 * (3 * (2 * B(x.c > 0) + 4 * B(x.kind > 0) + B(x.a > 2)) + B(x.ax > 1) + B(x.ax > 2)) +
              B((x.p2 >> 11) > 9) + B((x.p2 >> 11) > 13));
}

// Sign (kSignSize); last is the value before this one.
constexpr int CtxSign(const BandInputs& x) {
  using parts::B;
  return B(x.b > 0 && x.vl > 0) +
         2 * (3 * (3 * (B(x.v >= 0) + 2 * B(x.b > 0) + 2 * (B(x.b > 14) + 3 * B(x.c > 0))) + B(x.vx >= 0) +
                   B(x.vx > 0)) +
              B(x.last >= 0) + B(x.last > 1));
}

// Magnitude 1 (kMagSize); R counts this value. Some of its contexts
// coincide.
constexpr int CtxMag(const BandInputs& x) {
  using parts::B;
  return B(x.R > 30) + 2 * B(x.ax > 1) +
         2 * (3 * (B(x.L > 2) + B(x.L > 6) +
                   3 * (2 * B(x.b > 0) + 2 * B(x.b > 2) + 2 * B(x.b > 18) + B(x.a > 2) +
                        2 * (B(x.b > 23) + 5 * (B(x.c > 0) + 2 * B(x.kind > 0))))) +
              B(x.ax > 2));
}

// Magnitude 2 (kSetQSize).
constexpr int CtxQ(const BandInputs& x) {
  using parts::B;
  return 3 * (3 * (B(x.L > 3) + 14 * (B(x.b > 0) + B(x.b > 10) + B(x.b > 23) + 4 * B(x.c > 0))) + B(x.ax > 2) +
              B(x.ax > 3)) +
         B(x.q > 11) + B(x.q > 12);
}

// Magnitude 3 (kSetRSize).
constexpr int CtxR(const BandInputs& x) {
  using parts::B;
  return 3 * (B(x.L > 4) + 14 * (3 * B(x.c > 0) + B(x.b > 0) + B(x.b > 9))) + B(x.ax > 3) + B(x.ax > 4);
}

// Magnitude 4 (kSetSSize).
constexpr int CtxS(const BandInputs& x) {
  using parts::B;
  return 5 * (3 * (B(x.L > 4) + B(x.L > 5) + 21 * (B(x.b > 0) + B(x.b > 9) + B(x.b > 23) + 4 * B(x.c > 0))) +
              B(x.ax > 4) + B(x.ax > 5)) +
         B(x.q > 0) + B(x.q > 2) + B(x.q > 7) + B(x.q > 15);
}

// Escape step k (kSetTSize).
constexpr int CtxT(const BandInputs& x) {
  using parts::B;
  return 2 * B(x.L > 6) + 2 * B(x.L > 7) + B(x.ax > 7) +
         6 * (B(x.k > 1) + B(x.k > 2) + B(x.k > 3) + B(x.k > 4) + B(x.k > 5) + B(x.k > 11) + 7 * B(x.b > 0));
}

}  // namespace kest::band_model
