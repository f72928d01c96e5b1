// The fast form of a channel's line loop, process_c for lines 0..n-1, in
// either direction: the line decoder (DecodeLines) and the kernel's line
// coder (EncodeLines) are this one loop on the register coders of
// register_coder.h. It leaves exactly what process_c leaves line by line:
// the lines, every model, the run state, the coder registers, the byte
// counts and the CRC.
//
// Every context term of position and history (the histories do not change
// while a channel's lines are coded) is summed for all lines before the
// first decision, from the tables of line_tables.h; inside the loop only the
// terms of the run state and of the probabilities are added. The zero
// decisions are written per half (the first predictor's rule changes at line
// 256), per kind of the line before (zero or not: the second mix's context
// and rule) and per size of |lastValue| (the second predictor's lane and
// rule), so that every rate, margin and target is a constant; which kind
// comes next follows from the decision just taken, so that branch predicts
// well. Runs of zeros, the common case, go through an inner loop whose
// steady state (two zeros in a row and on) carries the run state unchanged
// and brings it up to date when the run ends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "decoder/bitstream/ari_storage.h"
#include "decoder/bitstream/frame_syntax.h"
#include "decoder/bitstream/line_model.h"
#include "decoder/bitstream/line_tables.h"
#include "decoder/bitstream/models.h"
#include "decoder/bitstream/range_coder.h"
#include "decoder/bitstream/register_coder.h"

namespace kest::detail {

// AdaptFixed for a probability in 1..32767 with a margin of at least 1 and a
// rate of at most 32768: the result then lies between p and the target, so
// the clamp has nothing to do. Every fixed-rate line model holds such a
// value: the reset stores clamped values and every adaptation clamps.
inline uint16_t AdaptInRange(int32_t p, int bit, line_model::FixedRule rule) {
  const int32_t target = bit ? rule.margin : 32768 - rule.margin;
  return static_cast<uint16_t>(p - (((p - target) * rule.rate) >> 15));
}

// AdaptBitModel with a set's steps (line_tables.h) for its rate table and
// margin.
inline void AdaptStepped(BitModel& m, const line_model::RateStep* steps, uint32_t countLimit, int bit) {
  uint32_t count = m.count + 1u;
  if (count > countLimit) count = countLimit;
  m.count = static_cast<uint16_t>(count);
  const line_model::RateStep& e = steps[count];
  const uint32_t sum = ((e.keep * static_cast<uint32_t>(m.p) + 32767u) >> 15) + e.add[bit];
  m.p = static_cast<uint16_t>(sum < 1 ? 1u : (sum > 32767u ? 32767u : sum));
}

// DecideModel of range_coder.h for the set of rule, with its steps.
template <class Coder>
inline int DecideStepped(Coder& k, BitModel& m, const line_model::RateStep* steps, const line_model::BitModelRule& rule,
                         int bit) {
  const int b = k.Decide(m.p, bit);
  AdaptStepped(m, steps, TTableCountLimit(rule.table), b);
  return b;
}

// Makes p opaque to the optimiser at this point (it cannot tell what p
// holds afterwards), so that addresses at constant offsets from p are not
// hoisted out of a loop as pointers of their own (volatile: nor is this
// step itself). No instruction.
template <class T>
[[gnu::always_inline]] inline void Opaque(T*& p) {
  asm volatile("" : "+r"(p));
}

// The escape of line i of channel c (a magnitude above 4) with the zero
// decision's inputs d; out of line, it is rare.
template <class Coder>
[[gnu::noinline, gnu::cold]] uint32_t CodeLineEscapeOutOfLine(Coder& k, int i, int c, const line_model::Varying& d,
                                                             uint32_t encA) {
  line_model::LineInputs x = LineInputsOf(k.s, i, c);
  x.L = d.L;
  x.R = d.R;
  x.B = d.B;
  x.p1 = d.p1;
  x.p2 = d.p2;
  x.q = d.q;
  x.m = d.m;
  return CodeLineEscape(k, x, encA);
}

// How many lines ahead the line loop fetches the models a line reads first.
inline constexpr int kAhead = 8;

// The loop over the lines of channel CC, its state in members. (Member
// functions rather than lambdas that capture the state by reference: a
// closure holding the address of the coder, seen through another closure,
// keeps the coder's registers in memory.)
template <class Coder, int CC>
struct LineLoop {
  using FixedRule = line_model::FixedRule;
  using SecondMixRule = line_model::SecondMixRule;
  using Varying = line_model::Varying;

