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
// terms of the run state and of the probabilities are added. The loop is
// written per half (the first predictor's rule changes at line 256) and per
// kind of the line before (zero or not: the second mix's context and rule),
// so that every rate, margin and target is a constant; which kind comes
// next follows from the decision just taken, so that branch predicts well.
#pragma once

#include <cstdint>
#include <cstring>

#include "decoder/ari_storage.h"
#include "decoder/frame_syntax.h"
#include "decoder/line_model.h"
#include "decoder/line_tables.h"
#include "decoder/models.h"
#include "decoder/range_coder.h"
#include "decoder/register_coder.h"

namespace kest::detail {

// AdaptFixed for a probability in 1..32767 with a margin of at least 1 and a
// rate of at most 32768: the result then lies between p and the target, so
// the clamp has nothing to do. Every fixed-rate line model holds such a
// value: the reset stores clamped values and every adaptation clamps.
inline uint16_t AdaptInRange(int32_t p, int bit, line_model::FixedRule rule) {
  const int32_t target = bit ? rule.margin : 32768 - rule.margin;
  return static_cast<uint16_t>(p - (((p - target) * rule.rate) >> 15));
}

template <class Coder, int CC>
void CodeLinesFast(Coder& coder, int32_t* lines, int n);

// Lines 0..n-1 of channel c with a register coder; n is cut to 704, the
// most lines the frame syntax codes.
template <class Coder>
void CodeLinesFast(Coder& coder, int32_t* lines, int n, int c) {
  if (n > 704) n = 704;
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

// Lines 0..n-1 of channel CC (n at most 704) with a register coder.
// Decoding, lines holds zeros and gets the lines decoded; encoding, it holds
// the lines to code, clamped to what the coder represents.
template <class Coder, int CC>
void CodeLinesFast(Coder& coder, int32_t* lines, int n) {
  using namespace line_model;
  AriLossyStorage& s = coder.s;
  const LineTables& T = GetLineTables();

  // The terms of position and history, for every line.
  ZeroTerms fixed[704];
  const HistEntry* const line = s.histNew[kHistLines][CC];
  const HistEntry* const old = s.histOld[kHistLines][CC];
  const HistEntry* const other = s.histNew[kHistLines][1 - CC];
  {
    const ZeroTerms* position = T.positionZero[CC];
    // Indexed by the entries' values: every history entry's magnitude is
    // the magnitude of its value.
    uint8_t al = 0;
    uint8_t a = static_cast<uint8_t>(line[0].value);
    for (int i = 0; i < n; ++i) {
      const uint8_t ar = static_cast<uint8_t>(line[i + 1].value);
      const ZeroTerms& pa = T.newer.zero[a];
      const ZeroTerms& po = T.older.zero[static_cast<uint8_t>(old[i].value)];
      const ZeroTerms& px = T.other.zero[static_cast<uint8_t>(other[i].value)];
      const ZeroTerms& pl = T.lower.zero[al];
      const ZeroTerms& pr = T.upper.zero[ar];
      fixed[i].w1 = position[i].w1 + pa.w1 + po.w1 + px.w1 + pl.w1 + pr.w1;
      fixed[i].w2 = position[i].w2 + pa.w2 + po.w2 + px.w2 + pl.w2 + pr.w2;
      al = a;
      a = ar;
    }
  }

  uint16_t* const modelsA = s.lineModelsA;
  uint16_t* const modelsB = s.lineModelsB;
  uint16_t* const mixA = s.lineMixA;
  uint16_t* const mixB = s.lineMixB;

  // The registers as locals of this loop.
  Coder k(coder);
  uint32_t bits = s.lastBits;
  int32_t lastValue = s.lastValue;
  int run = s.nonZeroCount;
  // Derived from the run state: L, the second predictor's lane and rule,
  // and the run terms of the first zero word.
  int L = 0, largeL = 0, laneShiftB = 0;
  uint64_t runTerms = 0;
  const auto runStateChanged = [&]() __attribute__((always_inline)) {
    L = RunL(Magnitude(lastValue));
    largeL = LargeL(L) ? 1 : 0;
    laneShiftB = 16 * (largeL ? kLaneBLargeL : kLaneBSmallL);
    runTerms = T.run[L < kRunTableL ? L : kRunTableL][run < kRunTableR ? run : kRunTableR];
  };
  runStateChanged();

  // Sign and magnitude of line i, whose zero decision said non-zero; d
  // holds the run state before the line with R counting it, and the zero
  // decision's probabilities.
  const auto nonZero = [&](int i, Varying d) __attribute__((always_inline)) {
    int32_t enc = 0;
    if constexpr (Coder::kEncoding) enc = lines[i];
    const uint32_t encA = Magnitude(enc);
    const uint32_t ctxSign = Lane(fixed[i].w2, kLaneSign) + VaryingTerms<CtxSign, kVaryAll>(d);
    const int sign = DecideModel(k, s.lineSign[ctxSign], kSign.table, kSign.K, enc < 0);
    const uint8_t vl = i > 0 ? static_cast<uint8_t>(line[i - 1].value) : 0;
    const uint64_t w = T.positionMag[CC][i] + T.newer.mag[static_cast<uint8_t>(line[i].value)] +
                       T.older.mag[static_cast<uint8_t>(old[i].value)] +
                       T.other.mag[static_cast<uint8_t>(other[i].value)] + T.lower.mag[vl] +
                       T.upper.mag[static_cast<uint8_t>(line[i + 1].value)];
    uint32_t mag;
    BitModel& magModel = s.lineMag[Lane(w, kLaneMag) + VaryingTerms<CtxMag, kVaryAll>(d)];
    if (DecideModel(k, magModel, kMag.table, kMag.K, encA == 1)) {
      mag = 1;
    } else {
      d.m = magModel.p >> 11;  // after its update
      if (DecideFixed(k, s.lineSetH[Lane(w, kLaneH) + VaryingTerms<CtxH, kVaryAll>(d)], kSetH.rate, kSetH.margin,
                      encA == 2)) {
        mag = 2;
      } else if (DecideFixed(k, s.lineSetI[Lane(w, kLaneI) + VaryingTerms<CtxI, kVaryAll>(d)], kSetI.rate,
                             kSetI.margin, encA == 3)) {
        mag = 3;
      } else if (DecideFixed(k, s.lineSetJ[Lane(w, kLaneJ) + VaryingTerms<CtxJ, kVaryAll>(d)], kSetJ.rate,
                             kSetJ.margin, encA == 4)) {
        mag = 4;
      } else {
        // The escape, rare.
        LineInputs x = LineInputsOf(s, i, CC);
        x.L = d.L;
        x.R = d.R;
        x.B = d.B;
        x.p1 = d.p1;
        x.p2 = d.p2;
        x.q = d.q;
        x.m = d.m;
        mag = CodeLineEscape(k, x, encA);
      }
    }
    const int32_t v = sign ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag);
    lines[i] = v;
    lastValue = v;
    runStateChanged();
  };

  // The zero decision of line i in half UPPER after a zero (AFTER_ZERO) or
  // a non-zero, with its adaptations; then the sign and magnitude if it said
  // non-zero.
  const auto lineAt = [&]<int UPPER, bool AFTER_ZERO>(int i) __attribute__((always_inline)) {
    static constexpr FixedRule ruleA = kModelA[CC][UPPER];
    static constexpr SecondMixRule mb = kMixB[AFTER_ZERO ? 1 : 0];
    constexpr Formula mixBContext = AFTER_ZERO ? CtxMixBAfterZero : CtxMixBAfterNonZero;
    constexpr int mixBLane = AFTER_ZERO ? kLaneMixBAfterZero : kLaneMixBAfterNonZero;
    const uint64_t w = fixed[i].w1 + runTerms;
    const uint32_t ctxA = Lane(w, kLaneA);
    const uint32_t ctxB = static_cast<uint32_t>(w >> laneShiftB) & 0xFFFFu;
    Varying d;
    d.L = L;
    d.R = run;
    d.B = static_cast<int>(bits);
    d.p1 = modelsA[ctxA];
    d.p2 = modelsB[ctxB];
    const uint32_t ctxMA = Lane(w, kLaneMixA) + VaryingTerms<CtxMixA, kVaryButRun>(d);
    const uint32_t ctxMB = Lane(fixed[i].w2, mixBLane) + VaryingTerms<mixBContext, kVaryAll>(d);
    const int32_t wA = mixA[ctxMA];
    const int32_t wB = mixB[ctxMB];
    const int32_t p12 = Mix(d.p1, d.p2, wA);
    const int32_t p = Mix(p12, mb.target, wB);
    const FixedRule ruleB = kModelB[largeL];
    int isZero = 0;
    if constexpr (Coder::kEncoding) isZero = lines[i] == 0;
    // The normalisation and the adaptations after the decision, with the
    // bit as a constant.
    const auto adapt = [&]<int BIT>() __attribute__((always_inline)) {
      k.Normalise();
      modelsA[ctxA] = AdaptInRange(d.p1, BIT, ruleA);
      modelsB[ctxB] = AdaptInRange(d.p2, BIT, ruleB);
      mixA[ctxMA] = LearnWeight(static_cast<uint16_t>(wA), d.p1, d.p2 - d.p1, kMixA.threshold, kMixA.y[BIT], kMixA.rate);
      mixB[ctxMB] = LearnWeight(static_cast<uint16_t>(wB), p12, mb.target - p12, mb.learn.threshold, mb.learn.y[BIT],
                                mb.learn.rate);
      bits = ((bits << 1) | BIT) & 31u;
    };
    if (k.Split(DecisionBound(k.range, static_cast<uint32_t>(p)), isZero)) {
      adapt.template operator()<1>();
      if (!AFTER_ZERO || run != 0) {
        run = 0;
        runTerms = T.run[L < kRunTableL ? L : kRunTableL][0];
      }
      return;
    }
    adapt.template operator()<0>();
    d.R = ++run;
    d.q = p >> 11;
    nonZero(i, d);
  };

  const auto half = [&]<int UPPER>(int from, int to) __attribute__((always_inline)) {
    for (int i = from; i < to; ++i) {
      if (AfterZero(static_cast<int>(bits)))
        lineAt.template operator()<UPPER, true>(i);
      else
        lineAt.template operator()<UPPER, false>(i);
    }
  };
  if (n <= 256) {
    half.template operator()<0>(0, n);
  } else {
    half.template operator()<0>(0, 256);
    half.template operator()<1>(256, n);
  }

  coder.TakeOver(k);
  s.lastBits = bits;
  s.lastValue = lastValue;
  s.nonZeroCount = run;
}

}  // namespace kest::detail
