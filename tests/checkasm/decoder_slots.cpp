// The checks of the decoder's signal-path forms (decoder_forms.h): fixed-point
// routines in wrapping arithmetic, so every 32-bit input is fair: random
// words of every width with the extremes (INT32_MIN, INT32_MAX, 0, -1, the
// 16-bit limits) sprinkled in, whole buffers of one extreme, and every
// length at and around the register widths where a routine takes a length.
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "checkasm/checkasm.h"
#include "decoder/signal/decoder_forms.h"
#include "decoder/signal/dequant.h"
#include "decoder/signal/hit_gain.h"
#include "decoder/signal/limiter.h"

namespace kest::checkasm {
namespace {

// Full-width words (tables of constants, windows), the extremes in rounds
// 0..3 as above.
std::vector<int32_t> FullWords(TestRng& rng, size_t n, int round) { return Words(rng, n, round < 4 ? round : 31); }

// One radix-2 stage: every span h, every owed shift k; z in place and the
// peak it returns.
void CheckFftStage(Check& c, const DecoderForms& plain, const DecoderForms& fast) {
  for (int round = 0; round < 450 && c.Ok(); ++round) {
    const int h = 256 >> (round % 9), k = round % 31;
    c.Case(Describe("round %d, h %d, k %d", round, h, k));
    const auto z = Words(c.rng, 1024, round);
    const auto twiddles = FullWords(c.rng, 512, round);
    Guarded<int32_t> want(z, 0x5A5A5A5A), got(z, 0x5A5A5A5A);
    const int32_t peakWant = plain.fftStage(want.data(), h, k, twiddles.data());
    const int32_t peakGot = fast.fftStage(got.data(), h, k, twiddles.data());
    c.SameValue("peak", peakWant, peakGot);
    c.Same("z", want, got);
    if (round == 449)
      c.Bench(plain.fftStage, fast.fftStage, [&](FftStageFn fn) { fn(got.data(), 4, 3, twiddles.data()); });
  }
}

// Ten history rows as the bank's turned row table holds them (any order,
// one row twice).
struct QmfRows {
  std::vector<std::vector<int32_t>> store;
  int32_t* rows[10];
  std::vector<int32_t> P;
  QmfRows(TestRng& rng, int round) : store(10) {
    for (auto& row : store) row = Words(rng, 64, round);
    for (int r = 0; r < 10; ++r) rows[r] = store[(r * 7 + round) % 10].data();
    rows[0] = rows[9];
    P = FullWords(rng, 320, round);
  }
};

void CheckQmfAnalysisSums(Check& c, const DecoderForms& plain, const DecoderForms& fast) {
  for (int round = 0; round < 300 && c.Ok(); ++round) {
    c.Case(Describe("round %d", round));
    QmfRows q(c.rng, round);
    Guarded<int32_t> want(64, 0x5A5A), got(64, 0x5A5A);
    plain.qmfAnalysisSums(q.rows, q.P.data(), want.data());
    fast.qmfAnalysisSums(q.rows, q.P.data(), got.data());
    c.Same("work", want, got);
    if (round == 299)
      c.Bench(plain.qmfAnalysisSums, fast.qmfAnalysisSums, [&](QmfAnalysisSumsFn fn) { fn(q.rows, q.P.data(), got.data()); });
  }
}

void CheckQmfSynthesisSums(Check& c, const DecoderForms& plain, const DecoderForms& fast) {
  for (int round = 0; round < 300 && c.Ok(); ++round) {
    c.Case(Describe("round %d", round));
    QmfRows q(c.rng, round);
    Guarded<int32_t> want(32, 0x5A5A), got(32, 0x5A5A);
    plain.qmfSynthesisSums(q.rows, q.P.data(), want.data());
    fast.qmfSynthesisSums(q.rows, q.P.data(), got.data());
    c.Same("out", want, got);
    if (round == 299)
      c.Bench(plain.qmfSynthesisSums, fast.qmfSynthesisSums, [&](QmfSynthesisSumsFn fn) { fn(q.rows, q.P.data(), got.data()); });
  }
}

void CheckPreTwiddle(Check& c, const DecoderForms& plain, const DecoderForms& fast) {
  for (int round = 0; round < 200 && c.Ok(); ++round) {
    c.Case(Describe("round %d", round));
    const auto x = Words(c.rng, 1024, round), cosT = FullWords(c.rng, 512, round),
               sinT = FullWords(c.rng, 512, round);
    Guarded<int32_t> want(1024, 0x5A5A), got(1024, 0x5A5A);
    plain.preTwiddle(x.data(), cosT.data(), sinT.data(), want.data());
    fast.preTwiddle(x.data(), cosT.data(), sinT.data(), got.data());
    c.Same("z", want, got);
    if (round == 199)
      c.Bench(plain.preTwiddle, fast.preTwiddle, [&](PreTwiddleFn fn) { fn(x.data(), cosT.data(), sinT.data(), got.data()); });
  }
}

// Any order of the FFT's outputs (the transform's own is the bit reversal)
// and denormalising shifts on both sides of every edge.
void CheckPostTwiddle(Check& c, const DecoderForms& plain, const DecoderForms& fast) {
  static constexpr int kShifts[] = {-40, -32, -31, -17, -1, 0, 1, 5, 13, 31, 32, 40};
  for (int round = 0; round < 240 && c.Ok(); ++round) {
    const int k = round % 31;
    const int shift = round % 3 ? kShifts[round % 12] : static_cast<int>(c.rng.Below(71)) - 35;
    c.Case(Describe("round %d, k %d, shift %d", round, k, shift));
    const auto z = Words(c.rng, 1024, round), cosT = FullWords(c.rng, 512, round), sinT = FullWords(c.rng, 512, round);
    std::vector<int32_t> order(512);
    for (auto& o : order) o = static_cast<int32_t>(c.rng.Below(512));
    Guarded<int32_t> want(1024, 0x5A5A), got(1024, 0x5A5A);
    plain.postTwiddle(z.data(), k, order.data(), cosT.data(), sinT.data(), shift, want.data());
    fast.postTwiddle(z.data(), k, order.data(), cosT.data(), sinT.data(), shift, got.data());
    c.Same("x", want, got);
    if (round == 239)
      c.Bench(plain.postTwiddle, fast.postTwiddle, [&](PostTwiddleFn fn) {
        fn(z.data(), 3, order.data(), cosT.data(), sinT.data(), 5, got.data());
      });
  }
}

void CheckOverlapAdd(Check& c, const DecoderForms& plain, const DecoderForms& fast) {
  for (int round = 0; round < 200 && c.Ok(); ++round) {
    c.Case(Describe("round %d", round));
    const auto cur = Words(c.rng, 1024, round), prev = Words(c.rng, 1024, round);
    int32_t window[4][512];
    for (auto& row : window)
      for (auto& v : row) v = round < 4 ? FullWords(c.rng, 1, round)[0] : Word(c.rng, 32);
    Guarded<int32_t> want(1024, 0x5A5A), got(1024, 0x5A5A);
    plain.overlapAdd(cur.data(), prev.data(), window, want.data());
    fast.overlapAdd(cur.data(), prev.data(), window, got.data());
    c.Same("out", want, got);
    if (round == 199)
      c.Bench(plain.overlapAdd, fast.overlapAdd, [&](OverlapAddFn fn) { fn(cur.data(), prev.data(), window, got.data()); });
  }
}

// The QMF bank's DCT-IV pair over samples of every width, up to the full
// 32-bit range where the sums of the terms leave 48 bits.
template <QmfDctFn DecoderForms::*kSlot>
void CheckQmfDct(Check& c, const DecoderForms& plain, const DecoderForms& fast) {
  for (int round = 0; round < 400 && c.Ok(); ++round) {
    c.Case(Describe("round %d", round));
    const auto x = Words(c.rng, 32, round);
    Guarded<int32_t> want(32, 0x5A5A), got(32, 0x5A5A);
    (plain.*kSlot)(x.data(), want.data());
    (fast.*kSlot)(x.data(), got.data());
    c.Same("out", want, got);
    if (round == 399) c.Bench(plain.*kSlot, fast.*kSlot, [&](QmfDctFn fn) { fn(x.data(), got.data()); });
  }
}

// A dequantised stereo frame: random lines (every width), steps, noise
// gains of the five values the gain rule gives, postHit both ways, any
// generator word; the lines and the generator word they leave.
void CheckDequantStereo(Check& c, const DecoderForms& plain, const DecoderForms& fast) {
  static constexpr int32_t kGains[] = {0, 1, 2, 4, 8};
  for (int round = 0; round < 200 && c.Ok(); ++round) {
    const int postHit = round % 2;
    const uint32_t seed0 = round == 5 ? 0 : round == 7 ? 0xFFFFFFFFu : c.rng.Next();
    c.Case(Describe("round %d, postHit %d, seed 0x%08x", round, postHit, seed0));
    const auto lines = Words(c.rng, 2048, round);
    std::vector<int32_t> mant(2048), expo(2048), gain(1024);
    for (int i = 0; i < 2048; ++i) {
      mant[i] = round == 9 ? INT32_MAX : static_cast<int32_t>(c.rng.Next() >> (1 + c.rng.Below(31)));
      expo[i] = round == 9 ? 0 : round == 11 ? -32 : -static_cast<int32_t>(c.rng.Below(33));
    }
    for (auto& g : gain) g = kGains[c.rng.Below(5)];
    Guarded<int32_t> want(lines, 0x5A5A), got(lines, 0x5A5A);
    uint32_t seedWant = seed0, seedGot = seed0;
    const auto* m = reinterpret_cast<const int32_t(*)[1024]>(mant.data());
    const auto* e = reinterpret_cast<const int32_t(*)[1024]>(expo.data());
    plain.dequantStereo(reinterpret_cast<int32_t(*)[1024]>(want.data()), m, e, gain.data(), postHit, &seedWant);
    fast.dequantStereo(reinterpret_cast<int32_t(*)[1024]>(got.data()), m, e, gain.data(), postHit, &seedGot);
    c.Same("lines", want, got);
    c.SameValue("generator word", seedWant, seedGot);
    if (round == 199)
      c.Bench(plain.dequantStereo, fast.dequantStereo, [&](DequantStereoFn fn) {
        fn(reinterpret_cast<int32_t(*)[1024]>(got.data()), m, e, gain.data(), 1, &seedGot);
      });
  }
}

// The high-band mix with the weights of every side word and weights beyond
// them, any envelope and generator word.
void CheckHighBandMix(Check& c, const DecoderForms& plain, const DecoderForms& fast) {
  for (int round = 0; round < 240 && c.Ok(); ++round) {
    int32_t A = 0, B = 0;
    HighBandWeights(round % 32, &A, &B);
    if (round % 7 == 0) {  // weights beyond the side words' own
      A = Word(c.rng, 32);
      B = Word(c.rng, 32);
    }
    const uint32_t seed0 = c.rng.Next();
    c.Case(Describe("round %d, A %d, B %d", round, A, B));
    const auto lines = Words(c.rng, 1024, round), env = Words(c.rng, 480, round);
    Guarded<int32_t> want(lines, 0x5A5A), got(lines, 0x5A5A);
    uint32_t seedWant = seed0, seedGot = seed0;
    plain.highBandMix(want.data(), env.data(), A, B, &seedWant);
    fast.highBandMix(got.data(), env.data(), A, B, &seedGot);
    c.Same("lines", want, got);
    c.SameValue("generator word", seedWant, seedGot);
    if (round == 239)
      c.Bench(plain.highBandMix, fast.highBandMix, [&](HighBandMixFn fn) { fn(got.data(), env.data(), A, B, &seedGot); });
  }
}

// Lines with every density of non-zero values (counts from 0 to the whole
// window), the most negative value here and there.
std::vector<int32_t> SparseLines(TestRng& rng, int round) {
  std::vector<int32_t> lines = Words(rng, 1024, round);
  const uint32_t density = rng.Below(9);  // keep about one line in 2^density
  if (round >= 4)
    for (auto& v : lines)
      if (density == 8 || (rng.Next() & ((1u << density) - 1)) != 0) v = 0;
  if (round % 5 == 0) lines[673 + rng.Below(351)] = INT32_MIN;
  return lines;
}

void CheckNoiseGains(Check& c, const DecoderForms& plain, const DecoderForms& fast) {
  for (int round = 0; round < 300 && c.Ok(); ++round) {
    c.Case(Describe("round %d", round));
    const auto q = SparseLines(c.rng, round);
    Guarded<int32_t> want(1024, 0x5A5A), got(1024, 0x5A5A);
    plain.noiseGains(q.data(), want.data());
    fast.noiseGains(q.data(), got.data());
    c.Same("gain", want, got);
    if (round == 299) c.Bench(plain.noiseGains, fast.noiseGains, [&](NoiseGainsFn fn) { fn(q.data(), got.data()); });
  }
}

void CheckHighBandEnvelope(Check& c, const DecoderForms& plain, const DecoderForms& fast) {
  for (int round = 0; round < 300 && c.Ok(); ++round) {
    c.Case(Describe("round %d", round));
    const auto lines = SparseLines(c.rng, round);
    Guarded<int32_t> want(480, 0x5A5A), got(480, 0x5A5A);
    plain.highBandEnvelope(lines.data(), want.data());
    fast.highBandEnvelope(lines.data(), got.data());
    c.Same("env", want, got);
    if (round == 299)
      c.Bench(plain.highBandEnvelope, fast.highBandEnvelope, [&](HighBandEnvelopeFn fn) { fn(lines.data(), got.data()); });
  }
}

// Frames within the knee, with samples at and beyond it here and there (up
// to the ends of the 32-bit range), and beyond it everywhere.
void CheckLimitStereo(Check& c, const DecoderForms& plain, const DecoderForms& fast) {
  static constexpr int32_t kEdges[] = {32000, -32000, 32001, -32001, 32767, -32768, 270000, INT32_MAX, INT32_MIN};
  for (int round = 0; round < 200 && c.Ok(); ++round) {
    c.Case(Describe("round %d", round));
    std::vector<int32_t> left(1024), right(1024);
    for (int i = 0; i < 1024; ++i) {
      left[i] = static_cast<int32_t>(c.rng.Next()) >> 16;
      right[i] = static_cast<int32_t>(c.rng.Next()) >> 16;
    }
    const int spikes = round % 4 == 3 ? 1024 : round % 20;
    for (int k = 0; k < spikes; ++k) {
      auto& v = (c.rng.Next() & 1) ? left : right;
      const uint32_t r = c.rng.Next();
      v[r % 1024] = r % 3 == 0 ? kEdges[r % 9] : static_cast<int32_t>(c.rng.Next()) >> c.rng.Below(14);
    }
    Guarded<int16_t> want(2048, 0x5A5A), got(2048, 0x5A5A);
    plain.limitStereo(left.data(), right.data(), GetLimiterCurve(), want.data());
    fast.limitStereo(left.data(), right.data(), GetLimiterCurve(), got.data());
    c.Same("pcm", want, got);
    if (round == 198)  // within the knee but for 18 samples
      c.Bench(plain.limitStereo, fast.limitStereo,
              [&](LimitStereoFn fn) { fn(left.data(), right.data(), GetLimiterCurve(), got.data()); });
  }
}

// Plain hit gains over rows of samples of every width (the ends of the
// 32-bit range included, where the shift by 5 wraps), grid values of both
// signs within and beyond the gain table, and ramp weights 0..256: every
// word of the row, the first two bands untouched.
void CheckHitPlainRow(Check& c, const DecoderForms& plain, const DecoderForms& fast) {
  static constexpr int32_t kGridEdges[] = {0, 1, -1, 910, 911, 912, -912, 5000, INT32_MAX, INT32_MIN};
  static constexpr int32_t kSampleEdges[] = {INT32_MIN, INT32_MAX, -1, 1, 0x04000000, -0x04000001};
  const int32_t* gains = HitGainTable();
  for (int round = 0; round < 2000 && c.Ok(); ++round) {
    c.Case(Describe("round %d", round));
    std::vector<int32_t> x = Words(c.rng, 32, 4 + round % 32);
    std::vector<int32_t> grid(32);
    for (auto& g : grid) {
      const uint32_t r = c.rng.Next();
      g = r % 8 == 0 ? kGridEdges[(r >> 3) % 10] : static_cast<int32_t>(c.rng.Below(2401)) - 1200;
    }
    for (int k = 0; k < round % 4; ++k) x[c.rng.Below(32)] = kSampleEdges[c.rng.Below(6)];
    const int32_t w = round % 10 == 0 ? 256 * (round / 10 % 2) : static_cast<int32_t>(c.rng.Below(257));
    Guarded<int32_t> want(x, 0x5A5A5A5A), got(x, 0x5A5A5A5A);
    plain.hitPlainRow(want.data(), grid.data(), w, gains);
    fast.hitPlainRow(got.data(), grid.data(), w, gains);
    c.Same("row", want, got);
    if (round == 1999)
      c.Bench(plain.hitPlainRow, fast.hitPlainRow,
              [&](HitPlainRowFn fn) { fn(got.data(), grid.data(), w, gains); });
  }
}

}  // namespace

int RunDecoderChecks(const Options& o) {
  using T = DecoderForms;
  const std::vector<Slot<T>> slots = {
      KEST_SLOT(T, fftStage, CheckFftStage),
      KEST_SLOT(T, qmfAnalysisSums, CheckQmfAnalysisSums),
      KEST_SLOT(T, qmfSynthesisSums, CheckQmfSynthesisSums),
      KEST_SLOT(T, preTwiddle, CheckPreTwiddle),
      KEST_SLOT(T, postTwiddle, CheckPostTwiddle),
      KEST_SLOT(T, overlapAdd, CheckOverlapAdd),
      KEST_SLOT(T, qmfDct, CheckQmfDct<&T::qmfDct>),
      KEST_SLOT(T, qmfIdct, CheckQmfDct<&T::qmfIdct>),
      KEST_SLOT(T, dequantStereo, CheckDequantStereo),
      KEST_SLOT(T, noiseGains, CheckNoiseGains),
      KEST_SLOT(T, highBandEnvelope, CheckHighBandEnvelope),
      KEST_SLOT(T, highBandMix, CheckHighBandMix),
      KEST_SLOT(T, limitStereo, CheckLimitStereo),
      KEST_SLOT(T, hitPlainRow, CheckHitPlainRow),
  };
  return RunTable("decoder", FillDecoderForms, slots, o);
}

}  // namespace kest::checkasm
