#include "decoder/line_decoder.h"

#include <cstring>
#include <type_traits>

#include "decoder/frame_syntax.h"
#include "decoder/line_classes.h"
#include "decoder/range_coder.h"

namespace kest {

void DecodeLines_c(AriLossyStorage& s, int32_t* lines, int n, int c) {
  RangeDecoder k{s};
  for (int i = 0; i < n; ++i) process_c(k, &lines[i], i, c);
}

namespace {

// Four 16-bit context parts in one word. No part's sum ever leaves 16 bits
// (the largest context, 50019, included), so adding words adds the parts.
constexpr uint64_t Pack(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return uint64_t{a} | (uint64_t{b} << 16) | (uint64_t{c} << 32) | (uint64_t{d} << 48);
}
inline uint32_t Part(uint64_t w, int k) { return static_cast<uint32_t>(w >> (16 * k)) & 0xFFFFu; }

// Context parts. First word: the first predictor's context, the second
// predictor's for |lastValue| below 5 and from 5 on, the first weight's.
// Second word: the second weight's after a non-zero and after a zero
// decision, and the sign context (whole).
struct Parts {
  uint64_t w1, w2;
};

inline int B(bool x) { return x ? 1 : 0; }

// AdaptFixed for a probability in 1..32767 with a margin of at least 1 and a
// rate of at most 32768: the result then lies between p and the target, so
// the clamp has nothing to do. Every fixed-rate line model holds such a
// value: the reset stores clamped values and every adaptation clamps.
inline uint16_t AdaptInRange(int32_t p, int bit, int32_t rate, int32_t margin) {
  const int32_t target = bit ? margin : 32768 - margin;
  return static_cast<uint16_t>(p - (((p - target) * rate) >> 15));
}

struct LineContextTables {
  Parts base[2][704];  // by channel and line
  // By the value (as a byte) of the line's newest history entry (a), its
  // older one (ao), the other channel's (ax), the lower (al) and the upper
  // neighbour's (ar).
  Parts byA[256], byAo[256], byAx[256], byAl[256], byAr[256];
  // First word's terms of min(|lastValue|, 8) and min(run, 32).
  uint64_t run[9][33];
  // Terms of position and history of the magnitude stages of a non-zero
  // line (lineMag, lineSetH, lineSetI, lineSetJ), by line and by the values
  // of a, ao, al and ar.
  uint64_t magBase[704];
  uint64_t magA[256], magAo[256], magAl[256], magAr[256];

