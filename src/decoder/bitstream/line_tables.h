// The line model's contexts taken apart for the fast line coders, built from
// the formulas of line_model.h and nothing else.
//
// Every context formula is a sum of terms that each read one input: the
// line's position (channel and line), one history entry, or one value of
// the run state or of the probabilities. So a context is its value with
// every input at 0 but the position, plus, for each other input, what that
// input adds over 0. The fast coders sum the terms of position and history
// once per line before the first decision (the histories do not change while
// a channel's lines are coded), four contexts packed in one 64-bit word, and
// add the terms of the run state and the probabilities as they go: from a
// table for |lastValue| and the run, and from compile-time steps for the
// rest.
#pragma once

#include <cstdint>
#include <utility>

#include "decoder/bitstream/line_model.h"
#include "decoder/bitstream/models.h"

namespace kest::line_model {

// Four 16-bit lanes in one word. Terms may be negative (an input that adds
// less than its value 0 does); the words are added modulo 2^64, and since a
// whole context, whatever inputs it is built from, lies in 0..65535, its
// lane reads back exactly once every term of it is in the sum.
constexpr uint64_t Pack(int a, int b, int c, int d) {
  return static_cast<uint64_t>(static_cast<int64_t>(a)) + (static_cast<uint64_t>(static_cast<int64_t>(b)) << 16) +
         (static_cast<uint64_t>(static_cast<int64_t>(c)) << 32) +
         (static_cast<uint64_t>(static_cast<int64_t>(d)) << 48);
}
inline uint32_t Lane(uint64_t w, int k) { return static_cast<uint32_t>(w >> (16 * k)) & 0xFFFFu; }

using Formula = int (*)(const LineInputs&);

// The contexts of the three words, lane by lane.
constexpr int NoContext(const LineInputs&) { return 0; }
inline constexpr Formula kZeroWord1[4] = {CtxA, CtxBSmallL, CtxBLargeL, CtxMixA};
inline constexpr Formula kZeroWord2[4] = {CtxMixBAfterNonZero, CtxMixBAfterZero, CtxSign, NoContext};
inline constexpr Formula kMagWord[4] = {CtxMag, CtxH, CtxI, CtxJ};
enum : int { kLaneA = 0, kLaneBSmallL = 1, kLaneBLargeL = 2, kLaneMixA = 3 };
enum : int { kLaneMixBAfterNonZero = 0, kLaneMixBAfterZero = 1, kLaneSign = 2 };
enum : int { kLaneMag = 0, kLaneH = 1, kLaneI = 2, kLaneJ = 3 };

// The two words of the zero decision's contexts.
struct ZeroTerms {
  uint64_t w1, w2;
};

// The run table covers L and R up to these (larger values add what these
// add); its terms are those of the first zero word.
inline constexpr int kRunTableL = 8;
inline constexpr int kRunTableR = 32;

// What one history entry adds, by its value as a byte (its magnitude is the
// value's).
struct EntryTerms {
  ZeroTerms zero[256];
  uint64_t mag[256];
};

// One step of a BitModel set's adaptation (AdaptBitModel of models.h) for
// a count after its increment: the weight of the old probability (32768 -
// rate) and what the decision adds, by the bit; built from the set's rate
// table and margin.
struct RateStep {
  uint16_t keep;
  uint16_t add[2];
};
constexpr int RateSteps(const BitModelRule& rule) { return static_cast<int>(TTableCountLimit(rule.table)) + 1; }

struct LineTables {
  // The contexts of channel c and line i with every other input at 0.
  ZeroTerms positionZero[2][kMaxLines];
  uint64_t positionMag[2][kMaxLines];
  // Entry i of the newest history, of the older one, of the other channel's
  // newest, and entries i - 1 and i + 1 of the newest.
  EntryTerms newer, older, other, lower, upper;
  // What L and R add to the first zero word, by min(L, kRunTableL) and
  // min(R, kRunTableR).
  uint64_t run[kRunTableL + 1][kRunTableR + 1];
  // The adaptation steps of the sign and the magnitude-1 sets, by count.
  RateStep signSteps[RateSteps(kSign)];
  RateStep magSteps[RateSteps(kMag)];
};
// Built once, read-only afterwards.
const LineTables& GetLineTables();

// ---- Terms of one input, at compile time ----

// Largest value of each input that the steps look at; every term is
// constant from there on.
constexpr int TopOf(int LineInputs::*x) {
  if (x == &LineInputs::p1 || x == &LineInputs::p2) return 32767;
  if (x == &LineInputs::B) return 31;
  if (x == &LineInputs::q || x == &LineInputs::m) return 15;
  return 64;  // L, R, k
}

// The values at which a term of the input is evaluated: every value up to
// 64, and for the probabilities both sides of every multiple of 2048 (their
// terms compare raw values below 64 and values >> 11). The line-model test
// checks every probability against the steps found here.
constexpr int CandidateCount(int top) { return top > 64 ? 65 + 2 * (top >> 11) : top + 1; }
constexpr int Candidate(int top, int j) {
  if (j <= 64 || top <= 64) return j;
  const int k = j - 65;
  const int at = ((k >> 1) + 1) << 11;
  return (k & 1) ? at : at - 1;
}

// A term of one input as steps: sum of add[j] over the j with x > at[j].
struct StepList {
  int n = 0;
  int at[24] = {};
  int add[24] = {};
};

template <Formula F, int LineInputs::*X>
constexpr StepList MakeSteps() {
  StepList s;
  LineInputs in{};
  int prev = F(in);
  const int top = TopOf(X);
  int last = 0;
  for (int j = 1; j < CandidateCount(top); ++j) {
    const int v = Candidate(top, j);
    in.*X = v;
    const int y = F(in);
    if (y != prev) {
      s.at[s.n] = last;
      s.add[s.n] = y - prev;
      ++s.n;
      prev = y;
    }
    last = v;
  }
  return s;
}
template <Formula F, int LineInputs::*X>
inline constexpr StepList kSteps = MakeSteps<F, X>();

// What input X adds to formula F over its value 0. A few steps become
// compares; more become a table.
template <Formula F, int LineInputs::*X>
inline int Term(int x) {
  if constexpr (kSteps<F, X>.n <= 4) {
    return [x]<int... J>(std::integer_sequence<int, J...>) {
      return (0 + ... + (x > kSteps<F, X>.at[J] ? kSteps<F, X>.add[J] : 0));
    }(std::make_integer_sequence<int, kSteps<F, X>.n>{});
  } else {
    static_assert(TopOf(X) <= 64, "a table term needs a small input");
    static constexpr auto table = [] {
      struct {
        int16_t v[TopOf(X) + 1];
      } t{};
      const StepList& s = kSteps<F, X>;
      for (int v = 0; v <= TopOf(X); ++v) {
        int sum = 0;
        for (int j = 0; j < s.n; ++j) sum += v > s.at[j] ? s.add[j] : 0;
        t.v[v] = static_cast<int16_t>(sum);
      }
      return t;
    }();
    return table.v[x < TopOf(X) ? x : TopOf(X)];
  }
}

// The run table holds every term of L and R in the first zero word.
template <Formula F>
constexpr bool RunTableCovers() {
  const StepList& l = kSteps<F, &LineInputs::L>;
  const StepList& r = kSteps<F, &LineInputs::R>;
  return (l.n == 0 || l.at[l.n - 1] < kRunTableL) && (r.n == 0 || r.at[r.n - 1] < kRunTableR);
}
static_assert(RunTableCovers<kZeroWord1[0]>() && RunTableCovers<kZeroWord1[1]>() &&
              RunTableCovers<kZeroWord1[2]>() && RunTableCovers<kZeroWord1[3]>());

// The inputs that change from decision to decision within a channel.
struct Varying {
  int L = 0, R = 0, B = 0, p1 = 0, p2 = 0, q = 0, m = 0;
};
enum : unsigned {
  kVaryL = 1, kVaryR = 2, kVaryB = 4, kVaryP1 = 8, kVaryP2 = 16, kVaryQ = 32, kVaryM = 64,
  kVaryAll = 127,
  kVaryButRun = kVaryAll & ~(kVaryL | kVaryR),  // for the first zero word: L and R come from the run table
};
// Everything the inputs in Vars add to formula F.
template <Formula F, unsigned Vars>
inline int VaryingTerms(const Varying& d) {
  int r = 0;
  if constexpr ((Vars & kVaryL) != 0) r += Term<F, &LineInputs::L>(d.L);
  if constexpr ((Vars & kVaryR) != 0) r += Term<F, &LineInputs::R>(d.R);
  if constexpr ((Vars & kVaryB) != 0) r += Term<F, &LineInputs::B>(d.B);
  if constexpr ((Vars & kVaryP1) != 0) r += Term<F, &LineInputs::p1>(d.p1);
  if constexpr ((Vars & kVaryP2) != 0) r += Term<F, &LineInputs::p2>(d.p2);
  if constexpr ((Vars & kVaryQ) != 0) r += Term<F, &LineInputs::q>(d.q);
  if constexpr ((Vars & kVaryM) != 0) r += Term<F, &LineInputs::m>(d.m);
  return r;
}

}  // namespace kest::line_model
