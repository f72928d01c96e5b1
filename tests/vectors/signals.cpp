/*
 * Generates the test audio with integer arithmetic alone. An oscillator advances a 32-bit phase
 * and reads IntSin, a linear congruential source supplies noise, and levels and envelopes are
 * multiply-and-shift in Q30 or on the 24-bit scale. MusicLike and SweepAndTexture sum these
 * sources per sample, clip the sums to ±kFullScale and fill interleaved stereo. Wav16 and Aiff24
 * wrap the result as a 16-bit WAV or a 24-bit AIFF at 44100 Hz. EncoderInputs lists the fixed
 * inputs; each lambda builds its bytes on demand from a fixed length and seed.
 */
#include "vectors/signals.h"

#include <algorithm>

#include "encoder/audio_files.h"

namespace kest::vectors {
namespace {

constexpr int32_t kFullScale = (1 << 23) - 1;
constexpr int32_t kRate = 44100;

// Phase increment per sample of a frequency given in millihertz.
constexpr uint32_t Inc(uint64_t milliHz) { return static_cast<uint32_t>((milliHz << 32) / (kRate * 1000ull)); }

// a x b for a Q30 factor b.
constexpr int64_t MulQ30(int64_t a, int64_t b) { return (a * b) >> 30; }

// Amplitude a (0..1 in thousandths) on the 24-bit scale.
constexpr int64_t Level(int thousandths) { return int64_t{kFullScale} * thousandths / 1000; }

// The clamp is symmetric, so -2^23 is never produced.
int32_t Clip(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, -kFullScale, kFullScale)); }

// Linear congruential noise, uniform on the 24-bit scale.
struct Noise {
  uint32_t x;
  int64_t Next() {
    x = x * 1664525u + 1013904223u;
    // Takes the top 24 bits of the state and centres them on zero, giving -2^23 .. 2^23 - 1.
    return static_cast<int64_t>(x >> 8) - (1 << 23);
  }
};

struct Osc {
  uint32_t phase = 0;
  // Returns the sample at the current phase, then advances. The phase wraps at one cycle, so a
  // changing increment keeps the waveform continuous.
  int64_t Step(uint32_t inc) {
    const int64_t v = IntSin(phase);
    phase += inc;
    return v;
  }
};

}  // namespace

int32_t IntSin(uint32_t phase) {
  // Quarter wave z in 0..1 (Q30), odd polynomial of sin(pi z / 2).
  constexpr int64_t kOne = int64_t{1} << 30;
  // The top two bits pick the quarter. Quarters 1 and 3 mirror z so the wave falls back, and
  // quarters 2 and 3 negate the result.
  const int quarter = static_cast<int>(phase >> 30);
  const int64_t frac = phase & (kOne - 1);
  const int64_t z = (quarter & 1) ? kOne - frac : frac;
  constexpr int64_t c1 = 1686629713;  // pi / 2
  constexpr int64_t c3 = 693598668;   // (pi / 2)^3 / 6
  constexpr int64_t c5 = 85569306;    // (pi / 2)^5 / 120
  constexpr int64_t c7 = 5026995;     // (pi / 2)^7 / 5040
  constexpr int64_t c9 = 172272;      // (pi / 2)^9 / 362880
  const int64_t z2 = MulQ30(z, z);
  const int64_t poly = c1 - MulQ30(z2, c3 - MulQ30(z2, c5 - MulQ30(z2, c7 - MulQ30(z2, c9))));
  // The cap holds the peak at exactly 2^30 in case the truncated polynomial overshoots at z = 1.
  const int64_t s = std::min(MulQ30(z, poly), kOne);
  return static_cast<int32_t>(quarter >= 2 ? -s : s);
}

Stereo24 MusicLike(uint32_t frames, uint32_t seed) {
  Stereo24 out(2 * size_t{frames});
  Noise noise{seed};
  Osc lfo, swell, a1, a2, a3, b1, b2, b3, bass;
  int64_t burst = 0;  // envelope of the current hit, 24-bit scale
  int hitChannels = 3;
  // Integer division comes first: for 70000 frames, silence runs from 38500 to 42000.
  const uint32_t silentFrom = frames / 100 * 55;
  const uint32_t silentTo = frames / 100 * 60;
  for (uint32_t i = 0; i < frames; ++i) {
    // A hit every quarter second: both channels, left only, right only.
    if (i % 11025 == 600) {
      burst = Level(500);
      const uint32_t k = i / 11025;
      hitChannels = k % 3 == 0 ? 3 : (k % 3 == 1 ? 1 : 2);
    }
    const int64_t vib = lfo.Step(Inc(5300));
    // Maps the swell sine from -1..1 to 0..1 in Q30; it scales the middle partial of each channel.
    const int64_t sw = (swell.Step(Inc(700)) + (int64_t{1} << 30)) / 2;
    // Vibrato moves the 220 Hz partial by up to ±3 Hz at 5.3 Hz.
    const uint32_t inc220 = Inc(220000) + static_cast<uint32_t>(MulQ30(Inc(3000), vib));
    const int64_t low = Level(150) * bass.Step(Inc(110000)) >> 30;
    int64_t left = low + (Level(220) * a1.Step(inc220) >> 30) +
                   (MulQ30(Level(120), sw) * a2.Step(Inc(330000)) >> 30) + (Level(80) * a3.Step(Inc(440000)) >> 30);
    int64_t right = low + (Level(220) * b1.Step(Inc(277000)) >> 30) +
                    (MulQ30(Level(120), sw) * b2.Step(Inc(554000)) >> 30) + (Level(60) * b3.Step(Inc(880000)) >> 30);
    left += noise.Next() / 100;
    right += noise.Next() / 100;
    if (burst > 0) {
      // Noise spans ±2^23, so the shift by 23 scales it to at most ±burst.
      const int64_t n = burst * noise.Next() >> 23;
      if (hitChannels & 1) left += n;
      if (hitChannels & 2) right += n;
      burst = burst * 65208 >> 16;  // about -0.04 dB a sample
    }
    // Single-sample clicks in one channel.
    if (i % 17000 == 9000) left += Level(700);
    if (i % 23000 == 15000) right -= Level(650);
    // Applied last, so silence also removes any click or hit that falls in the stretch.
    if (i >= silentFrom && i < silentTo) left = right = 0;
    out[2 * size_t{i}] = Clip(left);
    out[2 * size_t{i} + 1] = Clip(right);
  }
  return out;
}

