// The line model taken apart for the fast coders (line_tables.h) against its
// formulas (line_model.h): the terms of position, history, run state and
// probabilities add up to every context, for random inputs and for every
// value of every input that changes while a channel is coded; and every
// context lies inside its model set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "decoder/bitstream/line_fast.h"
#include "decoder/bitstream/line_tables.h"
#include "decoder/bitstream/models.h"

namespace kest::test {
namespace {

using namespace line_model;

// The terms of one varying input, as the fast coders compute them.
using TermFn = int (*)(int);
struct VaryingInput {
  const char* name;
  int LineInputs::*field;
  int top;  // the test runs every value up to here
};
constexpr VaryingInput kVarying[] = {
    {"L", &LineInputs::L, 300}, {"R", &LineInputs::R, 800},   {"B", &LineInputs::B, 31},
    {"p1", &LineInputs::p1, 32767}, {"p2", &LineInputs::p2, 32767}, {"q", &LineInputs::q, 15},
    {"m", &LineInputs::m, 15},
};

template <Formula F>
constexpr TermFn kTermsOf[7] = {Term<F, &LineInputs::L>, Term<F, &LineInputs::R>,  Term<F, &LineInputs::B>,
                                Term<F, &LineInputs::p1>, Term<F, &LineInputs::p2>, Term<F, &LineInputs::q>,
                                Term<F, &LineInputs::m>};

struct Context {
  const char* name;
  Formula f;
  const TermFn* terms;
  int word;  // 0, 1: zero words; 2: magnitude word; -1: not in a word
  int lane;
  int lo, hi;  // the entries of its model set it may use
};
const Context kContexts[] = {
    {"A", CtxA, kTermsOf<CtxA>, 0, kLaneA, 0, kModelsASize - 1},
    {"BSmallL", CtxBSmallL, kTermsOf<CtxBSmallL>, 0, kLaneBSmallL, 0, kModelsBLargeFrom - 1},
    {"BLargeL", CtxBLargeL, kTermsOf<CtxBLargeL>, 0, kLaneBLargeL, kModelsBLargeFrom, kModelsBSize - 1},
    {"MixA", CtxMixA, kTermsOf<CtxMixA>, 0, kLaneMixA, 0, kMixASize - 1},
    {"MixBAfterNonZero", CtxMixBAfterNonZero, kTermsOf<CtxMixBAfterNonZero>, 1, kLaneMixBAfterNonZero,
     kMixBAfterNonZeroFrom, kMixBSize - 1},
    {"MixBAfterZero", CtxMixBAfterZero, kTermsOf<CtxMixBAfterZero>, 1, kLaneMixBAfterZero, 0,
     kMixBAfterNonZeroFrom - 1},
    {"Sign", CtxSign, kTermsOf<CtxSign>, 1, kLaneSign, 0, kSignSize - 1},
    {"Mag", CtxMag, kTermsOf<CtxMag>, 2, kLaneMag, 0, kMagSize - 1},
    {"H", CtxH, kTermsOf<CtxH>, 2, kLaneH, 0, kSetHSize - 1},
    {"I", CtxI, kTermsOf<CtxI>, 2, kLaneI, 0, kSetISize - 1},
    {"J", CtxJ, kTermsOf<CtxJ>, 2, kLaneJ, 0, kSetJSize - 1},
    {"K", CtxK, nullptr, -1, 0, 0, kSetKSize - 1},
};

// The history groups: what one entry sets in the inputs.
struct Entry {
  const char* name;
  void (*set)(LineInputs&, int value);
  const EntryTerms LineTables::*terms;
};
const Entry kEntries[] = {
    {"newer", [](LineInputs& x, int v) { x.v = v, x.a = std::abs(v); }, &LineTables::newer},
    {"older", [](LineInputs& x, int v) { x.vo = v, x.ao = std::abs(v); }, &LineTables::older},
    {"other", [](LineInputs& x, int v) { x.ax = std::abs(v); }, &LineTables::other},
    {"lower", [](LineInputs& x, int v) { x.vl = v, x.al = std::abs(v); }, &LineTables::lower},
    {"upper", [](LineInputs& x, int v) { x.vr = v, x.ar = std::abs(v); }, &LineTables::upper},
};

LineInputs RandomInputs(std::mt19937& rng) {
  auto pick = [&rng](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<uint32_t>(hi - lo + 1)); };
  LineInputs x;
  x.c = pick(0, 1);
  x.i = pick(0, kMaxLines - 1);
  for (const Entry& e : kEntries) e.set(x, pick(0, 3) == 0 ? pick(-127, 127) : pick(-9, 9));
  x.L = pick(0, 3) == 0 ? pick(0, 1 << 26) : pick(0, 12);
  x.R = pick(0, 3) == 0 ? pick(0, 800) : pick(0, 40);
  x.B = pick(0, 31);
  x.p1 = pick(0, 1) ? pick(1, 32767) : pick(1, 20);
  x.p2 = pick(0, 1) ? pick(1, 32767) : pick(1, 20);
  x.q = pick(0, 15);
  x.m = pick(0, 15);
  x.k = pick(1, 24);
  return x;
}

TEST(LineModel, TermsAddUpToEveryContext) {
  const LineTables& T = GetLineTables();
  std::mt19937 rng(5);
  for (int round = 0; round < 20000; ++round) {
    const LineInputs x = RandomInputs(rng);
    ZeroTerms zero = T.positionZero[x.c][x.i];
    uint64_t mag = T.positionMag[x.c][x.i];
    const int entryValues[] = {x.v, x.vo, x.ax, x.vl, x.vr};
    for (int g = 0; g < 5; ++g) {
      const EntryTerms& t = T.*(kEntries[g].terms);
      // The other channel's entry gives only its magnitude: its sign is free.
      const int v = g == 2 && rng() % 2 ? -entryValues[g] : entryValues[g];
      const uint8_t byte = static_cast<uint8_t>(static_cast<int8_t>(v));
      zero.w1 += t.zero[byte].w1;
      zero.w2 += t.zero[byte].w2;
      mag += t.mag[byte];
    }
    const uint64_t run = T.run[std::min(x.L, kRunTableL)][std::min(x.R, kRunTableR)];
    const int values[7] = {x.L, x.R, x.B, x.p1, x.p2, x.q, x.m};
    for (const Context& ctx : kContexts) {
      if (ctx.word < 0) continue;
      const uint64_t words[3] = {zero.w1 + run, zero.w2, mag};
      int got = static_cast<int>(Lane(words[ctx.word], ctx.lane));
      // The first zero word holds the terms of L and R; elsewhere they are
      // added like the others.
      for (int v = ctx.word == 0 ? 2 : 0; v < 7; ++v) got += ctx.terms[v](values[v]);
      ASSERT_EQ(got, ctx.f(x)) << ctx.name << " round " << round << " line " << x.i << " channel " << x.c;
    }
  }
}

// Every value of every varying input: the steps found at compile time,
// from chosen values of the probabilities, hold for each one.
TEST(LineModel, StepsOfEveryVaryingInputHoldForEveryValue) {
  std::mt19937 rng(9);
  for (const Context& ctx : kContexts) {
    if (ctx.terms == nullptr) continue;
    for (int v = 0; v < 7; ++v) {
      const VaryingInput& in = kVarying[v];
      LineInputs x = RandomInputs(rng);
      x.*in.field = 0;
      const int base = ctx.f(x);
      for (int value = 0; value <= in.top; ++value) {
        x.*in.field = value;
        ASSERT_EQ(ctx.terms[v](value), ctx.f(x) - base) << ctx.name << " " << in.name << " = " << value;
      }
    }
  }
}

// The smallest and largest value of a context: its value with every input
// at 0, plus for each input the least and the most it adds (the terms are
// separate, as the test above shows).
struct Span {
  int lo, hi;
};
Span SpanOf(Formula f) {
  const LineInputs zero{};
  const int base = f(zero);
  Span s{1 << 30, -(1 << 30)};
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < kMaxLines; ++i) {
      LineInputs x{};
      x.c = c;
      x.i = i;
      s.lo = std::min(s.lo, f(x));
      s.hi = std::max(s.hi, f(x));
    }
  auto widen = [&](auto set, int from, int to) {
    int lo = 0, hi = 0;
    for (int v = from; v <= to; ++v) {
      LineInputs x{};
      set(x, v);
      lo = std::min(lo, f(x) - base);
      hi = std::max(hi, f(x) - base);
    }
    s.lo += lo;
    s.hi += hi;
  };
  for (const Entry& e : kEntries) widen(e.set, -127, 127);
  for (const VaryingInput& in : kVarying) widen([&](LineInputs& x, int v) { x.*in.field = v; }, 0, in.top);
  widen([](LineInputs& x, int v) { x.k = v; }, 1, 24);
  return s;
}

