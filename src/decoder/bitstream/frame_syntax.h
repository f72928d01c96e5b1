// Frame syntax of a block payload: one HitFrame per frame (continue decision,
// hit part, band values and spectral lines per channel, side words) and the
// two value models, process_d for band differences and process_c for lines.
// Written once as templates on the coder (range_coder.h); load_hits decodes a
// frame, save_hits encodes one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decoder/bitstream/ari_storage.h"
#include "decoder/bitstream/bitstream_forms.h"
#include "decoder/bitstream/hit_models.h"
#include "decoder/bitstream/line_decoder.h"
#include "decoder/bitstream/line_encoder.h"
#include "decoder/bitstream/line_model.h"
#include "decoder/bitstream/range_coder.h"
#include "decoder/bitstream/records.h"
#include "decoder/bitstream/register_coder.h"
#include "decoder/bitstream/wrap_int.h"
#include "decoder/bitstream/band_model.h"
#include "decoder/bitstream/frame_model.h"

namespace kest {

// Longest escape the coder represents: k bits of a uniform value.
inline constexpr int kMaxEscapeBits = 24;
// Largest magnitude a band or line value can have: 2^k + (2^k - 1) + 3.
inline constexpr int32_t kMaxValueMagnitude = (1 << (kMaxEscapeBits + 1)) + 2;

inline constexpr int kBandCount = band_model::kBands;
// Lines of channel 0, and of channel 1 with the post-hit flag set.
inline constexpr int kLinesChannel0 = line_model::kMaxLines;
// Lines of channel 1 without it.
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

inline int32_t ClampValue(int32_t v) {
  if (v > kMaxValueMagnitude) return kMaxValueMagnitude;
  if (v < -kMaxValueMagnitude) return -kMaxValueMagnitude;
  return v;
}

inline HistEntry HistOf(int32_t v) {
  const int32_t c = v > 127 ? 127 : (v < -127 ? -127 : v);
  return HistEntry{static_cast<int8_t>(c), static_cast<uint8_t>(c < 0 ? -c : c)};
}

// A history moves on: the older entries take the newer ones, and the newer
// ones take HistOf of the values (entries 0..n-1), by the form in use
// (bitstream_forms.h).
inline void MoveHistory(HistEntry* newer, HistEntry* older, const int32_t* values, int n) {
  ChosenBitstreamForms().moveHistory(newer, older, values, n);
}

// Position of the highest set bit of m (m >= 2).
inline int HighBit(uint32_t m) {
  int j = 0;
  while ((m >> (j + 1)) != 0) ++j;
  return j;
}

// Escape of a magnitude above 4: unary length k (1 at the length that holds),
// then k uniform bits; magnitude = 2^k + v + 3. escModel(k) returns the
// probability word, rate and margin of step k.
template <class Coder, class EscModel>
inline uint32_t CodeEscape(Coder& k, uint32_t a, EscModel escModel) {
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
    if (DecideFixed(k, *p, rate, margin, len == j)) break;
    if (len == kMaxEscapeBits) {
      k.s.damaged = 1;  // no valid stream continues past the longest escape
      break;
    }
  }
  const uint32_t v = k.Uniform(rest, len);
  return (1u << len) + v + 3u;
}

struct EscStep {
  uint16_t* p;
  int32_t rate;
  int32_t margin;
};

// The inputs of band b's contexts that the histories and the run state give
// (band_model.h); the probabilities are added as the value is coded.
inline band_model::BandInputs BandInputsOf(const AriLossyStorage& s, int b, int kind, int c) {
  const HistEntry* bands = s.histNew[kind][c];
  const HistEntry& other = s.histNew[kind][1 - c][b];
  band_model::BandInputs x;
  x.c = c;
  x.b = b;
  x.kind = kind;
  x.v = bands[b].value;
  x.a = bands[b].mag;
  x.vx = other.value;
  x.ax = other.mag;
  x.vl = b > 0 ? bands[b - 1].value : 0;
  x.last = s.lastValue;
  x.L = RunL(Magnitude(s.lastValue));
  x.R = s.nonZeroCount;
  return x;
}

}  // namespace detail

