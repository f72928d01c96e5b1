#include "decoder/line_decoder.h"

#include <cstring>
#include <type_traits>

#include "decoder/frame_syntax.h"
#include "decoder/line_tables.h"
#include "decoder/range_coder.h"

namespace kest {

void DecodeLines_c(AriLossyStorage& s, int32_t* lines, int n, int c) {
  RangeDecoder k{s};
  for (int i = 0; i < n; ++i) process_c(k, &lines[i], i, c);
}

namespace {

using namespace line_model;

// AdaptFixed for a probability in 1..32767 with a margin of at least 1 and a
// rate of at most 32768: the result then lies between p and the target, so
// the clamp has nothing to do. Every fixed-rate line model holds such a
// value: the reset stores clamped values and every adaptation clamps.
inline uint16_t AdaptInRange(int32_t p, int bit, FixedRule rule) {
  const int32_t target = bit ? rule.margin : 32768 - rule.margin;
  return static_cast<uint16_t>(p - (((p - target) * rule.rate) >> 15));
}

}  // namespace

namespace {

// The coder's range and code held in registers by the line loop.
struct Registers {
  uint32_t range, code;
};

// Normalisation's byte taking, out of line: it runs for about one decision
// in eight, and inline its registers crowd the loops.
__attribute__((noinline)) Registers Refill(AriLossyStorage& s, Registers r) {
  do {
    r.range <<= 8;
    r.code = (r.code << 8) + TakeByte(s);
  } while (r.range < kTopValue);
  return r;
}

inline int Decide(AriLossyStorage& s, Registers& r, uint32_t p) {
  const uint32_t bound = DecisionBound(r.range, p);
  const int bit = r.code >= bound ? 1 : 0;
  r.code -= bit ? bound : 0;
  r.range = bit ? r.range - bound : bound;
  if (r.range < kTopValue) r = Refill(s, r);
  return bit;
}

inline int DecideBitModel(AriLossyStorage& s, Registers& r, BitModel& m, int table, uint32_t K) {
  const int bit = Decide(s, r, m.p);
  AdaptBitModel(m, s.tables->t[table], TTableCountLimit(table), bit, K);
  return bit;
}

inline int DecideFixedRate(AriLossyStorage& s, Registers& r, uint16_t& p, FixedRule rule) {
  const int bit = Decide(s, r, ClampP(p));
  p = AdaptFixed(p, bit, rule.rate, rule.margin);
  return bit;
}

// Sign and magnitude of line i of channel c, whose zero decision said
// non-zero: CodeNonZeroLine with the terms of position and history from the
// tables. d holds the run state (R counting this line) and the zero
// decision's probabilities.
int32_t NonZeroLine(AriLossyStorage& s, Registers& r, const LineTables& T, int i, int c, uint32_t ctxSign, Varying d) {
  const int sign = DecideBitModel(s, r, s.lineSign[ctxSign], kSign.table, kSign.K);
  const HistEntry* line = s.histNew[kHistLines][c];
  const uint8_t va = static_cast<uint8_t>(line[i].value);
  const uint8_t vo = static_cast<uint8_t>(s.histOld[kHistLines][c][i].value);
  const uint8_t vx = static_cast<uint8_t>(s.histNew[kHistLines][1 - c][i].value);
  const uint8_t vl = i > 0 ? static_cast<uint8_t>(line[i - 1].value) : 0;
  const uint8_t vr = static_cast<uint8_t>(line[i + 1].value);
  const uint64_t w = T.positionMag[c][i] + T.newer.mag[va] + T.older.mag[vo] + T.other.mag[vx] + T.lower.mag[vl] +
                     T.upper.mag[vr];

  uint32_t mag;
  BitModel& magModel = s.lineMag[Lane(w, kLaneMag) + VaryingTerms<CtxMag, kVaryAll>(d)];
  if (DecideBitModel(s, r, magModel, kMag.table, kMag.K)) {
    mag = 1;
  } else {
    d.m = magModel.p >> 11;  // after its update
    if (DecideFixedRate(s, r, s.lineSetH[Lane(w, kLaneH) + VaryingTerms<CtxH, kVaryAll>(d)], kSetH)) {
      mag = 2;
    } else if (DecideFixedRate(s, r, s.lineSetI[Lane(w, kLaneI) + VaryingTerms<CtxI, kVaryAll>(d)], kSetI)) {
      mag = 3;
    } else if (DecideFixedRate(s, r, s.lineSetJ[Lane(w, kLaneJ) + VaryingTerms<CtxJ, kVaryAll>(d)], kSetJ)) {
      mag = 4;
    } else {
      s.range = r.range;
      s.code = r.code;
      RangeDecoder k{s};
      // The storage's run state is not the loop's: it comes from d.
      LineInputs x = detail::LineInputsOf(s, i, c);
      x.L = d.L;
      x.R = d.R;
      x.B = d.B;
      x.p1 = d.p1;
      x.p2 = d.p2;
      x.q = d.q;
      x.m = d.m;
      mag = detail::CodeLineEscape(k, x, 0);
      r.range = s.range;
      r.code = s.code;
    }
  }
  return sign ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag);
}

}  // namespace