TEST(LineModel, EveryContextLiesInItsSet) {
  for (const Context& ctx : kContexts) {
    const Span s = SpanOf(ctx.f);
    EXPECT_GE(s.lo, ctx.lo) << ctx.name;
    EXPECT_LE(s.hi, ctx.hi) << ctx.name;
  }
}

// The sets stored class-minor: each order takes every entry of its set to
// one entry of the set, none twice, so that contexts the formula tells
// apart never share a model.
TEST(LineModel, ClassMinorOrderIsOneToOne) {
  struct Order {
    const char* name;
    int radix, classes, size;
  };
  const Order orders[] = {
      {"BSmallL", 32, 2 * kLineClassCount[0], kModelsBLargeFrom},
      {"BLargeL", 84, kLineClassCount[1], kModelsBSize - kModelsBLargeFrom},
      {"Sign", 54, kLineClassCount[3], kSignSize},
  };
  for (const Order& o : orders) {
    ASSERT_EQ(o.radix * o.classes, o.size) << o.name;
    std::vector<int> from(static_cast<size_t>(o.size), -1);
    for (int ctx = 0; ctx < o.size; ++ctx) {
      const int at = ClassMinor(ctx, o.radix, o.classes);
      ASSERT_TRUE(at >= 0 && at < o.size) << o.name << " " << ctx << " goes to " << at;
      ASSERT_EQ(from[static_cast<size_t>(at)], -1)
          << o.name << " " << ctx << " and " << from[static_cast<size_t>(at)] << " share entry " << at;
      from[static_cast<size_t>(at)] = ctx;
    }
  }
}

