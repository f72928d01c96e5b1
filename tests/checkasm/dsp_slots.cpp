// The checks of the signal-processing library's forms (dsp_forms.h): float
// routines whose fast forms form every value by the same operations as the
// plain ones, so every bit must agree. Inputs: values of many scales and
// both signs, zeros of both signs, subnormal values, large values, silence,
// and every transform order; the banks' and the detector's whole state
// after every step.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "checkasm/checkasm.h"
#include "dsp/dsp_forms.h"
#include "dsp/fft.h"
#include "dsp/kbf32.h"
#include "dsp/mdct_steps.h"
#include "dsp/psy_short.h"
#include "dsp/qmf.h"

namespace kest::checkasm {
namespace {

// Mostly values of many scales; now and then a zero of either sign, a
// subnormal value or a large one.
float Value(TestRng& rng) {
  switch (rng.Below(48)) {
    case 0: return 0.0f;
    case 1: return -0.0f;
    case 2: return MixedScaleValue<float>(rng) * 1e-38f;  // subnormal, mostly
    case 3: return MixedScaleValue<float>(rng) * 1e15f;
    default: return MixedScaleValue<float>(rng);
  }
}

std::vector<float> Floats(TestRng& rng, size_t n, bool silent = false) {
  std::vector<float> v(n, 0.0f);
  if (!silent)
    for (float& x : v) x = Value(rng);
  return v;
}

std::vector<complex_t> Complexes(TestRng& rng, size_t n, bool silent = false) {
  std::vector<complex_t> v(n);
  if (!silent)
    for (complex_t& x : v) x = complex_t(Value(rng), Value(rng));
  return v;
}

const complex_t kFillC(7.0f, -7.0f);

// The butterfly stages of the table FFT, every order in both directions.
void CheckFftButterflies(Check& c, const DspForms& plain, const DspForms& fast) {
  for (int round = 0; round < 3 && c.Ok(); ++round)
    for (int dir : {0, 1})
      for (int n = 1; n <= kFftMaxOrder && c.Ok(); ++n) {
        c.Case(Describe("n %d, dir %d, round %d", n, dir, round));
        const float* table = FftTableBlock(dir != 0 ? fft_forw_table() : fft_backw_table(), n < 2 ? 2 : n);
        const auto in = Complexes(c.rng, size_t{1} << n, round == 2 && n % 4 == 0);
        Guarded<complex_t> want(in, kFillC), got(in, kFillC);
        plain.fftButterflies(want.data(), n, dir, table);
        fast.fftButterflies(got.data(), n, dir, table);
        c.Same("x", want, got);
        if (n == 9 && dir == 1 && round == 0)
          c.Bench(plain.fftButterflies, fast.fftButterflies,
                  [&](decltype(DspForms::fftButterflies) fn) { fn(got.data(), 9, 1, table); });
      }
}

// Whole transforms, both directions and an unusual one, every order up to
// one beyond the largest table.
void CheckSimpFurie(Check& c, const DspForms& plain, const DspForms& fast) {
  for (int dir : {0, 1, -3})
    for (int n = 1; n <= kFftMaxOrder + 1 && c.Ok(); ++n) {
      c.Case(Describe("n %d, dir %d", n, dir));
      const auto in = Complexes(c.rng, size_t{1} << n, n == 5);
      Guarded<complex_t> want(in, kFillC), got(in, kFillC);
      plain.simpFurie(want.data(), n, dir);
      fast.simpFurie(got.data(), n, dir);
      c.Same("x", want, got);
      if (n == 9 && dir == 1)
        c.Bench(plain.simpFurie, fast.simpFurie, [&](decltype(DspForms::simpFurie) fn) { fn(got.data(), 9, 1); });
    }
}

// A run of analysis steps from a random history: the outputs and the
// history of every step, on random samples and then on silence.
void CheckKbfAnalysis(Check& c, const DspForms& plain, const DspForms& fast) {
  for (int run = 0; run < 4 && c.Ok(); ++run) {
    const auto history = Floats(c.rng, 320, run == 3);
    Guarded<float> histWant(history, 7.0f), histGot(history, 7.0f);
    for (int step = 0; step < 40 && c.Ok(); ++step) {
      c.Case(Describe("run %d, step %d", run, step));
      const auto in = Floats(c.rng, 32, step >= 30);
      Guarded<complex_t> want(32, kFillC), got(32, kFillC);
      plain.kbfAnalysis(histWant.data(), want.data(), in.data());
      fast.kbfAnalysis(histGot.data(), got.data(), in.data());
      c.Same("out", want, got);
      c.Same("history", histWant, histGot);
    }
  }
  // Timed last: the steps change the history they are timed on.
  auto history = Floats(c.rng, 320);
  const auto in = Floats(c.rng, 32);
  std::vector<complex_t> out(32);
  c.Bench(plain.kbfAnalysis, fast.kbfAnalysis,
          [&](decltype(DspForms::kbfAnalysis) fn) { fn(history.data(), out.data(), in.data()); });
}

// Two banks with the same random histories and row tables that have been
// turned: everything a step leaves in a bank (both histories, the row
// tables as row numbers, the fields work, out and in).
struct QmfPair {
  std::unique_ptr<DspFloatDctQMF> want = std::make_unique<DspFloatDctQMF>();
  std::unique_ptr<DspFloatDctQMF> got = std::make_unique<DspFloatDctQMF>();
  explicit QmfPair(TestRng& rng) {
    for (auto& row : want->hist32)
      for (float& v : row) v = Value(rng);
    for (auto& row : want->hist64)
      for (float& v : row) v = Value(rng);
    for (int turn = 0; turn < 3; ++turn) {
      DspFloatDctQMF::RotateBuf(want->ptr32);
      DspFloatDctQMF::RotateBuf(want->ptr64);
    }
    std::memcpy(got->hist32, want->hist32, sizeof want->hist32);
    std::memcpy(got->hist64, want->hist64, sizeof want->hist64);
    for (int r = 0; r < 10; ++r) {
      got->ptr32[r] = got->hist32[RowOf(want->ptr32[r], want->hist32)];
      got->ptr64[r] = got->hist64[RowOf(want->ptr64[r], want->hist64)];
    }
  }
  // The row of `rows` that p points at (-1: none).
  template <size_t N>
  static int RowOf(const float* p, const float (&rows)[10][N]) {
    for (int k = 0; k < 10; ++k)
      if (p == rows[k]) return k;
    return -1;
  }
  static std::vector<float> State(const DspFloatDctQMF& q) {
    std::vector<float> s(&q.hist32[0][0], &q.hist32[0][0] + 320);
    s.insert(s.end(), &q.hist64[0][0], &q.hist64[0][0] + 640);
    s.insert(s.end(), q.work, q.work + 64);
    s.insert(s.end(), q.out, q.out + 32);
    s.insert(s.end(), q.in, q.in + 32);
    for (int r = 0; r < 10; ++r) {
      s.push_back(static_cast<float>(RowOf(q.ptr32[r], q.hist32)));
      s.push_back(static_cast<float>(RowOf(q.ptr64[r], q.hist64)));
    }
    return s;
  }
};

template <bool kAnalysis>
void CheckQmfStep(Check& c, const DspForms& plain, const DspForms& fast) {
  for (int run = 0; run < 3 && c.Ok(); ++run) {
    QmfPair q(c.rng);
    for (int step = 0; step < 40 && c.Ok(); ++step) {
      c.Case(Describe("run %d, step %d", run, step));
      const auto in = Floats(c.rng, 32, step >= 30);
      Guarded<float> want(32, 7.0f), got(32, 7.0f);
      if constexpr (kAnalysis) {
        plain.qmfAnalysis(*q.want, want.data(), in.data());
        fast.qmfAnalysis(*q.got, got.data(), in.data());
      } else {
        plain.qmfSynthesis(*q.want, in.data(), want.data());
        fast.qmfSynthesis(*q.got, in.data(), got.data());
      }
      c.Same("out", want, got);
      c.Same("bank", QmfPair::State(*q.want), QmfPair::State(*q.got));
    }
  }
  // Timed last: the steps change the bank they are timed on.
  QmfPair q(c.rng);
  const auto in = Floats(c.rng, 32);
  std::vector<float> out(32);
  if constexpr (kAnalysis)
    c.Bench(plain.qmfAnalysis, fast.qmfAnalysis,
            [&](decltype(DspForms::qmfAnalysis) fn) { fn(*q.got, out.data(), in.data()); });
  else
    c.Bench(plain.qmfSynthesis, fast.qmfSynthesis,
            [&](decltype(DspForms::qmfSynthesis) fn) { fn(*q.got, in.data(), out.data()); });
}

// More steps than the history holds (so the block move runs), on quiet
// input with bursts in either channel, a few overflowing energies among
// them: the result of every step, the result words and the row, and the
// whole state now and then and at the end.
void CheckPsyShortStereo(Check& c, const DspForms& plain, const DspForms& fast) {
  auto want = std::make_unique<psy_short>();
  auto got = std::make_unique<psy_short>();
  float levelA[32], levelB[32];
  std::fill(levelA, levelA + 32, 1.0f);
  std::fill(levelB, levelB + 32, 1.0f);
  int flagged = 0;
  complex_t a[32], b[32];
  for (int step = 0; step < 6000 && c.Ok(); ++step) {
    c.Case(Describe("step %d", step));
    // Each band holds a level between 1 and 300 for five steps, then takes
    // a new one: the windows see every ratio to their background, near
    // every threshold. Now and then values of every scale.
    if (step % 5 == 0) {
      const auto level = [&c] { return std::exp(static_cast<float>(c.rng.Below(10000)) / 10000.0f * 5.7f); };
      for (int k = 0; k < 32; ++k) {
        levelA[k] = level();
        levelB[k] = level();
      }
    }
    const bool mixed = step % 61 == 5;
    for (int k = 0; k < 32; ++k) {
      a[k] = mixed ? complex_t(Value(c.rng), 0.0f) : complex_t(std::sqrt(levelA[k]), 0.0f);
      b[k] = mixed ? complex_t(0.0f, Value(c.rng)) : complex_t(0.0f, std::sqrt(levelB[k]));
    }
    if (step % 101 == 7) a[9] = complex_t(3e30f, 0.0f);
    const int32_t resultWant = plain.psyShortStereo(*want, a, b);
    const int32_t resultGot = fast.psyShortStereo(*got, a, b);
    c.SameValue("result", resultWant, resultGot);
    c.SameValue("resultA", want->resultA, got->resultA);
    c.SameValue("resultB", want->resultB, got->resultB);
    c.SameValue("size", want->size, got->size);
    if (step % 500 == 499)
      c.Same("state", reinterpret_cast<const unsigned char*>(want.get()),
             reinterpret_cast<const unsigned char*>(got.get()), sizeof(psy_short));
    flagged += want->resultA + want->resultB + resultWant;
  }
  // The bursts were seen: the comparisons reached the flagged paths.
  if (c.Ok() && flagged == 0) c.SameValue("steps flagged (none: the inputs miss the detector)", 1, 0);
  c.Bench(plain.psyShortStereo, fast.psyShortStereo,
          [&](decltype(DspForms::psyShortStereo) fn) { fn(*got, a, b); });
}

// The folds, unfolds and the overlap-add of complex_mdct: random tables and
// values (silence in one round), every float of every buffer written or
// updated.
struct MdctInputs {
  std::vector<float> C, S, samples, W;
  std::vector<complex_t> values;
  MdctInputs(TestRng& rng, bool silent)
      : C(Floats(rng, 2048)), S(Floats(rng, 2048)), samples(Floats(rng, 2048, silent)), W(Floats(rng, 2048)),
        values(Complexes(rng, 512, silent)) {}
};

using FoldFn = void (*)(const float*, const float*, const float*, complex_t*);
using UnfoldFn = void (*)(const complex_t*, const float*, const float*, float*);

template <FoldFn DspForms::*kSlot>
void CheckFold(Check& c, const DspForms& plain, const DspForms& fast) {
  for (int round = 0; round < 8 && c.Ok(); ++round) {
    c.Case(Describe("round %d", round));
    const MdctInputs in(c.rng, round == 1);
    Guarded<complex_t> want(512, kFillC), got(512, kFillC);
    (plain.*kSlot)(in.samples.data(), in.C.data(), in.S.data(), want.data());
    (fast.*kSlot)(in.samples.data(), in.C.data(), in.S.data(), got.data());
    c.Same("out", want, got);
    if (round == 7)
      c.Bench(plain.*kSlot, fast.*kSlot, [&](FoldFn fn) { fn(in.samples.data(), in.C.data(), in.S.data(), got.data()); });
  }
}

template <UnfoldFn DspForms::*kSlot>
void CheckUnfold(Check& c, const DspForms& plain, const DspForms& fast) {
  for (int round = 0; round < 8 && c.Ok(); ++round) {
    c.Case(Describe("round %d", round));
    const MdctInputs in(c.rng, round == 1);
    Guarded<float> want(1024, 9.0f), got(1024, 9.0f);
    (plain.*kSlot)(in.values.data(), in.C.data(), in.S.data(), want.data());
    (fast.*kSlot)(in.values.data(), in.C.data(), in.S.data(), got.data());
    c.Same("out", want, got);
    if (round == 7)
      c.Bench(plain.*kSlot, fast.*kSlot, [&](UnfoldFn fn) { fn(in.values.data(), in.C.data(), in.S.data(), got.data()); });
  }
}

void CheckImdctOverlap(Check& c, const DspForms& plain, const DspForms& fast) {
  for (int round = 0; round < 8 && c.Ok(); ++round) {
    c.Case(Describe("round %d", round));
    const MdctInputs in(c.rng, round == 1);
    const auto rings = Floats(c.rng, 3 * 1024);
    Guarded<float> want(rings, 9.0f), got(rings, 9.0f);
    plain.imdctOverlap(in.samples.data(), in.W.data(), want.data(), want.data() + 1024, want.data() + 2048);
    fast.imdctOverlap(in.samples.data(), in.W.data(), got.data(), got.data() + 1024, got.data() + 2048);
    c.Same("rings", want, got);
    if (round == 7)
      c.Bench(plain.imdctOverlap, fast.imdctOverlap, [&](decltype(DspForms::imdctOverlap) fn) {
        fn(in.samples.data(), in.W.data(), got.data(), got.data() + 1024, got.data() + 2048);
      });
  }
}

}  // namespace

int RunDspChecks(const Options& o) {
  using T = DspForms;
  const std::vector<Slot<T>> slots = {
      KEST_SLOT(T, fftButterflies, CheckFftButterflies),
      KEST_SLOT(T, simpFurie, CheckSimpFurie),
      KEST_SLOT(T, kbfAnalysis, CheckKbfAnalysis),
      KEST_SLOT(T, qmfAnalysis, CheckQmfStep<true>),
      KEST_SLOT(T, qmfSynthesis, CheckQmfStep<false>),
      KEST_SLOT(T, psyShortStereo, CheckPsyShortStereo),
      KEST_SLOT(T, mdctFold, CheckFold<&T::mdctFold>),
      KEST_SLOT(T, mdctUnfold, CheckUnfold<&T::mdctUnfold>),
      KEST_SLOT(T, imdctFold, CheckFold<&T::imdctFold>),
      KEST_SLOT(T, imdctUnfold, CheckUnfold<&T::imdctUnfold>),
      KEST_SLOT(T, imdctOverlap, CheckImdctOverlap),
  };
  return RunTable("dsp", FillDspForms, slots, o);
}

}  // namespace kest::checkasm