  Coder k;  // the registers as locals of this loop
  AriLossyStorage& s;
  const line_model::LineTables& T;
  int32_t* const lines;
  const line_model::ZeroTerms* const fixed;  // the terms of position and history, per line
  uint32_t bits;
  int32_t lastValue;
  int run;
  // Derived from the run state: L, whether it is large (the second
  // predictor's lane and rule), the run table's row of L and the run terms
  // of the first zero word.
  int L = 0;
  bool largeL = false;
  const uint64_t* runRow = nullptr;
  uint64_t runTerms = 0;
  // The zero decision's inputs, for the sign and magnitude that follow a
  // non-zero.
  Varying d;

  LineLoop(Coder& coder, const line_model::LineTables& tables, int32_t* ln, const line_model::ZeroTerms* fx)
      : k(coder),
        s(coder.s),
        T(tables),
        lines(ln),
        fixed(fx),
        bits(coder.s.lastBits),
        lastValue(coder.s.lastValue),
        run(coder.s.nonZeroCount) {
    RunStateChanged();
  }

  [[gnu::always_inline]] void RunStateChanged() {
    using namespace line_model;
    L = RunL(Magnitude(lastValue));
    largeL = LargeL(L);
    runRow = T.run[L < kRunTableL ? L : kRunTableL];
    runTerms = runRow[run < kRunTableR ? run : kRunTableR];
  }

  // RunStateChanged for |lastValue| = mag in 1..4: below kRunTableL and not
  // LargeL, so without the clamps (and without a branch on mag).
  [[gnu::always_inline]] void RunStateChangedSmall(int mag) {
    using namespace line_model;
    static_assert(4 < kRunTableL && !LargeL(4));
    L = mag;
    largeL = false;
    runRow = T.run[mag];
    runTerms = runRow[run < kRunTableR ? run : kRunTableR];
  }

