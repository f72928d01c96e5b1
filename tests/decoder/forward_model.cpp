/*
 * Builds frame records from a stereo signal in double precision, so that decoding them gives the
 * signal back. ForwardFrames cuts each channel into 2048-sample spans, weights them with Window
 * and folds them into 1024 transform outputs. LinesFor turns those outputs into lines, which are
 * then quantised with the per-line steps that DequantQuants gives for FineBandIndices. The steps
 * are computed once and shared by every frame.
 */
#include "decoder/forward_model.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numbers>

#include "decoder/signal/dequant.h"

namespace kest::testing_model {

namespace {

using cd = std::complex<double>;
constexpr double kPi = std::numbers::pi;

// Sine window over 2048 points taken at half-sample centres t + 0.5, so it is symmetric and is
// zero at neither end.
double Window(int t) { return std::sin(kPi * (t + 0.5) / 2048.0); }

// Lines whose inverse transform is exactly `cur` (the 1024 transform outputs).
std::vector<double> LinesFor(const std::vector<double>& cur) {
  std::vector<cd> f(512), z(512);
  for (int n = 0; n < 512; ++n) {
    const double th = (n + 0.125) * kPi / 1024.0;
    const cd t(cur[2 * n] / 16.0, -cur[1023 - 2 * n] / 16.0);
    f[n] = t * std::polar(1.0, th);
  }
  for (int n = 0; n < 512; ++n) {
    cd acc = 0;
    // Reducing n·k modulo 512 leaves the root unchanged and keeps the angle small for sin and cos.
    for (int k = 0; k < 512; ++k) acc += f[k] * std::polar(1.0, 2.0 * kPi * ((n * k) % 512) / 512.0);
    z[n] = acc / 512.0;
  }
  std::vector<double> x(1024);
  for (int n = 0; n < 512; ++n) {
    const double th = (n + 0.125) * kPi / 1024.0;
    const cd v = 2.0 * z[n] * std::polar(1.0, th);
    x[2 * n] = v.real();
    x[1023 - 2 * n] = v.imag();
  }
  return x;
}

}  // namespace

// Index = 4090 + round(4.5 / kLogStep[b]) for bands 0..22; for example, band 0 gives 4.5 / 0.35 =
// 12.86, so 4103. Bands 23..31 are set to 0.
void FineBandIndices(int32_t bandIndex[2][32]) {
  static const double kLogStep[29] = {0.35, 0.33, 0.31, 0.27, 0.24, 0.2,  0.2,   0.2,   0.2,  0.2,
                                      0.22, 0.24, 0.26, 0.28, 0.3,  0.2,  0.21,  0.22,  0.235, 0.248,
                                      0.26, 0.28, 0.31, 0.35, 0.35, 0.39, 0.44,  0.5,   0.58};
  for (int c = 0; c < 2; ++c) {
    for (int b = 0; b < 32; ++b) bandIndex[c][b] = 0;
    for (int b = 0; b < 23; ++b) bandIndex[c][b] = 4090 + static_cast<int32_t>(std::lround(4.5 / kLogStep[b]));
  }
}

std::vector<HitFrame> ForwardFrames(const std::vector<double> s[2], int frames) {
  std::vector<HitFrame> out(frames);
  auto steps = std::make_unique<DequantTables>();
  int32_t bandIndex[2][32];
  FineBandIndices(bandIndex);
  DequantQuants(*steps, bandIndex, 2, 0);
  for (int j = 0; j < frames; ++j) {
    HitFrame& f = out[j];
    std::memset(&f, 0, sizeof f);
    std::memcpy(f.bandIndex, bandIndex, sizeof bandIndex);
    f.postHit = 1;
    std::vector<double> x[2];
    for (int c = 0; c < 2; ++c) {
      std::vector<double> z(2048);
      // Frame j starts 1536 samples before 1024·j, so frame 0 reads -1536..511, and samples
      // outside the vector count as zero.
      const long start = 1024L * j - 1536;
      for (int t = 0; t < 2048; ++t) {
        const long i = start + t;
        const double v = (i >= 0 && i < static_cast<long>(s[c].size())) ? s[c][i] : 0.0;
        z[t] = v * Window(t);
      }
      std::vector<double> cur(1024);
      // Folds the four 512-sample quarters of the windowed span into the 1024 outputs with the
      // signs the inverse transform expects, scaled by 4096.
      for (int n = 0; n < 512; ++n) {
        cur[512 + n] = 4096.0 * (z[n] - z[1023 - n]);
        cur[1023 - n] = -4096.0 * (z[512 + n] - z[511 - n]);
        cur[511 - n] = -4096.0 * (z[1024 + n] + z[2047 - n]);
        cur[n] = -4096.0 * (z[1536 + n] + z[1535 - n]);
      }
      x[c] = LinesFor(cur);
    }
    // Quantise left and right with their steps, then code sum and
    // difference (a = (L + R) / 2, b = (L - R) / 2, so L + R must be even).
    for (int i = 0; i < 704; ++i) {
      const double sl = std::ldexp(static_cast<double>(steps->stepMant[0][i]), steps->stepExp[0][i]);
      const double sr = std::ldexp(static_cast<double>(steps->stepMant[1][i]), steps->stepExp[1][i]);
      // A zero step leaves the line's quantised values at zero.
      if (sl == 0.0 || sr == 0.0) continue;
      const long ql = std::lround(x[0][i] / sl);
      long qr = std::lround(x[1][i] / sr);
      // An odd ql + qr moves qr one step toward its unrounded value, so the halves stay exact. For
      // example, ql = 3 and x/sr = 4.4 give qr = 4 and a sum of 7, so qr becomes 5, a = 4 and b =
      // -1.
      if ((ql + qr) % 2 != 0) qr += (x[1][i] / sr > static_cast<double>(qr)) ? 1 : -1;
      f.quantLines[0][i] = static_cast<int32_t>((ql + qr) / 2);
      f.quantLines[1][i] = static_cast<int32_t>((ql - qr) / 2);
    }
  }
  return out;
}

}  // namespace kest::testing_model
