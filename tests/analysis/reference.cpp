/*
 * Reference values come from a seeded linear congruential noise source, a direct DFT summed in
 * long double, the magnitudes of a 1024-sample block zero-padded to 2048, and a normalised
 * correlation of those magnitudes against shifted copies. PaddedMagnitudes feeds its block through
 * DirectDft, and LagCurve takes the resulting magnitude vector.
 */
#include "analysis/reference.h"

#include <cmath>
#include <numbers>

namespace analysis_test {

std::vector<float> Noise(int n, uint32_t seed) {
  std::vector<float> out(n);
  uint32_t x = seed;
  for (int i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    // The top 16 bits give 0..65535; after subtracting 32768 and dividing, 0 maps to -1 and 65535
    // to 32767/32768.
    out[i] = static_cast<float>(static_cast<int32_t>(x >> 16) - 32768) / 32768.0f;
  }
  return out;
}

std::vector<long double> DirectDft(const std::vector<float>& in, int bins) {
  const int n = static_cast<int>(in.size());
  const long double pi = std::numbers::pi_v<long double>;
  std::vector<long double> cosTable(n), sinTable(n);
  for (int i = 0; i < n; ++i) {
    cosTable[i] = std::cos(2.0L * pi * i / n);
    sinTable[i] = std::sin(2.0L * pi * i / n);
  }
  std::vector<long double> out(2 * bins);
  for (int j = 0; j < bins; ++j) {
    long double re = 0.0L, im = 0.0L;
    for (int t = 0; t < n; ++t) {
      // Half the padded block is zero, so skipping zeros halves the work without changing the
      // sums.
      if (in[t] == 0.0f) continue;
      // The 64-bit product keeps j * t from overflowing before the reduction modulo n picks the
      // table angle.
      const int idx = static_cast<int>((static_cast<int64_t>(j) * t) % n);
      re += in[t] * cosTable[idx];
      im += in[t] * sinTable[idx];
    }
    out[2 * j] = re;
    out[2 * j + 1] = im;
  }
  return out;
}

std::vector<double> PaddedMagnitudes(const float* samples, bool windowed) {
  std::vector<float> block(2048, 0.0f);
  const long double pi = std::numbers::pi_v<long double>;
  for (int t = 0; t < 1024; ++t) {
    float w = 1.0f;
    // Dividing by 1024 rather than 1023 makes the window periodic: w(0) = 0 and w(512) = 1.
    if (windowed) w = static_cast<float>(0.5L * (1.0L - std::cos(2.0L * pi * t / 1024)));
    block[512 + t] = samples[t] * w;
  }
  const std::vector<long double> dft = DirectDft(block, 1024);
  std::vector<double> mag(1024);
  for (int j = 0; j < 1024; ++j)
    mag[j] = static_cast<double>(std::sqrt(dft[2 * j] * dft[2 * j] + dft[2 * j + 1] * dft[2 * j + 1]));
  return mag;
}

std::vector<double> LagCurve(const std::vector<double>& mag, int start, int width) {
  std::vector<double> out(64);
  for (int lag = 0; lag < 64; ++lag) {
    long double sxy = 0, sxx = 0, syy = 0;
    // Only width - 64 positions are summed, so the largest index read is start + width - 2 at lag
    // 63.
    for (int i = 0; i < width - 64; ++i) {
      const long double x = mag[start + i + lag];
      const long double y = mag[start + i];
      sxy += x * y;
      sxx += x * x;
      syy += y * y;
    }
    const long double e = sxx * syy;
    // When either energy is zero, e is zero and sxy itself is returned, avoiding a division by
    // zero.
    out[lag] = static_cast<double>(e == 0 ? sxy : sxy / std::sqrt(e));
  }
  return out;
}

}  // namespace analysis_test