  // The zero decision of line i in half UPPER after a zero (AFTER_ZERO) or a
  // non-zero, with |lastValue| > 4 (LARGE) or not, and its adaptations.
  // Returns true for a non-zero line, with d holding the run state before
  // the line with R counting it, and the decision's probabilities.
  //
  // STEADY: inside a run of zeros, after two zero decisions in a row: the
  // run is 0 and its terms those of run 0, and the last zero decisions
  // (lastBits) are at least 3, which is all the contexts read of them. This
  // decision then leaves bits and the run as they are, for the caller to
  // bring up to date when the run of zeros ends.
  template <int UPPER, bool AFTER_ZERO, bool LARGE, bool STEADY = false>
  [[gnu::always_inline]] bool ZeroDecision(int i) {
    using namespace line_model;
    static constexpr FixedRule ruleA = kModelA[CC][UPPER];
    static constexpr FixedRule ruleB = kModelB[LARGE ? 1 : 0];
    static constexpr SecondMixRule mb = kMixB[AFTER_ZERO ? 1 : 0];
    constexpr Formula mixBContext = AFTER_ZERO ? CtxMixBAfterZero : CtxMixBAfterNonZero;
    constexpr int mixBLane = AFTER_ZERO ? kLaneMixBAfterZero : kLaneMixBAfterNonZero;
    // The four model sets at their offsets from the storage, and both words
    // of a line from one address: with the storage's and the terms' address
    // opaque, the compiler addresses them from one register each instead of
    // keeping (and, short of registers, spilling) six pointers.
    AriLossyStorage* st = &s;
    const ZeroTerms* fx = fixed;
    Opaque(st);
    Opaque(fx);
    uint16_t* const modelsA = st->lineModelsA;
    uint16_t* const modelsB = st->lineModelsB;
    uint16_t* const mixA = st->lineMixA;
    uint16_t* const mixB = st->lineMixB;
    const uint64_t w = fx[i].w1 + runTerms;
    {
      // Fetch ahead what a line kAhead further on reads first: its second
      // predictor (with the run terms of now), its sign model and the
      // second mix's weight after a zero.
      const ZeroTerms& ahead = fx[i + kAhead];
      const uint64_t wa = ahead.w1 + runTerms;
      __builtin_prefetch(&modelsB[Lane(wa, LARGE ? kLaneBLargeL : kLaneBSmallL)]);
      __builtin_prefetch(&mixA[Lane(wa, kLaneMixA) + 5]);
      __builtin_prefetch(&st->lineSign[Lane(ahead.w2, kLaneSign)]);
      __builtin_prefetch(&mixB[Lane(ahead.w2, kLaneMixBAfterZero)]);
    }
    const uint32_t ctxA = Lane(w, kLaneA);
    const uint32_t ctxB = Lane(w, LARGE ? kLaneBLargeL : kLaneBSmallL);
    static_assert(!STEADY || AFTER_ZERO);
    Varying x;
    x.L = L;
    x.R = STEADY ? 0 : run;
    x.B = STEADY ? 3 : static_cast<int>(bits);
    x.p1 = modelsA[ctxA];
    x.p2 = modelsB[ctxB];
    const uint32_t ctxMA = Lane(w, kLaneMixA) + VaryingTerms<CtxMixA, kVaryButRun>(x);
    const uint32_t ctxMB = Lane(fx[i].w2, mixBLane) + VaryingTerms<mixBContext, kVaryAll>(x);
    const int32_t wA = mixA[ctxMA];
    const int32_t wB = mixB[ctxMB];
    const int32_t p12 = Mix(x.p1, x.p2, wA);
    const int32_t p = Mix(p12, mb.target, wB);
    int isZero = 0;
    if constexpr (Coder::kEncoding) isZero = lines[i] == 0;
    // The normalisation and the adaptations after the decision, with the
    // bit as a constant.
    const auto adapt = [&]<int BIT>() __attribute__((always_inline)) {
      k.Normalise();
      modelsA[ctxA] = AdaptInRange(x.p1, BIT, ruleA);
      modelsB[ctxB] = AdaptInRange(x.p2, BIT, ruleB);
      mixA[ctxMA] = LearnWeight(static_cast<uint16_t>(wA), x.p1, x.p2 - x.p1, kMixA.threshold, kMixA.y[BIT], kMixA.rate);
      mixB[ctxMB] = LearnWeight(static_cast<uint16_t>(wB), p12, mb.target - p12, mb.learn.threshold, mb.learn.y[BIT],
                                mb.learn.rate);
      if constexpr (!STEADY) bits = ((bits << 1) | BIT) & 31u;
    };
    if (k.Split(DecisionBound(k.range, static_cast<uint32_t>(p)), isZero)) {
      adapt.template operator()<1>();
      if constexpr (!STEADY) {
        run = 0;
        runTerms = runRow[0];
      }
      return false;
    }
    adapt.template operator()<0>();
    if constexpr (!STEADY) ++run;
    x.R = STEADY ? 1 : run;
    x.q = p >> 11;
    d = x;
    return true;
  }

  // Zero decisions of lines i, i + 1, ... before end in half UPPER while
  // they say zero, the first in the state the run leaves, the rest after a
  // zero. Returns true with i at a line that said non-zero, false with i at
  // end. i < end on entry.
  template <int UPPER, bool LARGE>
  [[gnu::always_inline]] bool ZeroRun(int& i, int end) {
    using line_model::AfterZero;
    if (!AfterZero(static_cast<int>(bits))) {
      if (ZeroDecision<UPPER, false, LARGE>(i)) return true;
      if (++i == end) return false;
    }
    if (ZeroDecision<UPPER, true, LARGE>(i)) return true;
    // Two zero decisions in a row: the steady state until a non-zero.
    const int from = ++i;
    bool nonZero = false;
    int j = from;
    for (; j < end; ++j) {
      if (ZeroDecision<UPPER, true, LARGE, true>(j)) {
        nonZero = true;
        break;
      }
    }
    i = j;
    // Five zeros or more leave 31 (the five newest bits set); counted up to
    // five without a branch on the run's length.
    const int zeros = std::min(j - from, 5);
    bits = ((bits << zeros) | ((1u << zeros) - 1u)) & 31u;
    if (nonZero) {
      d.B = static_cast<int>(bits);
      bits = (bits << 1) & 31u;
      run = 1;
    }
    return nonZero;
  }