Stereo24 SweepAndTexture(uint32_t frames, uint32_t seed) {
  Stereo24 out(2 * size_t{frames});
  Noise noise{seed};
  Osc sweep, tone, trem;
  const uint64_t inc0 = Inc(50000);
  const uint64_t inc1 = Inc(20000000);
  for (uint32_t i = 0; i < frames; ++i) {
    // The increment rises linearly from 50 Hz to 20 kHz over the file; 64-bit arithmetic keeps
    // (inc1 - inc0) * i from overflowing.
    const uint32_t inc = static_cast<uint32_t>(inc0 + (inc1 - inc0) * i / frames);
    const int64_t s = Level(300) * sweep.Step(inc) >> 30;
    const int64_t n1 = noise.Next() / 30;
    const int64_t n2 = noise.Next() / 30;
    int64_t left = s + n1;
    int64_t right = (s * 7) / 10 + n2;
    // Splits the file into eight equal stretches; stretches 0, 1 and 7 keep the plain sweep over
    // noise.
    switch (i * 8 / frames) {
      case 2:  // anti-phase: the difference dominates
        right = -left;
        break;
      case 3:  // identical channels
        right = left;
        break;
      case 4: {  // loud, near full scale
        const int64_t t = tone.Step(Inc(1500000));
        left = Level(980) * (t > 0 ? 1 : -1) / 2 + Level(480) * t / (int64_t{1} << 30);
        right = s * 3 + n2;
        break;
      }
      case 5:  // silence
        left = right = 0;
        break;
      case 6:  // very quiet noise
        left = n1 / 1000;
        right = n2 / 1000;
        break;
      case 7: {  // tones with a fast tremolo
        const int64_t g = (trem.Step(Inc(12000)) + (int64_t{1} << 30)) / 2;
        left = MulQ30(Level(400) * tone.Step(Inc(523250)) >> 30, g);
        right = MulQ30(s, (int64_t{1} << 30) - g) + n2;
        break;
      }
      default:
        break;
    }
    out[2 * size_t{i}] = Clip(left);
    out[2 * size_t{i} + 1] = Clip(right);
  }
  return out;
}

std::vector<uint8_t> Wav16(const Stereo24& s) {
  testfiles::Bytes data;
  // Keeps the top 16 bits by an arithmetic shift, written little-endian.
  for (int32_t v : s) testfiles::Le(data, static_cast<uint16_t>(static_cast<int16_t>(v >> 8)), 2);
  return testfiles::SimpleWav(1, 2, kRate, 16, data);
}

std::vector<uint8_t> Aiff24(const Stereo24& s) {
  testfiles::Bytes data;
  // Keeps the low 24 bits in two's complement, written big-endian.
  for (int32_t v : s) testfiles::Be(data, static_cast<uint32_t>(v) & 0xFFFFFFu, 3);
  const auto frames = static_cast<uint32_t>(s.size() / 2);
  return testfiles::FormFile("AIFF", {testfiles::AiffChunk("COMM", testfiles::CommBody(2, frames, 24, kRate, false)),
                                      testfiles::AiffChunk("SSND", testfiles::SsndBody(data))});
}

const std::vector<EncoderInput>& EncoderInputs() {
  // Built once; each lambda makes a fresh image per call: 2.5 s, about 2.1 s and about 1.5 s of
  // audio.
  static const std::vector<EncoderInput> inputs = {
      {"music", ".wav", [] { return Wav16(MusicLike(2 * kRate + kRate / 2, 7)); }},
      {"texture", ".wav", [] { return Wav16(SweepAndTexture(2 * kRate + 4000 + 77, 5)); }},
      {"music24", ".aiff", [] { return Aiff24(MusicLike(kRate + kRate / 2 + 333, 11)); }},
  };
  return inputs;
}

}  // namespace kest::vectors
