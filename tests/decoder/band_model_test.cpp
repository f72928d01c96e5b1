// The band-value model's contexts (band_model.h) against its set sizes:
// whatever the histories, the run state and the probabilities hold, every
// context of every band and channel lies inside its set. The histories come
// from the data, so a context past its set would be a read or write outside
// the storage on damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "decoder/bitstream/ari_storage.h"
#include "decoder/bitstream/band_model.h"
#include "decoder/bitstream/frame_syntax.h"

namespace kest::test {
namespace {

using namespace band_model;

using Formula = int (*)(const BandInputs&);
struct Context {
  const char* name;
  Formula f;
  int size;
};
const Context kContexts[] = {
    {"A", CtxA, kModelsASize}, {"B", CtxB, kModelsBSize}, {"Mix", CtxMix, kMixSize},
    {"Sign", CtxSign, kSignSize}, {"Mag", CtxMag, kMagSize}, {"Q", CtxQ, kSetQSize},
    {"R", CtxR, kSetRSize}, {"S", CtxS, kSetSSize}, {"T", CtxT, kSetTSize},
};

// The inputs besides the position (channel and band), each with every value
// it can take (the last value: every small one and the largest).
struct Input {
  const char* name;
  void (*set)(BandInputs&, int);
  std::vector<int> values;
};
std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int x = from; x <= to; ++x) v.push_back(x);
  return v;
}
std::vector<Input> Inputs() {
  std::vector<int> last = Range(-300, 300);
  last.push_back(kMaxValueMagnitude);
  last.push_back(-kMaxValueMagnitude);
  return {
      {"newest entry", [](BandInputs& x, int v) { x.v = v, x.a = std::abs(v); }, Range(-127, 127)},
      {"other channel's entry", [](BandInputs& x, int v) { x.vx = v, x.ax = std::abs(v); }, Range(-127, 127)},
      {"entry below", [](BandInputs& x, int v) { x.vl = v; }, Range(-127, 127)},
      {"last value", [](BandInputs& x, int v) { x.last = v, x.L = std::abs(v); }, last},
      {"run", [](BandInputs& x, int v) { x.R = v; }, Range(0, kBands + 1)},
      {"p2", [](BandInputs& x, int v) { x.p2 = v; }, Range(1, 32767)},
      {"q", [](BandInputs& x, int v) { x.q = v; }, Range(0, 15)},
      {"escape step", [](BandInputs& x, int v) { x.k = v; }, Range(1, kMaxEscapeBits)},
  };
}

BandInputs At(int c, int b) {
  BandInputs x;
  x.c = c;
  x.b = b;
  x.kind = kHistBands;
  return x;
}

// Every term of a context reads one input besides the position, so at a
// position a context is its value with the other inputs at rest plus what
// each input adds. Random inputs show it; the spans below rest on it.
TEST(BandModel, ContextsAreSumsOfTermsOfOneInput) {
  const std::vector<Input> inputs = Inputs();
  std::mt19937 rng(3);
  for (int round = 0; round < 20000; ++round) {
    const BandInputs rest = At(static_cast<int>(rng() % 2), static_cast<int>(rng() % kBands));
    BandInputs x = rest;
    std::vector<int> pick;
    for (const Input& in : inputs) {
      pick.push_back(in.values[rng() % in.values.size()]);
      in.set(x, pick.back());
    }
    for (const Context& ctx : kContexts) {
      int sum = ctx.f(rest);
      for (size_t i = 0; i < inputs.size(); ++i) {
        BandInputs one = rest;
        inputs[i].set(one, pick[i]);
        sum += ctx.f(one) - ctx.f(rest);
      }
      ASSERT_EQ(ctx.f(x), sum) << ctx.name << " channel " << rest.c << " band " << rest.b << " round " << round;
    }
  }
}

TEST(BandModel, EveryContextLiesInItsSet) {
  const std::vector<Input> inputs = Inputs();
  for (const Context& ctx : kContexts) {
    int lowest = 1 << 30, highest = -(1 << 30);
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < kBands; ++b) {
        const BandInputs rest = At(c, b);
        const int base = ctx.f(rest);
        int lo = base, hi = base;
        for (const Input& in : inputs) {
          int least = 0, most = 0;
          for (int v : in.values) {
            BandInputs x = rest;
            in.set(x, v);
            least = std::min(least, ctx.f(x) - base);
            most = std::max(most, ctx.f(x) - base);
          }
          lo += least;
          hi += most;
        }
        lowest = std::min(lowest, lo);
        highest = std::max(highest, hi);
      }
    EXPECT_GE(lowest, 0) << ctx.name;
    EXPECT_LT(highest, ctx.size) << ctx.name;
  }
}

}  // namespace
}  // namespace kest::test