  LineContextTables() {
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 704; ++i) {
        const int h1 = B((i >> 7) > 1);
        base[c][i].w1 = Pack(768 * c + 384 * h1, 32 * (kLineClass[0][i] + 607 * c), 38848 + 84 * kLineClass[1][i],
                             4320 * h1);
        base[c][i].w2 = Pack(27648, 768 * kLineClass[2][i], 54 * kLineClass[3][i], 0);
      }
    for (int e = 0; e < 256; ++e) {
      const int v = static_cast<int8_t>(e);
      const int m = v < 0 ? -v : v;
      byA[e].w1 = Pack(192 * B(m > 1), 16 * B(m > 3), 28 * (B(m > 5) + B(m > 3)), 1440 * (B(m > 3) + B(m > 1)));
      byA[e].w2 = Pack(192 * (B(m > 2) + B(m > 4) + B(m > 5) + B(m > 6)), 192 * (B(m > 0) + B(m > 1) + B(m > 2)),
                       18 * (B(v >= 0) + B(v > 0)), 0);
      byAo[e].w1 = Pack(4 * B(m > 1), 0, 0, 0);
      byAo[e].w2 = Pack(6 * B(m > 3), 4 * B(m > 0), B(v >= 0), 0);
      byAx[e].w1 = Pack(32 * (B(m > 1) + B(m > 0)), 8 * B(m > 6), 14 * B(m > 4), 120 * (B(m > 1) + B(m > 6) + B(m > 7)));
      byAx[e].w2 = Pack(96 * B(m > 2), 96 * B(m > 0), 0, 0);
      byAl[e].w1 = Pack(16 * B(m > 1), 4 * B(m > 3), 0, 30 * (B(m > 3) + B(m > 4) + B(m > 5)));
      byAl[e].w2 = Pack(48 * B(m > 7), 24 * (B(m > 0) + B(m > 1) + B(m > 2)), 6 * (B(v > -2) + B(v > 1)), 0);
      byAr[e].w1 = Pack(8 * B(m > 1), 2 * B(m > 3), 7 * B(m > 2), 10 * (B(m > 3) + B(m > 5)));
      byAr[e].w2 = Pack(12 * (B(m > 2) + B(m > 4) + B(m > 7)), 8 * (B(m > 2) + B(m > 0)), 2 * (B(v > -2) + B(v > 1)), 0);
    }
    for (int i = 0; i < 704; ++i) {
      const int h = i >> 7;
      magBase[i] = Pack(1056 * (B(h > 0) + B(h > 2)), 90 * B(h > 0), 1440 * B(h > 7), 0);
    }
    for (int e = 0; e < 256; ++e) {
      const int v = static_cast<int8_t>(e);
      const int m = v < 0 ? -v : v;
      magA[e] = Pack(352 * (B(m > 5) + B(m > 2)), 30 * (B(m > 5) + B(m > 3)),
                     288 * (B(m > 3) + B(m > 4) + B(m > 5) + B(m > 6)), 96 * (B(m > 4) + B(m > 5) + B(m > 6)));
      magAo[e] = Pack(88 * B(m > 2), 15 * B(m > 4), 12 * B(m > 4), 6 * B(m > 5));
      magAl[e] = Pack(0, 0, 72 * B(m > 2), 24 * B(m > 2));
      magAr[e] = Pack(0, 0, 24 * (B(m > 1) + B(m > 7)), 12 * B(m > 2));
    }
    for (int L = 0; L <= 8; ++L)
      for (int R = 0; R <= 32; ++R)
        run[L][R] = Pack(B(R > 25) + B(R > 27) + B(R > 30) + 96 * B(L > 1), B(R > 15),
                         B(R > 5) + B(R > 8) + B(R > 10) + B(R > 12) + B(R > 15) + B(R > 30),
                         B(R > 16) + B(R > 21) + B(R > 24) + B(R > 28) + 480 * (B(L > 4) + B(L > 7)));
  }
};

const LineContextTables& ContextTables() {
  static const LineContextTables t;
  return t;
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

inline int DecideFixedRate(AriLossyStorage& s, Registers& r, uint16_t& p, int32_t rate, int32_t margin) {
  const int bit = Decide(s, r, ClampP(p));
  p = AdaptFixed(p, bit, rate, margin);
  return bit;
}

// Sign and magnitude of line i of channel c, whose zero decision said
// non-zero: CodeNonZeroLine with the terms of position and history from
// the tables. L is |lastValue| before the line, R1 the run with this line.
int32_t NonZeroLine(AriLossyStorage& s, Registers& r, const LineContextTables& T, int i, int c, int ctxSign,
                    uint32_t L, int R1, int32_t p1, int32_t p2, int q) {
  using detail::kMagQ;
  const int sign = DecideBitModel(s, r, s.lineSign[ctxSign], 8, 3057);
  const HistEntry* line = s.histNew[kHistLines][c];
  const uint8_t va = static_cast<uint8_t>(line[i].value);
  const uint8_t vo = static_cast<uint8_t>(s.histOld[kHistLines][c][i].value);
  const uint8_t vl = i > 0 ? static_cast<uint8_t>(line[i - 1].value) : 0;
  const uint8_t vr = static_cast<uint8_t>(line[i + 1].value);
  const uint64_t w = T.magBase[i] + T.magA[va] + T.magAo[vo] + T.magAl[vl] + T.magAr[vr];

  uint32_t mag;
  const uint32_t ctxMag = Part(w, 0) + B(R1 > 31) + 176 * B(L > 2) + 8 * kMagQ[q] +
                          2 * (B(p1 > 3) + B(p1 > 4) + B(p1 > 12));
  BitModel& magModel = s.lineMag[ctxMag];
  if (DecideBitModel(s, r, magModel, 11, 64)) {
    mag = 1;
  } else {
    const int m = magModel.p >> 11;  // after its update
    const uint32_t ctxH = Part(w, 1) + 5 * (B(q > 9) + B(q > 11)) + B(m > 1) + B(m > 6) + B(m > 8) + B(m > 9);
    if (DecideFixedRate(s, r, s.lineSetH[ctxH], 727, 424)) {
      mag = 2;
    } else {
      const uint32_t ctxI = Part(w, 2) + B(p2 > 7) + B(p2 > 8) + B(p2 > 12) + 144 * B(L > 4) + 4 * (B(m > 7) + B(m > 15));
      if (DecideFixedRate(s, r, s.lineSetI[ctxI], 963, 722)) {
        mag = 3;
      } else {
        const uint32_t ctxJ = Part(w, 3) + B(p2 > 8) + B(p2 > 14) + 3 * B(q > 12) + 48 * B(L > 6);
        if (DecideFixedRate(s, r, s.lineSetJ[ctxJ], 991, 776)) {
          mag = 4;
        } else {
          s.range = r.range;
          s.code = r.code;
          RangeDecoder k{s};
          mag = detail::CodeLineEscape(k, detail::NeighboursOfLine(s, i, c), L, p2, 0);
          r.range = s.range;
          r.code = s.code;
        }
      }
    }
  }
  return sign ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag);
}

}  // namespace