// Band difference of band b, channel c (kind 1: the band histories).
// Inlined into the frame's band loop, where the kind is a constant: out of
// line the band values take a tenth more instructions.
template <class Coder>
[[gnu::always_inline]] inline void process_d(Coder& k, int32_t* value, int b, int kind, int c) {
  using namespace band_model;
  AriLossyStorage& s = k.s;
  int32_t enc = 0;
  if constexpr (Coder::kEncoding) enc = *value = detail::ClampValue(*value);
  const uint32_t encA = Magnitude(enc);

  BandInputs x = detail::BandInputsOf(s, b, kind, c);
  const int ctxA = CtxA(x);
  const int ctxB = CtxB(x);
  const int32_t p1 = static_cast<int32_t>(ClampP(s.bandModelsA[ctxA]));
  x.p2 = static_cast<int32_t>(ClampP(s.bandModelsB[ctxB]));
  const int ctxMix = CtxMix(x);
  const int32_t p = Mix(p1, x.p2, s.bandSetN[ctxMix]);
  x.q = p >> 11;

  const int isZero = k.Decide(static_cast<uint32_t>(p), enc == 0);
  const FixedRule& ruleA = kModelA[c > 0 ? 1 : 0];
  s.bandModelsA[ctxA] = AdaptFixed(s.bandModelsA[ctxA], isZero, ruleA.rate, ruleA.margin);
  s.bandModelsB[ctxB] = AdaptFixed(s.bandModelsB[ctxB], isZero, kModelB.rate, kModelB.margin);
  s.bandSetN[ctxMix] = LearnWeight(s.bandSetN[ctxMix], p1, x.p2 - p1, kMix.threshold, kMix.y[isZero], kMix.rate);
  s.lastBits = ((s.lastBits << 1) + static_cast<uint32_t>(isZero)) & 31u;
  if (isZero) {
    *value = 0;
    s.nonZeroCount = 0;
    return;
  }
  x.R = ++s.nonZeroCount;

  const int sign = DecideModel(k, s.bandSign[CtxSign(x)], kSign, enc < 0);
  uint32_t mag;
  if (DecideModel(k, s.bandMag[CtxMag(x)], kMag, encA == 1)) {
    mag = 1;
  } else if (DecideFixed(k, s.bandSetQ[CtxQ(x)], kSetQ, encA == 2)) {
    mag = 2;
  } else if (DecideFixed(k, s.bandSetR[CtxR(x)], kSetR, encA == 3)) {
    mag = 3;
  } else if (DecideFixed(k, s.bandSetS[CtxS(x)], kSetS, encA == 4)) {
    mag = 4;
  } else {
    mag = detail::CodeEscape(k, encA, [&](int len) {
      x.k = len;
      const FixedRule rule = EscapeRule(len);
      return detail::EscStep{&s.bandSetT[CtxT(x)], rule.rate, rule.margin};
    });
  }
  const int32_t value32 = sign ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag);
  *value = value32;
  s.lastValue = value32;
}

namespace detail {

// The inputs of line i's contexts that the histories and the run state give
// (line_model.h); the probabilities are added as the line is coded.
inline line_model::LineInputs LineInputsOf(const AriLossyStorage& s, int i, int c) {
  const HistEntry* line = s.histNew[kHistLines][c];
  const HistEntry* old = s.histOld[kHistLines][c];
  const HistEntry* other = s.histNew[kHistLines][1 - c];
  line_model::LineInputs x;
  x.c = c;
  x.i = i;
  x.a = line[i].mag;
  x.v = line[i].value;
  x.ao = old[i].mag;
  x.vo = old[i].value;
  x.ax = other[i].mag;
  x.al = i > 0 ? line[i - 1].mag : 0;
  x.vl = i > 0 ? line[i - 1].value : 0;
  x.ar = line[i + 1].mag;
  x.vr = line[i + 1].value;
  x.L = RunL(Magnitude(s.lastValue));
  x.R = s.nonZeroCount;
  x.B = static_cast<int>(s.lastBits);
  return x;
}

// Escape of a line magnitude above 4; x as for the magnitude decisions.
template <class Coder>
inline uint32_t CodeLineEscape(Coder& k, line_model::LineInputs x, uint32_t encA) {
  AriLossyStorage& s = k.s;
  return CodeEscape(k, encA, [&](int len) {
    x.k = len;
    const line_model::FixedRule rule = line_model::EscapeRule(len);
    return EscStep{&s.lineSetK[line_model::CtxK(x)], rule.rate, rule.margin};
  });
}

// Sign and magnitude of a spectral line whose zero decision said non-zero.
// x holds the line's inputs with R counting this line and the zero
// decision's p1, p2 and q; enc and encA the value to encode and its
// magnitude (encoding). Returns the value.
template <class Coder>
inline int32_t CodeNonZeroLine(Coder& k, line_model::LineInputs x, int32_t enc, uint32_t encA) {
  using namespace line_model;
  AriLossyStorage& s = k.s;
  const int sign = DecideModel(k, s.lineSign[CtxSign(x)], kSign, enc < 0);
  uint32_t mag;
  BitModel& magModel = s.lineMag[CtxMag(x)];
  if (DecideModel(k, magModel, kMag, encA == 1)) {
    mag = 1;
  } else {
    x.m = magModel.p >> 11;  // after its update
    if (DecideFixed(k, s.lineSetH[CtxH(x)], kSetH, encA == 2)) {
      mag = 2;
    } else if (DecideFixed(k, s.lineSetI[CtxI(x)], kSetI, encA == 3)) {
      mag = 3;
    } else if (DecideFixed(k, s.lineSetJ[CtxJ(x)], kSetJ, encA == 4)) {
      mag = 4;
    } else {
      mag = CodeLineEscape(k, x, encA);
    }
  }
  return sign ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag);
}

}  // namespace detail