  // Sign and magnitude of line i, whose zero decision said non-zero.
  [[gnu::always_inline]] void NonZero(int i) {
    using namespace line_model;
    int32_t enc = 0;
    if constexpr (Coder::kEncoding) enc = lines[i];
    const uint32_t encA = Magnitude(enc);
    // The storage, the tables and the terms from one register each (see
    // ZeroDecision).
    AriLossyStorage* st = &s;
    const LineTables* t = &T;
    const ZeroTerms* fx = fixed;
    Opaque(st);
    Opaque(t);
    Opaque(fx);
    const HistEntry* const line = st->histNew[kHistLines][CC];
    const HistEntry* const old = st->histOld[kHistLines][CC];
    const HistEntry* const other = st->histNew[kHistLines][1 - CC];
    const uint32_t ctxSign = Lane(fx[i].w2, kLaneSign) + VaryingTerms<CtxSign, kVaryAll>(d);
    const int sign = DecideStepped(k, st->lineSign[ctxSign], t->signSteps, kSign, enc < 0);
    const uint8_t vl = i > 0 ? static_cast<uint8_t>(line[i - 1].value) : 0;
    const uint64_t w = t->positionMag[CC][i] + t->newer.mag[static_cast<uint8_t>(line[i].value)] +
                       t->older.mag[static_cast<uint8_t>(old[i].value)] +
                       t->other.mag[static_cast<uint8_t>(other[i].value)] + t->lower.mag[vl] +
                       t->upper.mag[static_cast<uint8_t>(line[i + 1].value)];
    uint32_t mag;
    BitModel& magModel = st->lineMag[Lane(w, kLaneMag) + VaryingTerms<CtxMag, kVaryAll>(d)];
    if (DecideStepped(k, magModel, t->magSteps, kMag, encA == 1)) {
      mag = 1;
    } else {
      d.m = magModel.p >> 11;  // after its update
      if (DecideFixed(k, st->lineSetH[Lane(w, kLaneH) + VaryingTerms<CtxH, kVaryAll>(d)], kSetH.rate, kSetH.margin,
                      encA == 2)) {
        mag = 2;
      } else if (DecideFixed(k, st->lineSetI[Lane(w, kLaneI) + VaryingTerms<CtxI, kVaryAll>(d)], kSetI.rate,
                             kSetI.margin, encA == 3)) {
        mag = 3;
      } else if (DecideFixed(k, st->lineSetJ[Lane(w, kLaneJ) + VaryingTerms<CtxJ, kVaryAll>(d)], kSetJ.rate,
                             kSetJ.margin, encA == 4)) {
        mag = 4;
      } else {
        // The escape, rare: out of line, on copies of the registers and
        // of the inputs (so that neither has to live in memory here).
        Coder e(k);
        const Varying inputs = d;
        mag = CodeLineEscapeOutOfLine(e, i, CC, inputs, encA);
        k.TakeOver(e);
        Ended(i, sign, mag);
        RunStateChanged();
        return;
      }
    }
    // Magnitudes 1..4: L is the magnitude, below the run table's limit and
    // not large.
    Ended(i, sign, mag);
    RunStateChangedSmall(static_cast<int>(mag));
  }
  [[gnu::always_inline]] void Ended(int i, int sign, uint32_t mag) {
    const int32_t v = sign ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag);
    lines[i] = v;
    lastValue = v;
  }

