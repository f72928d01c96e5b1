// The encoder's single-precision post-hit correction against the decoder's
// fixed-point one: record by record, and over a whole correction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "decoder/signal/inverse_transform.h"
#include "decoder/signal/post_hit.h"
#include "dsp/hit_correction.h"
#include "dsp/hitchain_support.h"

namespace kest {
namespace {

using test::kFrame;

// DecShObrOkn in single precision and in fixed point give the same samples
// (within the rounding of the integer divisions and shifts) for plain and
// blended records in every phase of their three frames.
TEST(DecoderCrossCheck, RecordGains) {
  std::mt19937 rng(23);
  std::uniform_int_distribution<int> value(-15, 15), slot(0, 31), sample(-200000, 200000);
  int blendedRows = 0;
  for (int trial = 0; trial < 200; ++trial) {
    HitLevelRecord rec, prev;
    std::memset(&rec, 0, sizeof rec);
    std::memset(&prev, 0, sizeof prev);
    for (auto& row : rec.grid)
      for (int32_t& v : row) v = 16 * value(rng);
    for (auto& row : prev.grid)
      for (int32_t& v : row) v = 16 * value(rng);
    rec.mode = trial % 2;
    rec.position = slot(rng) + 32;
    rec.mark = -5 + 32 * (trial / 2 % 3);
    prev.position = slot(rng) + 32;
    prev.mark = rec.mark + 32 * (trial / 6 % 3);
    int32_t fixed[32][32];
    std::vector<float> single(1024);
    for (int t = 0; t < 32; ++t) {
      for (int j = 0; j < 32; ++j) {
        fixed[t][j] = sample(rng);
        single[32 * t + j] = static_cast<float>(fixed[t][j]);
      }
    }
    DecShObrOkn(fixed, &rec, &prev, 0, 32);
    DecShObrOkn(single.data(), &rec, &prev, 0, 32);
    for (int t = 0; t < 32; ++t) {
      if (rec.mode == 1 && t + rec.mark >= 0 && t + rec.mark < rec.position - 4) ++blendedRows;
      for (int j = 0; j < 32; ++j) {
        ASSERT_NEAR(single[32 * t + j], fixed[t][j], 1.0 + 1e-6 * std::fabs(fixed[t][j]))
            << "trial " << trial << " row " << t << " band " << j;
      }
    }
  }
  EXPECT_GT(blendedRows, 100);
}

// A whole correction: the stream through the encoder's transform pair with a
// hit, and the same stream through the decoder's post-hit correction with the
// hit data that the encoder saved, agree within the fixed-point bank's
// tolerance. The encoder corrects its output frame E of call n + 6 from
// sample 352 (and E + 1 up to 191); the decoder's frames are offset by half a
// frame, so its opening call has P = E[-512..511].
TEST(DecoderCrossCheck, WholeCorrection) {
  const int frames = 24, n = 8;
  // An integer-valued stream, so both sides start from the same samples.
  std::vector<float> x(frames * kFrame);
  {
    const std::vector<float> noise = test::Noise(x.size(), 101u, 1500.0f);
    for (size_t i = 0; i < x.size(); ++i) {
      x[i] = std::round(noise[i] + 1200.0f * std::sin(0.0123f * static_cast<float>(i % 10000)));
    }
  }
  auto frameOf = [&](long k) {  // stream frame k, zeros outside
    std::vector<float> f(kFrame, 0.0f);
    for (int i = 0; i < kFrame; ++i) {
      const long j = k * kFrame + i;
      if (j >= 0 && j < static_cast<long>(x.size())) f[i] = x[j];
    }
    return f;
  };

  // The hit: a grid with levels from -64 to +160 across bands and rows.
  int32_t grid[8][32];
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 32; ++c) grid[r][c] = 16 * (((r * 3 + c / 4) % 15) - 4);
  HitData hitIn = test::NoHit();
  hitIn.hasPart1 = 1;
  hitIn.slot1 = 13;
  test::CodeGrid(grid, hitIn.flags1, hitIn.values1);