// Spectral line i of channel c.
template <class Coder>
void process_c(Coder& k, int32_t* value, int i, int c) {
  using namespace line_model;
  AriLossyStorage& s = k.s;
  int32_t enc = 0;
  if constexpr (Coder::kEncoding) enc = *value = detail::ClampValue(*value);
  const uint32_t encA = Magnitude(enc);

  LineInputs x = detail::LineInputsOf(s, i, c);
  const int ctxA = CtxA(x);
  const int ctxB = CtxB(x);
  x.p1 = static_cast<int32_t>(ClampP(s.lineModelsA[ctxA]));
  x.p2 = static_cast<int32_t>(ClampP(s.lineModelsB[ctxB]));
  const int ctxMA = CtxMixA(x);
  const int ctxMB = CtxMixB(x);
  const SecondMixRule& mixB = kMixB[AfterZero(x.B)];
  const int32_t p12 = Mix(x.p1, x.p2, s.lineMixA[ctxMA]);
  const int32_t p = Mix(p12, mixB.target, s.lineMixB[ctxMB]);
  x.q = p >> 11;

  const int isZero = k.Decide(static_cast<uint32_t>(p), enc == 0);
  const FixedRule& ruleA = kModelA[c > 0 ? 1 : 0][Half(i)];
  const FixedRule& ruleB = kModelB[LargeL(x.L) ? 1 : 0];
  s.lineModelsA[ctxA] = AdaptFixed(s.lineModelsA[ctxA], isZero, ruleA.rate, ruleA.margin);
  s.lineModelsB[ctxB] = AdaptFixed(s.lineModelsB[ctxB], isZero, ruleB.rate, ruleB.margin);
  s.lineMixA[ctxMA] = LearnWeight(s.lineMixA[ctxMA], x.p1, x.p2 - x.p1, kMixA.threshold, kMixA.y[isZero], kMixA.rate);
  s.lineMixB[ctxMB] = LearnWeight(s.lineMixB[ctxMB], p12, mixB.target - p12, mixB.learn.threshold,
                                  mixB.learn.y[isZero], mixB.learn.rate);
  s.lastBits = ((s.lastBits << 1) + static_cast<uint32_t>(isZero)) & 31u;
  if (isZero) {
    *value = 0;
    s.nonZeroCount = 0;
    return;
  }
  x.R = ++s.nonZeroCount;
  const int32_t value32 = detail::CodeNonZeroLine(k, x, enc, encA);
  *value = value32;
  s.lastValue = value32;
}

// Bytes written to the block so far, those a register coder holds in its
// window included.
template <class Coder>
uint32_t WritePosOf(const Coder& k) {
  if constexpr (requires { k.WritePos(); })
    return k.WritePos();
  else
    return k.s.writePos;
}

