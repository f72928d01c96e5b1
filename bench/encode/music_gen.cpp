#include "music_gen.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace bench {
namespace {

constexpr double kRate = 44100.0;
constexpr double kTwoPi = 6.283185307179586;

struct Rng {
  uint32_t x;
  double Next() {  // uniform in [-1, 1)
    x = x * 1664525u + 1013904223u;
    return static_cast<double>(x >> 8) / 8388608.0 - 1.0;
  }
};

void Le(std::vector<uint8_t>& b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

int16_t Sample(double v) {
  v = v > 1.0 ? 1.0 : v < -1.0 ? -1.0 : v;
  return static_cast<int16_t>(std::lround(v * 32000.0));
}

// One sample pair of a music-like signal: a melody stepping through a scale
// every quarter second, a bass line, chords that swell, noise hits on the
// beat, a click every fourth beat and a soft hi-hat (high-passed noise) on
// every eighth note. The hi-hat's air makes the encoder's first pass miss
// the bitrate window as real music does (about 76 kbit/s against 75 to 78
// for the orchestral and metal clips of the corpus), so that the encode
// takes two correction passes, as they do. `last` holds the noise of the
// previous sample pair.
void Music(long i, Rng& rng, double last[2], double out[2]) {
  static const double kScale[8] = {1.0, 1.122, 1.26, 1.335, 1.498, 1.682, 1.888, 2.0};
  const double t = static_cast<double>(i) / kRate;
  const long note = i / 11025;
  const double melody = 440.0 * kScale[(note * 5 + note / 3) % 8];
  const double bass = 110.0 * kScale[(note / 4) % 4];
  const double swell = 0.5 + 0.5 * std::sin(kTwoPi * 0.3 * t);
  const double attack = std::exp(-static_cast<double>(i % 11025) / 4000.0);
  const double vib = 0.004 * std::sin(kTwoPi * 5.0 * t);
  const double m = 0.22 * attack * (std::sin(kTwoPi * melody * t * (1.0 + vib)) +
                                    0.3 * std::sin(kTwoPi * 2.0 * melody * t) +
                                    0.1 * std::sin(kTwoPi * 3.0 * melody * t));
  const double b = 0.2 * std::sin(kTwoPi * bass * t);
  const double chord = 0.08 * swell * (std::sin(kTwoPi * 261.6 * t) + std::sin(kTwoPi * 329.6 * t) +
                                       std::sin(kTwoPi * 392.0 * t));
  const long beat = i % 22050;
  const double hit = beat < 3000 ? 0.35 * std::exp(-static_cast<double>(beat) / 350.0) : 0.0;
  const double click = (i % 88200) < 64 ? 0.8 * std::exp(-static_cast<double>(i % 88200) / 10.0) : 0.0;
  const double n0 = rng.Next(), n1 = rng.Next();
  const long eighth = i % 5512;
  const double hat = eighth < 2500 ? 0.013 * std::exp(-static_cast<double>(eighth) / 600.0) : 0.0;
  out[0] = 0.7 * m + b + chord + hit * n0 + click + 0.01 * n1 + hat * (n1 - last[0]);
  out[1] = 0.4 * m + b + 1.2 * chord + hit * n1 + click + 0.01 * n0 + hat * (n0 - last[1]);
  last[0] = n1;
  last[1] = n0;
}

}  // namespace

bool WriteGeneratedWav(const std::string& path, const std::string& kind, long samples) {
  if (kind != "music" && kind != "transients" && kind != "silence" && kind != "noise") return false;
  if (samples < 0) return false;
  std::vector<uint8_t> b;
  const uint32_t dataBytes = static_cast<uint32_t>(samples) * 4u;
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  Le(b, 36u + dataBytes, 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Le(b, 16, 4);
  Le(b, 1, 2);
  Le(b, 2, 2);
  Le(b, 44100, 4);
  Le(b, 44100 * 4, 4);
  Le(b, 4, 2);
  Le(b, 16, 2);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  Le(b, dataBytes, 4);
  b.reserve(b.size() + dataBytes);
  Rng rng{12345};
  double last[2] = {0.0, 0.0};
  for (long i = 0; i < samples; ++i) {
    double v[2] = {0.0, 0.0};
    if (kind == "music") {
      Music(i, rng, last, v);
    } else if (kind == "transients") {
      const long at = i % 7919;
      if (at < 500) v[0] = 0.9 * std::exp(-static_cast<double>(at) / 40.0) * rng.Next();
      if (at >= 100 && at < 600) v[1] = 0.7 * std::exp(-static_cast<double>(at - 100) / 40.0) * rng.Next();
    } else if (kind == "noise") {
      v[0] = 0.5 * rng.Next();
      v[1] = 0.3 * rng.Next();
    }
    Le(b, static_cast<uint16_t>(Sample(v[0])), 2);
    Le(b, static_cast<uint16_t>(Sample(v[1])), 2);
  }
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace bench
