/*
 * Builds, once, the tables the fast line coders read, by evaluating the formulas of line_model.h.
 * For each channel and line it stores the packed contexts with every other input at 0, and for
 * each history slot what each byte value adds over that. It also stores what L and R add to the
 * first zero word, and the sign and magnitude-1 adaptation steps. GetLineTables constructs them on
 * its first call.
 */
#include "decoder/bitstream/line_tables.h"

#include <cstdlib>

namespace kest::line_model {
namespace {

// The words of the contexts at x, less what they are at base.
uint64_t Word(const Formula (&f)[4], const LineInputs& x, const LineInputs& base) {
  // Subtracting the base leaves only this input's own term; a negative difference wraps in Pack
  // and cancels once added to the position word.
  return Pack(f[0](x) - f[0](base), f[1](x) - f[1](base), f[2](x) - f[2](base), f[3](x) - f[3](base));
}

// What an entry adds: set(x, value, magnitude) puts it into the inputs.
template <class Set>
void FillEntry(EntryTerms& t, Set set) {
  const LineInputs zero{};
  for (int e = 0; e < 256; ++e) {
    // The byte reads as signed, so e = 255 gives value -1 and magnitude 1.
    const int value = static_cast<int8_t>(static_cast<uint8_t>(e));
    LineInputs x{};
    set(x, value, std::abs(value));
    t.zero[e] = ZeroTerms{Word(kZeroWord1, x, zero), Word(kZeroWord2, x, zero)};
    t.mag[e] = Word(kMagWord, x, zero);
  }
}

void FillSteps(RateStep* steps, const BitModelRule& rule) {
  const uint16_t* t = GetCoderTables().t[rule.table];
  for (int count = 0; count < RateSteps(rule); ++count) {
    const uint32_t r = t[count] & 0x7FFFu;
    // rk is the part of the rate that goes to bit 1: r = 1000 with K = 16384 gives rk = 500, so
    // add = {500, 500}.
    const uint32_t rk = (r * rule.K) >> 15;
    steps[count] = RateStep{static_cast<uint16_t>(32768u - r), {static_cast<uint16_t>(r - rk), static_cast<uint16_t>(rk)}};
  }
}

struct Store {
  LineTables t;
  Store() {
    const LineInputs zero{};
    // The whole contexts at the position.
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < kMaxLines; ++i) {
        LineInputs x{};
        x.c = c;
        x.i = i;
        auto whole = [&](const Formula (&f)[4]) {
          return Pack(f[0](x), f[1](x), f[2](x), f[3](x));
        };
        t.positionZero[c][i] = ZeroTerms{whole(kZeroWord1), whole(kZeroWord2)};
        t.positionMag[c][i] = whole(kMagWord);
      }
    FillEntry(t.newer, [](LineInputs& x, int v, int a) { x.a = a, x.v = v; });
    FillEntry(t.older, [](LineInputs& x, int v, int a) { x.ao = a, x.vo = v; });
    FillEntry(t.other, [](LineInputs& x, int, int a) { x.ax = a; });
    FillEntry(t.lower, [](LineInputs& x, int v, int a) { x.al = a, x.vl = v; });
    FillEntry(t.upper, [](LineInputs& x, int v, int a) { x.ar = a, x.vr = v; });
    for (int L = 0; L <= kRunTableL; ++L)
      for (int R = 0; R <= kRunTableR; ++R) {
        LineInputs x{};
        x.L = L;
        x.R = R;
        // Holds only the L and R terms of the first zero word; the other inputs stay 0.
        t.run[L][R] = Word(kZeroWord1, x, zero);
      }
    FillSteps(t.signSteps, kSign);
    FillSteps(t.magSteps, kMag);
  }
};

}  // namespace

const LineTables& GetLineTables() {
  static const Store store;
  return store.t;
}

}  // namespace kest::line_model