// One frame in either direction.
template <class Coder>
int CodeFrame(Coder& k, HitFrame& f) {
  using namespace detail;
  AriLossyStorage& s = k.s;
  if (!k.Decide(frame_model::kContinueP, 1)) {
    s.endOfBlock = 1;
    if constexpr (!Coder::kEncoding) {
      for (auto& ch : f.quantLines)
        for (int32_t& x : ch) x = 0;
    }
    return 1;
  }
  s.endOfBlock = 0;

  if constexpr (Coder::kEncoding) s.hitStart = WritePosOf(k);
  if (s.channels < 2)
    process_hit_mono(k, f.hitData[0]);
  else
    process_hit_s(k, f.hitData[0], f.hitData[1], f.postHit);
  if constexpr (Coder::kEncoding) s.hitBytes = WritePosOf(k) - s.hitStart;

  const int channels = s.channels < 2 ? 1 : 2;
  for (int c = 0; c < channels; ++c) {
    int32_t* bands = f.bandIndex[c];
    int changed = 0;
    int32_t delta[kBandCount] = {};  // encoding: the differences to code
    if constexpr (Coder::kEncoding) {
      for (int b = 0; b < kBandCount; ++b) {
        delta[b] = WrapSub(bands[b], s.bandStored[c][b]);
        changed |= delta[b] != 0;
      }
    }
    if (!DecideModel(k, s.reuseModel, frame_model::kReuse, changed)) {
      for (int b = 0; b < kBandCount; ++b) bands[b] = s.bandStored[c][b];
    } else {
      bool coded = true;
      if (c == 1) {
        int differs = 0;
        if constexpr (Coder::kEncoding) {
          for (int b = 0; b < kBandCount; ++b) differs |= bands[b] != s.bandCopy0[b];
        }
        if (!DecideModel(k, s.copyModel, frame_model::kCopy, differs)) {
          for (int b = 0; b < kBandCount; ++b) bands[b] = s.bandCopy0[b];
          coded = false;
        }
      }
      if (coded) {
        s.lastValue = 0;
        s.lastBits = 0;
        s.nonZeroCount = 0;
        if constexpr (Coder::kEncoding) {
          for (int b = 0; b < kBandCount; ++b) s.bandDelta[b] = delta[b];
        }
        for (int b = 0; b < kBandCount; ++b) process_d(k, &s.bandDelta[b], b, kHistBands, c);
        for (int b = 0; b < kBandCount; ++b) bands[b] = WrapAdd(s.bandDelta[b], s.bandStored[c][b]);
        MoveHistory(s.histNew[kHistBands][c], s.histOld[kHistBands][c], s.bandDelta, kBandCount);
      }
    }
    for (int b = 0; b < kBandCount; ++b) s.bandStored[c][b] = bands[b];
    if (c == 0)
      for (int b = 0; b < kBandCount; ++b) s.bandCopy0[b] = bands[b];

    int32_t* lines = f.quantLines[c];
    const int n = (c == 0 || f.postHit != 0) ? kLinesChannel0 : kLinesChannel1;
    int present = 0;
    if constexpr (Coder::kEncoding) {
      for (int i = 0; i < n; ++i) present |= lines[i] != 0;
    } else {
      for (int i = 0; i < 1024; ++i) lines[i] = 0;
    }
    if (DecideModel(k, s.presentModel, frame_model::kPresent, present)) {
      s.lastValue = 0;
      s.lastBits = 0;
      s.nonZeroCount = 0;
      // The fast line coders with the register coders (all the programs
      // use), process_c line by line with any other.
      if constexpr (requires { Coder::kRegisters; }) {
        if constexpr (Coder::kEncoding)
          EncodeLines(k, lines, n, c);
        else
          DecodeLines(k, lines, n, c);
      } else if constexpr (Coder::kEncoding) {
        for (int i = 0; i < n; ++i) process_c(k, &lines[i], i, c);
      } else {
        DecodeLines(s, lines, n, c);
      }
      MoveHistory(s.histNew[kHistLines][c], s.histOld[kHistLines][c], lines, n);
    }
  }

  // Side words.
  int keep = 0;
  if constexpr (Coder::kEncoding) keep = f.sideWord[0] == s.sideWordPrev[0] && f.sideWord[1] == s.sideWordPrev[1];
  keep = DecideModel(k, s.sideKeepModel[frame_model::CtxSideKeep(s.sideKeepHistory[0], s.sideKeepHistory[1])],
                     frame_model::kSideKeep, keep);
  if (keep) {
    f.sideWord[0] = s.sideWordPrev[0];
    f.sideWord[1] = s.sideWordPrev[1];
  } else {
    for (int c = 0; c < channels; ++c) {
      int32_t w = 0;
      if constexpr (Coder::kEncoding)
        w = f.sideWord[c] < 0 ? 0 : (f.sideWord[c] >= frame_model::kSideWords ? frame_model::kSideWords - 1 : f.sideWord[c]);
      BitModel* tree = s.sideTree[c][s.sideWordPrev[c]];
      int node = 1;
      int32_t got = 0;
      for (int bit = frame_model::kSideWordBits - 1; bit >= 0; --bit) {
        const int b = DecideModel(k, tree[node], frame_model::kSideBit, (w >> bit) & 1);
        got = got * 2 + b;
        node = 2 * node + b;
      }
      f.sideWord[c] = got;
      s.sideWordPrev[c] = got;
    }
  }
  s.sideKeepHistory[1] = s.sideKeepHistory[0];
  s.sideKeepHistory[0] = keep;
  return 0;
}

}  // namespace kest
