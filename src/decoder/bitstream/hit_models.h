// Range-coder models of the hit part of a frame: the part-present and
// post-hit flags, the time slots and the tree family that codes a part's flag
// and value streams (HitData). Written once for both directions: with the
// decoder the streams are written, with the encoder they are read, coded and
// rewritten with what the decoder will hold (flags 0x00 / 0xFF, values
// clamped to -15..15). The sets, start values, rates, levels and contexts
// they use are those that hit_model.h describes.
#pragma once

#include <cstdint>

#include "decoder/bitstream/ari_storage.h"
#include "decoder/bitstream/hit_model.h"
#include "decoder/bitstream/range_coder.h"
#include "decoder/bitstream/records.h"

namespace kest {

// One tree flag of level L.
template <class Coder>
inline int ProcessUprBit(Coder& k, int level, int bit) {
  using namespace hit_model;
  AriLossyStorage& s = k.s;
  int32_t& last = s.hitContext[kFlagContext + level];
  const int b = DecideModel(k, s.hitTreeFlag[CtxTreeFlag(level, last)], kTreeFlag, bit);
  last = b;
  return b;
}

// Codes the flag byte at flag (its lowest bit when encoding) and stores 0x00
// or 0xFF there.
template <class Coder>
inline int ProcessUpr(Coder& k, uint8_t* flag, int level) {
  const int bit = ProcessUprBit(k, level, Coder::kEncoding ? (*flag & 1) : 0);
  *flag = bit ? 0xFF : 0x00;
  return bit;
}

// One value -15..15 with the value models of level L.
template <class Coder>
inline void ProcessSkale(Coder& k, int8_t* value, int level) {
  using namespace hit_model;
  AriLossyStorage& s = k.s;
  int32_t* ctx = s.hitContext;
  int v = 0;
  if constexpr (Coder::kEncoding) {
    v = *value;
    if (v > kMaxValue) v = kMaxValue;
    if (v < -kMaxValue) v = -kMaxValue;
  }
  const int a = v < 0 ? -v : v;
  const int prevClass = ctx[kPrevClass];
  if (!DecideModel(k, s.hitClassModel[CtxClass(level, prevClass, 0)], kValueZero, v != 0)) {
    *value = 0;
    ctx[kPrevClass] = 0;
    ctx[kSignContext] = 0;
    for (int i = 0; i < kBitContexts; ++i) ctx[kBitContext + i] = 0;
    return;
  }
  int c = 1;
  while (c < kMaxClass) {
    if (!DecideModel(k, s.hitClassModel[CtxClass(level, prevClass, c)], kValueClass, a >= (1 << c))) break;
    ++c;
  }
  const int sign = DecideModel(k, s.hitBitModel[CtxSign(level, c, ctx[kSignContext])], kValueSign, v < 0);
  ctx[kSignContext] = sign;
  ctx[kBitContext + c - 1] = 1;
  for (int i = c; i < kBitContexts; ++i) ctx[kBitContext + i] = 0;
  int m = 1 << (c - 1);
  for (int pos = c - 2; pos >= 0; --pos) {
    const int bit =
        DecideModel(k, s.hitBitModel[CtxBit(level, c, ctx[kBitContext + pos], pos)], kValueBit, (a >> pos) & 1);
    ctx[kBitContext + pos] = bit;
    m += bit << pos;
  }
  *value = static_cast<int8_t>(sign ? -m : m);
  ctx[kPrevClass] = c;
}

template <class Coder>
inline void ProcessHitValue(Coder& k, int level) {
  ProcessSkale(k, k.s.hitValueCursor++, level);
}

template <class Coder>
inline int ProcessHitFlag(Coder& k, int level) {
  return ProcessUpr(k, k.s.hitFlagCursor++, level);
}

// One area of the given shape at the cursors (for the root: after its split
// flag): its direction flag, then per half a half flag followed by one value
// or the half's own bytes.
template <class Coder>
void ProcessHitShape(Coder& k, hit_model::HitShape shape) {
  const hit_model::HitShapeRule& rule = hit_model::kHitShapeRules[static_cast<int>(shape)];
  if (shape == hit_model::HitShape::kGorBlok2_1) {
    ProcessHitValue(k, hit_model::kPairValueLevel);
    ProcessHitValue(k, hit_model::kPairValueLevel);
    return;
  }
  const int d = rule.dLevel >= 0 ? ProcessHitFlag(k, rule.dLevel) : 1;
  const hit_model::HitShape child = d ? rule.childD1 : rule.childD0;
  for (int half = 0; half < 2; ++half) {
    if (ProcessHitFlag(k, rule.halfLevel))
      ProcessHitShape(k, child);
    else
      ProcessHitValue(k, rule.valueLevel);
  }
}

// The members of the family by name.
template <class Coder>
void ProcessBlok_3_Lev(Coder& k) {
  if (!ProcessHitFlag(k, hit_model::kRootLevel)) {
    ProcessHitValue(k, hit_model::kRootLevel);
    return;
  }
  ProcessHitShape(k, hit_model::HitShape::kBlok3Lev);
}
template <class Coder> void ProcessGorBlok_8_4(Coder& k) { ProcessHitShape(k, hit_model::HitShape::kGorBlok8_4); }
template <class Coder> void ProcessGorBlok_8_2(Coder& k) { ProcessHitShape(k, hit_model::HitShape::kGorBlok8_2); }
template <class Coder> void ProcessGorBlok_8_1(Coder& k) { ProcessHitShape(k, hit_model::HitShape::kGorBlok8_1); }
template <class Coder> void ProcessBlok_2_Lev(Coder& k) { ProcessHitShape(k, hit_model::HitShape::kBlok2Lev); }
template <class Coder> void ProcessGorBlok_4_2(Coder& k) { ProcessHitShape(k, hit_model::HitShape::kGorBlok4_2); }
template <class Coder> void ProcessGorBlok_4_1(Coder& k) { ProcessHitShape(k, hit_model::HitShape::kGorBlok4_1); }
template <class Coder> void ProcessBlok_1_Lev(Coder& k) { ProcessHitShape(k, hit_model::HitShape::kBlok1Lev); }
template <class Coder> void ProcessGorBlok_2_1(Coder& k) { ProcessHitShape(k, hit_model::HitShape::kGorBlok2_1); }

// A part-present flag (hit_model::kPartFlags) or post-hit flag
// (kPostHitFlags) with its history.
template <class Coder>
inline int ProcessHitPartFlag(Coder& k, int32_t* history, int kind, int bit) {
  const int ctx = hit_model::CtxPart(kind, history[0], history[1]);
  const int b = DecideModel(k, k.s.hitPartModel[ctx], hit_model::kPartFlag, bit);
  history[1] = history[0];
  history[0] = b;
  return b;
}

// A present part: its 5-bit slot and the four column trees, the cursors
// running on from tree to tree.
template <class Coder>
void ProcessHitPart(Coder& k, int32_t* slot, uint8_t* flags, int8_t* values) {
  uint32_t v = 0;
  constexpr uint32_t kTopSlot = (1u << hit_model::kSlotBits) - 1u;
  if constexpr (Coder::kEncoding) v = *slot < 0 ? 0u : (*slot > int32_t{kTopSlot} ? kTopSlot : static_cast<uint32_t>(*slot));
  *slot = static_cast<int32_t>(k.Uniform(v, hit_model::kSlotBits));
  k.s.hitFlagCursor = flags;
  k.s.hitValueCursor = values;
  for (int block = 0; block < 4; ++block) ProcessBlok_3_Lev(k);
}

// The one-channel hit part.
template <class Coder>
void process_hit_mono(Coder& k, HitData& h) {
  int32_t* hist = k.s.hitFlagHistory;
  h.hasPart1 = ProcessHitPartFlag(k, hist, hit_model::kPartFlags, h.hasPart1 != 0);
  if (h.hasPart1) ProcessHitPart(k, &h.slot1, h.flags1, h.values1);
  h.hasPart2 = ProcessHitPartFlag(k, hist, hit_model::kPartFlags, h.hasPart2 > 0);
  if (h.hasPart2) ProcessHitPart(k, &h.slot2, h.flags2, h.values2);
}

// The two-channel hit part: the post-hit flag, the four part flags, then the
// parts of channel 0 and channel 1.
template <class Coder>
void process_hit_s(Coder& k, HitData& h0, HitData& h1, int32_t& postHit) {
  postHit = ProcessHitPartFlag(k, k.s.postHitHistory, hit_model::kPostHitFlags, postHit != 0);
  int32_t* hist = k.s.hitFlagHistory;
  h0.hasPart1 = ProcessHitPartFlag(k, hist, hit_model::kPartFlags, h0.hasPart1 != 0);
  h0.hasPart2 = ProcessHitPartFlag(k, hist, hit_model::kPartFlags, h0.hasPart2 > 0);
  h1.hasPart1 = ProcessHitPartFlag(k, hist, hit_model::kPartFlags, h1.hasPart1 != 0);
  h1.hasPart2 = ProcessHitPartFlag(k, hist, hit_model::kPartFlags, h1.hasPart2 > 0);
  for (HitData* h : {&h0, &h1}) {
    if (h->hasPart1) ProcessHitPart(k, &h->slot1, h->flags1, h->values1);
    if (h->hasPart2) ProcessHitPart(k, &h->slot2, h->flags2, h->values2);
  }
}

}  // namespace kest