// The probabilities a non-zero decision was taken with, for its sign and
// magnitude.
struct NonZeroStart {
  int32_t p1, p2, p;
  int bits;  // lastBits before the decision
};

// Lines i.. of a run of zeros (the last decision a zero, no run of
// non-zero values), up to `end`: the zero decisions with their adaptations
// as long as they come out zero, everything that depends on the run state
// held constant. Returns `end`, or the first line whose decision is not
// zero: that decision is taken, with its adaptations, and `nz` holds what
// its sign and magnitude need. The lines of the run are left as they are
// (DecodeLines clears them first). runTerms are the run terms of |lastValue|
// (L) and a run of 0; the channel (CC), the half (UPPER: the lines lie from
// 256 on) and L > 4 (BIG_L) choose the rates.
template <int CC, int UPPER, bool BIG_L>
int ZeroRun(AriLossyStorage& s, Registers& r, uint32_t& bits, const ZeroTerms* fixed, int i, int end,
            uint64_t runTerms, NonZeroStart& nz) {
  constexpr FixedRule ruleA = kModelA[CC][UPPER];
  constexpr FixedRule ruleB = kModelB[BIG_L ? 1 : 0];
  constexpr int laneB = BIG_L ? kLaneBLargeL : kLaneBSmallL;
  constexpr SecondMixRule mixB = kMixB[1];  // after a zero
  Registers reg = r;
  Varying d;
  d.B = static_cast<int>(bits);
  for (; i < end; ++i) {
    const uint64_t w = fixed[i].w1 + runTerms;
    const uint32_t ctxA = Lane(w, kLaneA);
    const uint32_t ctxB = Lane(w, laneB);
    d.p1 = s.lineModelsA[ctxA];
    d.p2 = s.lineModelsB[ctxB];
    const uint32_t ctxMA = Lane(w, kLaneMixA) + VaryingTerms<CtxMixA, kVaryButRun>(d);
    const uint32_t ctxMB = Lane(fixed[i].w2, kLaneMixBAfterZero) + VaryingTerms<CtxMixBAfterZero, kVaryAll>(d);
    const int32_t p1 = d.p1, p2 = d.p2;
    const int32_t wA = s.lineMixA[ctxMA];
    const int32_t wB = s.lineMixB[ctxMB];
    const int32_t p12 = Mix(p1, p2, wA);
    const int32_t p = Mix(p12, mixB.target, wB);
    const uint32_t bound = DecisionBound(reg.range, static_cast<uint32_t>(p));
    if (reg.code < bound) {
      // Not zero: the adaptations of a non-zero decision after a zero.
      reg.range = bound;
      if (reg.range < kTopValue) reg = Refill(s, reg);
      s.lineModelsA[ctxA] = AdaptInRange(p1, 0, ruleA);
      s.lineModelsB[ctxB] = AdaptInRange(p2, 0, ruleB);
      s.lineMixA[ctxMA] = LearnWeight(static_cast<uint16_t>(wA), p1, p2 - p1, kMixA.threshold, kMixA.y[0], kMixA.rate);
      s.lineMixB[ctxMB] = LearnWeight(static_cast<uint16_t>(wB), p12, mixB.target - p12, mixB.learn.threshold,
                                      mixB.learn.y[0], mixB.learn.rate);
      nz = NonZeroStart{p1, p2, p, d.B};
      d.B = (d.B << 1) & 31;
      break;
    }
    reg.code -= bound;
    reg.range -= bound;
    if (reg.range < kTopValue) reg = Refill(s, reg);
    s.lineModelsA[ctxA] = AdaptInRange(p1, 1, ruleA);
    s.lineModelsB[ctxB] = AdaptInRange(p2, 1, ruleB);
    s.lineMixA[ctxMA] = LearnWeight(static_cast<uint16_t>(wA), p1, p2 - p1, kMixA.threshold, kMixA.y[1], kMixA.rate);
    s.lineMixB[ctxMB] = LearnWeight(static_cast<uint16_t>(wB), p12, mixB.target - p12, mixB.learn.threshold,
                                    mixB.learn.y[1], mixB.learn.rate);
    d.B = ((d.B << 1) | 1) & 31;
  }
  bits = static_cast<uint32_t>(d.B);
  r = reg;
  return i;
}