  // Encoder: output of call t is stream frame t - 10; the time signal of call
  // c is stream frame c - 3, aligned with the reconstruction it is compared to.
  auto fwd = test::Prepared();
  auto inv = test::Prepared();
  std::vector<float> encoded(x.size(), 0.0f), plainOut(x.size(), 0.0f);
  HitData saved = test::NoHit(), hitOut = test::NoHit();
  {
    auto fwdPlain = test::Prepared();
    auto invPlain = test::Prepared();
    float spectrum[kFrame], out[kFrame];
    HitData scratch = test::NoHit();
    for (int t = 0; t < frames; ++t) {
      const std::vector<float> in = frameOf(t), time = frameOf(t - 3);
      fwd->ForvardMdct(in.data(), in.data(), spectrum, -1, -1, nullptr, 1);
      inv->ReverseMdct(out, spectrum, time.data(), t == n ? hitIn : test::NoHit(), hitOut);
      if (t == n + 6) saved = hitOut;
      if (t >= 10) std::memcpy(&encoded[(t - 10) * kFrame], out, sizeof out);
      fwdPlain->ForvardMdct(in.data(), in.data(), spectrum, -1, -1, nullptr, 1);
      invPlain->ReverseMdct(out, spectrum, time.data(), test::NoHit(), scratch);
      if (t >= 10) std::memcpy(&plainOut[(t - 10) * kFrame], out, sizeof out);
    }
  }
  ASSERT_EQ(saved.hasPart1, 1);
  ASSERT_EQ(saved.slot1, 13);

  // Decoder: frame k of its run is stream samples 1024 k - 512 ..; the PCM of
  // call k is its frame k - 1, corrected.
  auto cs = std::make_unique<CorrectionState>();
  auto syn = std::make_unique<SynthesisState>();
  auto frame = std::make_unique<HitFrame>();
  std::memset(frame.get(), 0, sizeof(HitFrame));
  cs->channels = 1;
  std::vector<float> decoded(x.size(), 0.0f);
  std::vector<int16_t> pcm(2048);
  const int opening = n - 3;
  for (int k = 0; k < frames; ++k) {
    for (int i = 0; i < kFrame; ++i) {
      const long j = static_cast<long>(k) * kFrame - 512 + i;
      syn->outRing[0][i] = (j >= 0 && j < static_cast<long>(x.size())) ? static_cast<int32_t>(x[j]) : 0;
    }
    frame->hitData[0] = k == opening ? saved : test::NoHit();
    PerformCorrection(*cs, *syn, pcm.data(), *frame);
    for (int i = 0; i < kFrame; ++i) {
      const long j = static_cast<long>(k - 1) * kFrame - 512 + i;
      if (j >= 0 && j < static_cast<long>(x.size())) decoded[j] = pcm[i];
    }
  }

  // The corrected stretch: from sample 352 of stream frame n - 4 to sample
  // 639 of frame n - 1 (the closing), with a margin on both sides.
  const long from = (n - 4) * kFrame + 352 - 256, to = (n - 1) * kFrame + 640 + 256;
  double err = 0, energy = 0, change = 0;
  for (long j = from; j < to; ++j) {
    err += std::pow(double(encoded[j]) - decoded[j], 2);
    energy += std::pow(double(decoded[j]), 2);
    change += std::pow(double(encoded[j]) - plainOut[j], 2);
  }
  const double relative = std::sqrt(err / energy);
  EXPECT_LT(relative, 1e-3) << "encoder and decoder corrections differ";
  EXPECT_GT(std::sqrt(change / energy), 0.1) << "the correction changes the signal";
  // Outside the stretch both give the plain stream back.
  for (long j = 2 * kFrame; j < from - 512; ++j) ASSERT_NEAR(decoded[j], x[j], 0.5) << j;
}

}  // namespace
}  // namespace kest