// The sign and magnitude-1 sets adapt through their steps exactly as
// AdaptBitModel adapts them with their rate table and margin: every count a
// model may hold after its increment (and counts far past the limit), every
// 61st probability and the largest, both decisions.
TEST(LineTables, SteppedAdaptationEqualsBitModel) {
  const LineTables& T = GetLineTables();
  const CoderTables& coder = GetCoderTables();
  struct Set {
    const char* name;
    BitModelRule rule;
    const RateStep* steps;
  };
  const Set sets[] = {{"sign", kSign, T.signSteps}, {"magnitude 1", kMag, T.magSteps}};
  for (const Set& set : sets) {
    const uint32_t limit = TTableCountLimit(set.rule.table);
    ASSERT_EQ(coder.t[set.rule.table][0], limit) << set.name;
    int checked = 0;
    for (uint32_t count = 0; count <= 65535; count += count < limit + 8 ? 1 : 4093) {
      for (uint32_t p = 1; p <= 32767; p = p == 32767 ? 32768 : std::min(p + 61, 32767u)) {
        for (int bit = 0; bit < 2; ++bit) {
          BitModel want{static_cast<uint16_t>(p), static_cast<uint16_t>(count)};
          BitModel got = want;
          AdaptBitModel(want, coder.t[set.rule.table], bit, set.rule.K);
          detail::AdaptStepped(got, set.steps, limit, bit);
          ASSERT_TRUE(got.p == want.p && got.count == want.count)
              << set.name << " count " << count << " p " << p << " bit " << bit << ": " << got.p << "/" << got.count
              << " instead of " << want.p << "/" << want.count;
          ++checked;
        }
      }
    }
    EXPECT_GT(checked, 1000000) << set.name;
  }
}

}  // namespace
}  // namespace kest::test