  [[gnu::always_inline]] void Run(int n) {
    for (int i = 0; i < n;) {
      bool isNonZero;
      if (i < line_model::kUpperHalfFrom) {
        const int end = n < line_model::kUpperHalfFrom ? n : line_model::kUpperHalfFrom;
        isNonZero = largeL ? ZeroRun<0, true>(i, end) : ZeroRun<0, false>(i, end);
      } else {
        isNonZero = largeL ? ZeroRun<1, true>(i, n) : ZeroRun<1, false>(i, n);
      }
      if (isNonZero) {
        NonZero(i);
        ++i;
      }
    }
  }
};

// Lines 0..n-1 of channel c with a register coder; n is cut to kMaxLines,
// the most lines the frame syntax codes.
template <class Coder>
void CodeLinesFast(Coder& coder, int32_t* lines, int n, int c);

// Lines 0..n-1 of channel CC (n at most kMaxLines) with a register coder.
// Decoding, lines holds zeros and gets the lines decoded; encoding, it holds
// the lines to code, clamped to what the coder represents.
template <class Coder, int CC>
void CodeLinesFast(Coder& coder, int32_t* lines, int n) {
  using namespace line_model;
  AriLossyStorage& s = coder.s;
  const LineTables& T = GetLineTables();

  // The terms of position and history, for every line.
  ZeroTerms fixed[line_model::kMaxLines + kAhead];
  std::memset(fixed + n, 0, sizeof(ZeroTerms) * kAhead);
  {
    const HistEntry* const line = s.histNew[kHistLines][CC];
    const HistEntry* const old = s.histOld[kHistLines][CC];
    const HistEntry* const other = s.histNew[kHistLines][1 - CC];
    const ZeroTerms* position = T.positionZero[CC];
    // Indexed by the entries' values: every history entry's magnitude is
    // the magnitude of its value. The newest history's entries are read
    // three times (as the line's, the upper and the lower neighbour's), each
    // scaled to its table offset once.
    const auto offset = [](int8_t v) { return static_cast<size_t>(static_cast<uint8_t>(v)) * sizeof(ZeroTerms); };
    const auto at = [](const ZeroTerms* table, size_t off) {
      return reinterpret_cast<const ZeroTerms*>(reinterpret_cast<const char*>(table) + off);
    };
    size_t al = 0;
    size_t a = offset(line[0].value);
    for (int i = 0; i < n; ++i) {
      const size_t ar = offset(line[i + 1].value);
      const ZeroTerms& pa = *at(T.newer.zero, a);
      const ZeroTerms& po = *at(T.older.zero, offset(old[i].value));
      const ZeroTerms& px = *at(T.other.zero, offset(other[i].value));
      const ZeroTerms& pl = *at(T.lower.zero, al);
      const ZeroTerms& pr = *at(T.upper.zero, ar);
      fixed[i].w1 = position[i].w1 + pa.w1 + po.w1 + px.w1 + pl.w1 + pr.w1;
      fixed[i].w2 = position[i].w2 + pa.w2 + po.w2 + px.w2 + pl.w2 + pr.w2;
      al = a;
      a = ar;
    }
  }

  LineLoop<Coder, CC> loop(coder, T, lines, fixed);
  loop.Run(n);
  coder.TakeOver(loop.k);
  s.lastBits = loop.bits;
  s.lastValue = loop.lastValue;
  s.nonZeroCount = loop.run;
}

template <class Coder>
void CodeLinesFast(Coder& coder, int32_t* lines, int n, int c) {
  if (n > line_model::kMaxLines) n = line_model::kMaxLines;
  if (n <= 0) return;
  if constexpr (Coder::kEncoding) {
    for (int i = 0; i < n; ++i) lines[i] = ClampValue(lines[i]);
  } else {
    // Lines are zero unless decoded otherwise.
    std::memset(lines, 0, sizeof(int32_t) * static_cast<size_t>(n));
  }
  if (c > 0)
    CodeLinesFast<Coder, 1>(coder, lines, n);
  else
    CodeLinesFast<Coder, 0>(coder, lines, n);
}

}  // namespace kest::detail
