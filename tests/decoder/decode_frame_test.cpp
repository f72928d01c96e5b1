// The frame driver's signal path over whole frame records: a signal turned
// into lines by the test's forward transform comes back after the
// two-and-a-half-frame delay; a zero frame gives zero output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "decoder/forward_model.h"
#include "decoder/signal/decode_frame.h"

namespace kest {
namespace {

std::vector<double> TestSignal(int c, size_t n) {
  std::vector<double> s(n);
  for (size_t t = 0; t < n; ++t) {
    // A raised-cosine fade-in keeps the onset inside the coded band.
    const double fade = t < 2048 ? 0.5 - 0.5 * std::cos(M_PI * t / 2048.0) : 1.0;
    s[t] = fade * (7000 * std::sin(2 * M_PI * (440.0 + 3 * c) * t / 44100.0) +
           3000 * std::sin(2 * M_PI * 2500.0 * t / 44100.0 + c) +
           1500 * std::sin(2 * M_PI * 9000.0 * t / 44100.0));
  }
  return s;
}

// Decodes the records in-process; returns each channel's PCM with the
// decoder's first 2.5 frames left out, as the decode program writes it.
std::vector<int16_t> DecodeRecords(const std::vector<HitFrame>& frames, int c) {
  auto sp = std::make_unique<SignalPath>();
  uint32_t seed = 0x12345678u;
  std::vector<int16_t> pcm(2048), out;
  for (size_t f = 0; f < frames.size(); ++f) {
    sp->frame = frames[f];
    DecodeFrameSignal(*sp, 2, &seed, pcm.data());
    for (int i = (f == 2 ? 512 : 0); f >= 2 && i < 1024; ++i) out.push_back(pcm[2 * i + c]);
  }
  return out;
}

TEST(DecodeFrameSignal, ForwardTransformRoundTrip) {
  const int frames = 10;
  std::vector<double> s[2] = {TestSignal(0, 1024 * 8), TestSignal(1, 1024 * 8)};
  const std::vector<HitFrame> recs = testing_model::ForwardFrames(s, frames);
  for (int c = 0; c < 2; ++c) {
    const std::vector<int16_t> out = DecodeRecords(recs, c);
    ASSERT_EQ(out.size(), 1024u * (frames - 2) - 512);
    double maxErr = 0;
    for (size_t t = 0; t < 1024 * 7; ++t) maxErr = std::max(maxErr, std::abs(out[t] - s[c][t]));
    // The fixed-point transform's truncation floor is a few LSB.
    EXPECT_LE(maxErr, 5.0) << c;
  }
}

// Two decoders in one process share nothing mutable: interleaving their
// frames changes neither output.
TEST(DecodeFrameSignal, TwoInstancesInterleaved) {
  std::vector<double> s[2] = {TestSignal(0, 1024 * 6), TestSignal(1, 1024 * 6)};
  const std::vector<HitFrame> a = testing_model::ForwardFrames(s, 6);
  std::vector<HitFrame> b = a;
  for (auto& f : b) f.sideWord[0] = f.sideWord[1] = 20;  // noise in the high band
  auto one = std::make_unique<SignalPath>(), two = std::make_unique<SignalPath>();
  uint32_t seedOne = 1, seedTwo = 2;
  std::vector<int16_t> pcm(2048), outA, outB;
  for (size_t f = 0; f < a.size(); ++f) {
    one->frame = a[f];
    DecodeFrameSignal(*one, 2, &seedOne, pcm.data());
    outA.insert(outA.end(), pcm.begin(), pcm.end());
    two->frame = b[f];
    DecodeFrameSignal(*two, 2, &seedTwo, pcm.data());
    outB.insert(outB.end(), pcm.begin(), pcm.end());
  }
  auto alone = [&pcm](const std::vector<HitFrame>& recs, uint32_t seed) {
    auto sp = std::make_unique<SignalPath>();
    std::vector<int16_t> out;
    for (const auto& r : recs) {
      sp->frame = r;
      DecodeFrameSignal(*sp, 2, &seed, pcm.data());
      out.insert(out.end(), pcm.begin(), pcm.end());
    }
    return out;
  };
  EXPECT_EQ(outA, alone(a, 1));
  EXPECT_EQ(outB, alone(b, 2));
  EXPECT_NE(outA, outB);
}

TEST(DecodeFrameSignal, ZeroFramesGiveZeroOutput) {
  std::vector<HitFrame> recs(5);
  for (auto& f : recs) {
    std::memset(&f, 0, sizeof f);
    testing_model::FineBandIndices(f.bandIndex);
    f.sideWord[0] = 31;
    f.sideWord[1] = 9;
  }
  for (int c = 0; c < 2; ++c)
    for (int16_t v : DecodeRecords(recs, c)) ASSERT_EQ(v, 0);
}

}  // namespace
}  // namespace kest