// The probabilities a non-zero decision was taken with, for its sign and
// magnitude.
struct NonZeroStart {
  int32_t p1, p2, p;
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
int ZeroRun(AriLossyStorage& s, Registers& r, uint32_t& bits, const Parts* fixed, int i, int end, uint64_t runTerms,
            NonZeroStart& nz) {
  constexpr int32_t rateA = detail::kLineRateA[CC][UPPER], marginA = detail::kLineMarginA[CC][UPPER];
  constexpr int32_t rateB = BIG_L ? 4723 : 2557, marginB = BIG_L ? 2344 : 1;
  constexpr int laneB = BIG_L ? 2 : 1;
  Registers reg = r;
  const int first = i;
  // After a zero, lastBits > 1 unless the zero came after four non-zero
  // decisions; from the second line of the run on it always holds.
  int bitsAbove1 = B(bits > 1);
  for (; i < end; ++i) {
    const uint64_t w = fixed[i].w1 + runTerms;
    const uint32_t ctxA = Part(w, 0);
    const uint32_t ctxB = Part(w, laneB);
    const int32_t p1 = s.lineModelsA[ctxA];
    const int32_t p2 = s.lineModelsB[ctxB];
    const uint32_t ctxMA = Part(w, 3) + 5 * B((p2 >> 11) > 8);
    const uint32_t ctxMB = Part(fixed[i].w2, 1) + bitsAbove1 + 2 * B((p1 >> 11) > 4);
    const int32_t wA = s.lineMixA[ctxMA];
    const int32_t wB = s.lineMixB[ctxMB];
    const int32_t p12 = Mix(p1, p2, wA);
    const int32_t p = Mix(p12, 1, wB);
    const uint32_t bound = DecisionBound(reg.range, static_cast<uint32_t>(p));
    if (reg.code < bound) {
      // Not zero: the adaptations of a non-zero decision after a zero.
      reg.range = bound;
      if (reg.range < kTopValue) reg = Refill(s, reg);
      s.lineModelsA[ctxA] = AdaptInRange(p1, 0, rateA, marginA);
      s.lineModelsB[ctxB] = AdaptInRange(p2, 0, rateB, marginB);
      s.lineMixA[ctxMA] = LearnWeight(static_cast<uint16_t>(wA), p1, p2 - p1, 5791, 30750, 252);
      s.lineMixB[ctxMB] = LearnWeight(static_cast<uint16_t>(wB), p12, 1 - p12, 1068, 32768 - 199, 226);
      nz = NonZeroStart{p1, p2, p};
      break;
    }
    reg.code -= bound;
    reg.range -= bound;
    if (reg.range < kTopValue) reg = Refill(s, reg);
    s.lineModelsA[ctxA] = AdaptInRange(p1, 1, rateA, marginA);
    s.lineModelsB[ctxB] = AdaptInRange(p2, 1, rateB, marginB);
    s.lineMixA[ctxMA] = LearnWeight(static_cast<uint16_t>(wA), p1, p2 - p1, 5791, 2018, 252);
    s.lineMixB[ctxMB] = LearnWeight(static_cast<uint16_t>(wB), p12, 1 - p12, 1068, 199, 226);
    bitsAbove1 = 1;
  }
  // k more zeros: k ones shifted in; then a zero for a non-zero decision.
  const int k = i - first;
  bits = k >= 5 ? 31u : ((bits << k) | ((1u << k) - 1u)) & 31u;
  if (i < end) bits = (bits << 1) & 31u;
  r = reg;
  return i;
}

using ZeroRunFn = int (*)(AriLossyStorage&, Registers&, uint32_t&, const Parts*, int, int, uint64_t, NonZeroStart&);
// By channel, half and L > 4.
constexpr ZeroRunFn kZeroRuns[2][2][2] = {
    {{ZeroRun<0, 0, false>, ZeroRun<0, 0, true>}, {ZeroRun<0, 1, false>, ZeroRun<0, 1, true>}},
    {{ZeroRun<1, 0, false>, ZeroRun<1, 0, true>}, {ZeroRun<1, 1, false>, ZeroRun<1, 1, true>}}};

void DecodeLines(AriLossyStorage& s, int32_t* lines, int n, int c) {
  const LineContextTables& T = ContextTables();
  if (n > 704) n = 704;  // the frame syntax codes at most 704 lines
  if (n <= 0) return;
  const int cc = c > 0 ? 1 : 0;

  // Lines are zero unless decoded otherwise.
  std::memset(lines, 0, sizeof(int32_t) * static_cast<size_t>(n));

  // The terms of position and history, for every line.
  Parts fixed[704];
  {
    const HistEntry* line = s.histNew[kHistLines][c];
    const HistEntry* old = s.histOld[kHistLines][c];
    const HistEntry* other = s.histNew[kHistLines][1 - c];
    const Parts* base = T.base[cc];
    // Indexed by the entries' values: every history entry's magnitude is
    // the magnitude of its value.
    uint8_t al = 0;
    uint8_t a = n > 0 ? static_cast<uint8_t>(line[0].value) : 0;
    for (int i = 0; i < n; ++i) {
      const uint8_t ar = static_cast<uint8_t>(line[i + 1].value);
      const Parts& pa = T.byA[a];
      const Parts& po = T.byAo[static_cast<uint8_t>(old[i].value)];
      const Parts& px = T.byAx[static_cast<uint8_t>(other[i].value)];
      const Parts& pl = T.byAl[al];
      const Parts& pr = T.byAr[ar];
      fixed[i].w1 = base[i].w1 + pa.w1 + po.w1 + px.w1 + pl.w1 + pr.w1;
      fixed[i].w2 = base[i].w2 + pa.w2 + po.w2 + px.w2 + pl.w2 + pr.w2;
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
  const auto adapt = [&](int i, auto isZeroC, auto afterZeroC, uint32_t L, uint32_t ctxA, uint32_t ctxB,
                         uint32_t ctxMA, uint32_t ctxMB, int32_t p1, int32_t p2, int32_t p12) {
    constexpr int isZero = decltype(isZeroC)::value;
    constexpr bool afterZero = decltype(afterZeroC)::value;
    if (range < kTopValue) {
      const Registers r = Refill(s, Registers{range, code});
      range = r.range;
      code = r.code;
    }
    const int upper = i >= 256 ? 1 : 0;
    modelsA[ctxA] = AdaptInRange(modelsA[ctxA], isZero, detail::kLineRateA[cc][upper], detail::kLineMarginA[cc][upper]);
    modelsB[ctxB] = AdaptInRange(modelsB[ctxB], isZero, L > 4 ? 4723 : 2557, L > 4 ? 2344 : 1);
    mixA[ctxMA] = LearnWeight(mixA[ctxMA], p1, p2 - p1, 5791, isZero ? 2018 : 30750, 252);
    constexpr int32_t e = afterZero ? 1 : 32767;
    constexpr int32_t u = afterZero ? 199 : 832;
    mixB[ctxMB] = LearnWeight(mixB[ctxMB], p12, e - p12, afterZero ? 1068 : 3581, isZero ? u : 32768 - u,
                              afterZero ? 226 : 102);
    bits = ((bits << 1) + static_cast<uint32_t>(isZero)) & 31u;
  };
  using Zero = std::integral_constant<int, 1>;
  using NonZero = std::integral_constant<int, 0>;
  using AfterZero = std::true_type;
  using AfterNonZero = std::false_type;

  // Sign and magnitude of line i, whose zero decision said non-zero.
  const auto nonZero = [&](int i, uint32_t L, int32_t p1, int32_t p2, int32_t p) {
    ++run;
    Registers r{range, code};
    const int32_t v = NonZeroLine(s, r, T, i, c, static_cast<int>(Part(fixed[i].w2, 2)), L, run, p1, p2, p >> 11);
    range = r.range;
    code = r.code;
    lines[i] = v;
    lastValue = v;
  };

  int i = 0;
  while (i < n) {
    const uint32_t L = Magnitude(lastValue);
    const uint32_t Lc = L < 8 ? L : 8;
    // The probabilities line i's non-zero decision was taken with.
    NonZeroStart nz;
    if ((bits & 1u) != 0 && run == 0) {
      // A run of zeros, up to the end of a half or the first line that is
      // not zero (its decision taken there too).
      const int end = i < 256 && n > 256 ? 256 : n;
      Registers r{range, code};
      i = kZeroRuns[cc][i >= 256 ? 1 : 0][L > 4 ? 1 : 0](s, r, bits, fixed, i, end, T.run[Lc][0], nz);
      range = r.range;
      code = r.code;
      if (i == end) continue;  // the end of a half, or of the lines
    } else {
      // Any other state.
      const uint32_t Rc = run < 32 ? static_cast<uint32_t>(run) : 32u;
      const uint64_t w = fixed[i].w1 + T.run[Lc][Rc];
      const uint32_t ctxA = Part(w, 0);
      const uint32_t ctxB = L < 5 ? Part(w, 1) : Part(w, 2);
      const int32_t p1 = modelsA[ctxA];
      const int32_t p2 = modelsB[ctxB];
      const uint32_t ctxMA = Part(w, 3) + 5 * B((p2 >> 11) > 8);
      const bool afterZero = (bits & 1u) != 0;
      const uint32_t ctxMB = afterZero ? Part(fixed[i].w2, 1) + B(bits > 1) + 2 * B((p1 >> 11) > 4)
                                       : Part(fixed[i].w2, 0) + B(run > 0) + B(run > 28) + 3 * B((p2 >> 11) > 15);
      const int32_t p12 = Mix(p1, p2, mixA[ctxMA]);
      const int32_t p = Mix(p12, afterZero ? 1 : 32767, mixB[ctxMB]);
      const uint32_t bound = DecisionBound(range, static_cast<uint32_t>(p));
      if (code >= bound) {
        code -= bound;
        range -= bound;
        if (afterZero)
          adapt(i, Zero{}, AfterZero{}, L, ctxA, ctxB, ctxMA, ctxMB, p1, p2, p12);
        else
          adapt(i, Zero{}, AfterNonZero{}, L, ctxA, ctxB, ctxMA, ctxMB, p1, p2, p12);
        lines[i] = 0;
        run = 0;
        ++i;
        continue;
      }
      range = bound;
      if (afterZero)
        adapt(i, NonZero{}, AfterZero{}, L, ctxA, ctxB, ctxMA, ctxMB, p1, p2, p12);
      else
        adapt(i, NonZero{}, AfterNonZero{}, L, ctxA, ctxB, ctxMA, ctxMB, p1, p2, p12);
      nz = NonZeroStart{p1, p2, p};
    }
    nonZero(i, L, nz.p1, nz.p2, nz.p);
    ++i;
  }

  s.range = range;
  s.code = code;
  s.lastBits = bits;
  s.lastValue = lastValue;
  s.nonZeroCount = run;
}

}  // namespace kest
