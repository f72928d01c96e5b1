// Synthetic stereo test audio for the chunk analysis: a sample is a function
// of its channel and its position in the stream, so the chunk buffers of a
// run (512 samples carried over, then 8192 new) can be built for any chunk.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace analysis_test {

enum class Signal { kSilence, kNoise, kTones, kClicks, kMixed };

// Uniform value in [-1, 1) from a position and a seed, no state.
inline float HashNoise(int64_t n, uint32_t seed) {
  uint32_t x = static_cast<uint32_t>(n) * 2654435761u ^ seed;
  x ^= x >> 15;
  x *= 2246822519u;
  x ^= x >> 13;
  x *= 3266489917u;
  x ^= x >> 16;
  return static_cast<float>(static_cast<int32_t>(x >> 16) - 32768) / 32768.0f;
}

inline float SignalSample(Signal s, int channel, int64_t n) {
  if (n < 0) return 0.0f;
  const double t = static_cast<double>(n) / 44100.0;
  const double pi = std::numbers::pi;
  switch (s) {
    case Signal::kSilence:
      return 0.0f;
    case Signal::kNoise:
      return 0.3f * HashNoise(n, channel == 0 ? 0x1234u : 0x9876u);
    case Signal::kTones:
      return static_cast<float>(0.5 * std::sin(2.0 * pi * (channel == 0 ? 1000.0 : 3000.0) * t));
    case Signal::kClicks: {
      // A 64-sample burst every 2900 samples, on channel 0 only every other
      // time, on quiet background noise.
      const int64_t phase = n % 2900;
      const bool burst = phase < 64 && (channel == 0 || (n / 2900) % 2 == 0);
      return (burst ? 0.9f : 0.001f) * HashNoise(n, 0x5555u + channel);
    }
    case Signal::kMixed: {
      // Tones over noise, with clicks, changing character every 10000 samples.
      const int64_t part = (n / 10000) % 3;
      float v = static_cast<float>(0.2 * std::sin(2.0 * pi * 440.0 * (channel + 1) * t));
      if (part != 1) v += 0.1f * HashNoise(n, 0x4242u + channel);
      if (part == 2 && n % 1700 < 40) v += 0.8f * HashNoise(n, 0x7777u);
      return v;
    }
  }
  return 0.0f;
}

// The two channel buffers of chunk j: samples 8192 j - 512 .. 8192 j + 8191.
struct ChunkBuffers {
  std::vector<float> ch[2];
  const float* ptr[2];

  ChunkBuffers() : ch{std::vector<float>(8704), std::vector<float>(8704)}, ptr{ch[0].data(), ch[1].data()} {}
  ChunkBuffers(const ChunkBuffers&) = delete;
  ChunkBuffers& operator=(const ChunkBuffers&) = delete;

  void Fill(Signal s, int chunk) {
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 8704; ++i) ch[c][i] = SignalSample(s, c, 8192LL * chunk - 512 + i);
  }
};

}  // namespace analysis_test