using ZeroRunFn = int (*)(AriLossyStorage&, Registers&, uint32_t&, const ZeroTerms*, int, int, uint64_t,
                          NonZeroStart&);
// By channel, half and L > 4.
constexpr ZeroRunFn kZeroRuns[2][2][2] = {
    {{ZeroRun<0, 0, false>, ZeroRun<0, 0, true>}, {ZeroRun<0, 1, false>, ZeroRun<0, 1, true>}},
    {{ZeroRun<1, 0, false>, ZeroRun<1, 0, true>}, {ZeroRun<1, 1, false>, ZeroRun<1, 1, true>}}};

void DecodeLines(AriLossyStorage& s, int32_t* lines, int n, int c) {
  const LineTables& T = GetLineTables();
  if (n > 704) n = 704;  // the frame syntax codes at most 704 lines
  if (n <= 0) return;
  const int cc = c > 0 ? 1 : 0;

  // Lines are zero unless decoded otherwise.
  std::memset(lines, 0, sizeof(int32_t) * static_cast<size_t>(n));

  // The terms of position and history, for every line.
  ZeroTerms fixed[704];
  {
    const HistEntry* line = s.histNew[kHistLines][c];
    const HistEntry* old = s.histOld[kHistLines][c];
    const HistEntry* other = s.histNew[kHistLines][1 - c];
    const ZeroTerms* position = T.positionZero[cc];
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
  uint32_t range = s.range;
  uint32_t code = s.code;
  uint32_t bits = s.lastBits;
  int32_t lastValue = s.lastValue;
  int run = s.nonZeroCount;

  // The adaptations after the zero decision of line i; isZero and
  // afterZero come as constants where the caller knows them.
  const auto adapt = [&](int i, auto isZeroC, auto afterZeroC, int L, uint32_t ctxA, uint32_t ctxB,
                         uint32_t ctxMA, uint32_t ctxMB, int32_t p1, int32_t p2, int32_t p12) {
    constexpr int isZero = decltype(isZeroC)::value;
    constexpr SecondMixRule rule = kMixB[decltype(afterZeroC)::value ? 1 : 0];
    if (range < kTopValue) {
      const Registers r = Refill(s, Registers{range, code});
      range = r.range;
      code = r.code;
    }
    const int upper = i >= 256 ? 1 : 0;
    modelsA[ctxA] = AdaptInRange(modelsA[ctxA], isZero, kModelA[cc][upper]);
    modelsB[ctxB] = AdaptInRange(modelsB[ctxB], isZero, kModelB[LargeL(L) ? 1 : 0]);
    mixA[ctxMA] = LearnWeight(mixA[ctxMA], p1, p2 - p1, kMixA.threshold, kMixA.y[isZero], kMixA.rate);
    mixB[ctxMB] = LearnWeight(mixB[ctxMB], p12, rule.target - p12, rule.learn.threshold, rule.learn.y[isZero],
                              rule.learn.rate);
    bits = ((bits << 1) + static_cast<uint32_t>(isZero)) & 31u;
  };
  using Zero = std::integral_constant<int, 1>;
  using NonZero = std::integral_constant<int, 0>;

  // Sign and magnitude of line i, whose zero decision said non-zero.
  const auto nonZero = [&](int i, int L, const NonZeroStart& nz) {
    ++run;
    Registers r{range, code};
    Varying d;
    d.L = L;
    d.R = run;
    d.B = nz.bits;
    d.p1 = nz.p1;
    d.p2 = nz.p2;
    d.q = nz.p >> 11;
    const int32_t v = NonZeroLine(s, r, T, i, c, Lane(fixed[i].w2, kLaneSign), d);
    range = r.range;
    code = r.code;
    lines[i] = v;
    lastValue = v;
  };

  int i = 0;
  while (i < n) {
    const int L = RunL(Magnitude(lastValue));
    const int Lc = L < kRunTableL ? L : kRunTableL;
    // The probabilities line i's non-zero decision was taken with.
    NonZeroStart nz;
    if ((bits & 1u) != 0 && run == 0) {
      // A run of zeros, up to the end of a half or the first line that is
      // not zero (its decision taken there too).
      const int end = i < 256 && n > 256 ? 256 : n;
      Registers r{range, code};
      i = kZeroRuns[cc][i >= 256 ? 1 : 0][LargeL(L) ? 1 : 0](s, r, bits, fixed, i, end, T.run[Lc][0], nz);
      range = r.range;
      code = r.code;
      if (i == end) continue;  // the end of a half, or of the lines
    } else {
      // Any other state.
      const int Rc = run < kRunTableR ? run : kRunTableR;
      const uint64_t w = fixed[i].w1 + T.run[Lc][Rc];
      const uint32_t ctxA = Lane(w, kLaneA);
      const uint32_t ctxB = Lane(w, LargeL(L) ? kLaneBLargeL : kLaneBSmallL);
      Varying d;
      d.L = L;
      d.R = run;
      d.B = static_cast<int>(bits);
      d.p1 = modelsA[ctxA];
      d.p2 = modelsB[ctxB];
      const int32_t p1 = d.p1, p2 = d.p2;
      const uint32_t ctxMA = Lane(w, kLaneMixA) + VaryingTerms<CtxMixA, kVaryButRun>(d);
      const bool afterZero = AfterZero(d.B);
      const uint32_t ctxMB =
          afterZero ? Lane(fixed[i].w2, kLaneMixBAfterZero) + VaryingTerms<CtxMixBAfterZero, kVaryAll>(d)
                    : Lane(fixed[i].w2, kLaneMixBAfterNonZero) + VaryingTerms<CtxMixBAfterNonZero, kVaryAll>(d);
      const int32_t p12 = Mix(p1, p2, mixA[ctxMA]);
      const int32_t p = Mix(p12, kMixB[afterZero ? 1 : 0].target, mixB[ctxMB]);
      const uint32_t bound = DecisionBound(range, static_cast<uint32_t>(p));
      if (code >= bound) {
        code -= bound;
        range -= bound;
        if (afterZero)
          adapt(i, Zero{}, std::true_type{}, L, ctxA, ctxB, ctxMA, ctxMB, p1, p2, p12);
        else
          adapt(i, Zero{}, std::false_type{}, L, ctxA, ctxB, ctxMA, ctxMB, p1, p2, p12);
        lines[i] = 0;
        run = 0;
        ++i;
        continue;
      }
      range = bound;
      if (afterZero)
        adapt(i, NonZero{}, std::true_type{}, L, ctxA, ctxB, ctxMA, ctxMB, p1, p2, p12);
      else
        adapt(i, NonZero{}, std::false_type{}, L, ctxA, ctxB, ctxMA, ctxMB, p1, p2, p12);
      nz = NonZeroStart{p1, p2, p, d.B};
    }
    nonZero(i, L, nz);
    ++i;
  }

  s.range = range;
  s.code = code;
  s.lastBits = bits;
  s.lastValue = lastValue;
  s.nonZeroCount = run;
}

}  // namespace kest
