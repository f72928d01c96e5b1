// The hit-data models, described once: their model sets with sizes and
// start values, the tree level of every decision, the context words, the
// adaptation constants of every decision and the contexts. The hit coders (hit_models.h, both directions)
// and the block reset are built from what is here; neither writes a rate,
// size, start value or context term of its own.
//
// A hit part is coded as a present flag, a uniform time slot and four tree
// codes: flags of the tree levels (split, direction and half flags) and
// values -15..15, each a zero decision, then a magnitude class c (1..4: the
// magnitude lies in 2^(c-1) .. 2^c - 1), a sign and the c - 1 magnitude bits
// below the class's top bit.
#pragma once

#include <cstdint>

#include "decoder/bitstream/models.h"

namespace kest::hit_model {

// ---- Shapes of what is coded ----

inline constexpr int kLevels = 16;    // tree levels of the flags and values
inline constexpr int kMaxValue = 15;  // values lie in -kMaxValue..kMaxValue
inline constexpr int kMaxClass = 4;   // the class of kMaxValue
inline constexpr int kSlotBits = 5;   // a time slot: 0..31
static_assert((1 << kMaxClass) - 1 == kMaxValue);

// ---- The tree family: the level of each decision ----

// Shapes of the tree family; a shape and its transpose are coded alike.
enum class HitShape : uint8_t {
  kBlok3Lev,    // 8x8 root
  kGorBlok8_4,  // 8x4 / 4x8
  kGorBlok8_2,  // 8x2 / 2x8
  kGorBlok8_1,  // 8x1 / 1x8 strip
  kBlok2Lev,    // 4x4
  kGorBlok4_2,  // 4x2 / 2x4
  kGorBlok4_1,  // 4x1 / 1x4 strip
  kBlok1Lev,    // 2x2
  kGorBlok2_1,  // pair: two values
};

struct HitShapeRule {
  int8_t dLevel;     // level of the direction flag; -1 for strips (no direction flag)
  int8_t halfLevel;  // level of the two half flags
  int8_t valueLevel; // level of a value that fills a half
  HitShape childD1;  // half member when the direction flag is 1 (strips: always)
  HitShape childD0;  // half member when it is 0
};

// The levels of a shape's decisions, indexed by HitShape. The root
// additionally codes its split flag first, at kRootLevel, followed (when it
// is 0) by one value at that level for the whole block. The pair codes two
// values at kPairValueLevel.
inline constexpr HitShapeRule kHitShapeRules[9] = {
    {0, 1, 0, HitShape::kGorBlok8_4, HitShape::kGorBlok8_4},
    {2, 3, 2, HitShape::kBlok2Lev, HitShape::kGorBlok8_2},
    {4, 5, 4, HitShape::kGorBlok4_2, HitShape::kGorBlok8_1},
    {-1, 6, 6, HitShape::kGorBlok4_1, HitShape::kGorBlok4_1},
    {8, 9, 8, HitShape::kGorBlok4_2, HitShape::kGorBlok4_2},
    {10, 11, 10, HitShape::kBlok1Lev, HitShape::kGorBlok4_1},
    {-1, 12, 12, HitShape::kGorBlok2_1, HitShape::kGorBlok2_1},
    {14, 15, 14, HitShape::kGorBlok2_1, HitShape::kGorBlok2_1},
    {-1, -1, 14, HitShape::kGorBlok2_1, HitShape::kGorBlok2_1},
};
inline constexpr int kRootLevel = 0;
inline constexpr int kPairValueLevel = 14;
// Every level of the family has its models.
constexpr bool HitShapeLevelsFit() {
  for (const HitShapeRule& r : kHitShapeRules)
    if (r.dLevel >= kLevels || r.halfLevel >= kLevels || r.valueLevel >= kLevels)
      return false;
  return kRootLevel < kLevels && kPairValueLevel < kLevels;
}
static_assert(HitShapeLevelsFit());

// ---- Context words (hitContext); every one starts at 0 ----

inline constexpr int kFlagContext = 0;                          // kLevels words: last flag per level
inline constexpr int kBitContext = kFlagContext + kLevels;      // 7 words: last magnitude bit per position
inline constexpr int kBitContexts = 7;
inline constexpr int kSignContext = kBitContext + kBitContexts;  // the last sign decision
inline constexpr int kPrevClass = kSignContext + 1;             // class of the last value (0 after a zero)
inline constexpr int kContextWords = kPrevClass + 1;
static_assert(kContextWords == 25);

// ---- Model sets: sizes; every model starts at p 16384, count 1 ----

inline constexpr uint16_t kStartP = 16384;
inline constexpr int kTreeFlagSize = 2 * kLevels;  // by level and the level's last flag
inline constexpr int kClassSize = 64 * kLevels;    // by level, previous class and decision
inline constexpr int kBitSize = 128 * kLevels;     // by level, class, context and position
inline constexpr int kPartSize = 8;                // part-present flags, then post-hit flags

// ---- Adaptation constants ----

inline constexpr BitModelRule kTreeFlag = {5, 432, kStartP, 1};
inline constexpr BitModelRule kValueZero = {3, 136, kStartP, 1};    // bit 1: non-zero
inline constexpr BitModelRule kValueClass = {8, 960, kStartP, 1};   // bit 1: a higher class
inline constexpr BitModelRule kValueSign = {16, 1056, kStartP, 1};  // bit 1: negative
inline constexpr BitModelRule kValueBit = {2, 5792, kStartP, 1};
inline constexpr BitModelRule kPartFlag = {16, 114, kStartP, 1};    // part-present and post-hit flags
// The sets that two rules adapt start alike.
static_assert(SameStart(kValueZero, kValueClass) && SameStart(kValueSign, kValueBit));

// ---- Contexts ----

// A tree flag of level `level` after the flag `lastFlag` of that level.
constexpr int CtxTreeFlag(int level, int lastFlag) { return 2 * level + lastFlag; }

// A value of level `level` after a value of class `prevClass`: decision 0
// is the zero decision, decision c (1..3) whether the class exceeds c.
constexpr int CtxClass(int level, int prevClass, int decision) { return 64 * level + 8 * prevClass + decision; }

// A value of class c: its magnitude bit at position pos (0..c - 2) after
// the last bit `lastBit` at that position, and its sign, in the place of
// position kSignPosition, after the last sign `lastSign`.
inline constexpr int kSignPosition = 7;
constexpr int CtxBit(int level, int c, int lastBit, int pos) { return 128 * level + 16 * (c - 1) + 8 * lastBit + pos; }
constexpr int CtxSign(int level, int c, int lastSign) { return CtxBit(level, c, lastSign, kSignPosition); }
static_assert(kMaxClass - 2 < kSignPosition);  // no magnitude bit takes the sign's place

// A part-present flag (kPartFlags) or post-hit flag (kPostHitFlags) after
// the flags `last` and `older` of its kind.
inline constexpr int kPartFlags = 0;
inline constexpr int kPostHitFlags = 4;
constexpr int CtxPart(int kind, int last, int older) { return kind + 2 * older + last; }

// Every context lies in its set.
static_assert(CtxTreeFlag(kLevels - 1, 1) < kTreeFlagSize);
static_assert(CtxClass(kLevels - 1, kMaxClass, kMaxClass - 1) < kClassSize);
static_assert(CtxSign(kLevels - 1, kMaxClass, 1) < kBitSize && CtxBit(kLevels - 1, kMaxClass, 1, kMaxClass - 2) < kBitSize);
static_assert(CtxPart(kPostHitFlags, 1, 1) < kPartSize && CtxPart(kPartFlags, 1, 1) < kPostHitFlags);

}  // namespace kest::hit_model
