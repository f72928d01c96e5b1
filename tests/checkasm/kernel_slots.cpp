// The checks of the encoder kernel's forms (kernel_forms.h): the line
// quantiser on random lines and steps, with the edge cases the plain rule
// defines (zero steps: infinite or undefined quotients; values beyond the
// coder's range; zeros of both signs; halves and values just below them) and
// every length around the register widths.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "checkasm/checkasm.h"
#include "kernel/kernel_forms.h"
#include "kernel/kernel_state.h"

namespace kest::checkasm {
namespace {

using kernel::KernelForms;
using kernel::LineSteps;

struct Lines {
  std::vector<float> s[2];
  std::vector<int32_t> mant[2], exp[2];
};

Lines RandomLines(TestRng& rng, int n) {
  Lines l;
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < n; ++i) {
      const uint32_t r = rng.Below(40);
      float v = MixedScaleValue<float>(rng) * 1000.0f;
      if (r == 0) v = std::numeric_limits<float>::infinity();
      if (r == 1) v = std::numeric_limits<float>::quiet_NaN();
      if (r == 2) v = 3e30f;  // far beyond the coder's range
      l.s[c].push_back(v);
      l.mant[c].push_back(r == 3 ? 0 : static_cast<int32_t>(rng.Next() >> 1));  // 0: a zero step
      l.exp[c].push_back(r == 4 ? -40 : r == 5 ? 3 : rng.Range(-32, 0));     // and shifts out of range
    }
  }
  return l;
}

// Halves and near-halves: with a step of 2^32 (mant 1, exp 0) the quotient
// of one channel is the line itself, of two s/4 each.
void NearHalves(Lines& l, int n, bool stereo) {
  static const float kNearHalves[] = {0.5f,        -0.5f,        2.5f,       -2.5f,      0.49999997f,
                                      -0.49999997f, 1.4999999f, 8388609.0f, -8388609.0f, 33554435.0f};
  for (int i = 0; i < n; ++i) {
    l.s[0][i] = kNearHalves[i % 10] * (stereo ? 4.0f : 1.0f);
    l.s[1][i] = (i % 2) ? 0.0f : -0.0f;
    l.mant[0][i] = l.mant[1][i] = 1;
    l.exp[0][i] = l.exp[1][i] = 0;
  }
}

void CheckQuantiseLines(Check& c, const KernelForms& plain, const KernelForms& fast) {
  std::vector<int> lengths;
  for (int n = 0; n <= 20; ++n) lengths.push_back(n);
  for (int n : {255, 256, 257, 701, 702, 703, 704}) lengths.push_back(n);
  for (int n : lengths)
    for (int trial = 0; trial < 8 && c.Ok(); ++trial)
      for (bool stereo : {false, true}) {
        c.Case("n " + std::to_string(n) + ", trial " + std::to_string(trial) + (stereo ? ", stereo" : ", mono"));
        Lines l = RandomLines(c.rng, n);
        if (trial == 0) NearHalves(l, n, stereo);
        const LineSteps st0{l.mant[0].data(), l.exp[0].data()}, st1{l.mant[1].data(), l.exp[1].data()};
        const float* s1 = stereo ? l.s[1].data() : nullptr;
        Guarded<int32_t> want0(n, 7), want1(n, 7), got0(n, 7), got1(n, 7);
        plain.quantiseLines(l.s[0].data(), s1, st0, st1, n, want0.data(), want1.data());
        fast.quantiseLines(l.s[0].data(), s1, st0, st1, n, got0.data(), got1.data());
        c.Same("q0", want0, got0);
        c.Same("q1", want1, got1);
        if (n == 704 && trial == 1 && stereo)
          c.Bench(plain.quantiseLines, fast.quantiseLines, [&](decltype(KernelForms::quantiseLines) fn) {
            fn(l.s[0].data(), s1, st0, st1, n, got0.data(), got1.data());
          });
      }
}

}  // namespace

int RunKernelChecks(const Options& o) {
  using T = KernelForms;
  const std::vector<Slot<T>> slots = {
      KEST_SLOT(T, quantiseLines, CheckQuantiseLines),
  };
  return RunTable("kernel", kernel::FillKernelForms, slots, o);
}

}  // namespace kest::checkasm
