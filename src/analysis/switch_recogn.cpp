/*
 * Judges windows of samples by the structure of their spectrum in three bands between 5.5 and 15.1
 * kHz. Wav2Mode takes a window's plain and Hamming-windowed magnitudes. In each band it
 * autocorrelates the plain magnitudes over lag and transforms that curve. CorrSpectTest then
 * judges the result twice and the windowed band once. Each window adds its windowed power to
 * powerAccum, which GetEnergy turns, together with another recogniser's, into a bandwidth class.
 */
#include "analysis/switch_recogn.h"

#include <cmath>
#include <cstring>
#include <new>

#include "analysis/double_fft.h"
#include "analysis/lag_corr.h"

namespace {
// Lines of the 2048-point spectrum at 5.5, 7.8, 11.5 and 15.1 kHz.
constexpr int LineOf(int hz) { return 2048 * hz / 44100; }
}  // namespace

CSwitchRecogn::CSwitchRecogn() {
  edges[0] = LineOf(5500);
  edges[1] = LineOf(7800);
  edges[2] = LineOf(11500);
  edges[3] = LineOf(15100);
}

CSwitchRecogn::~CSwitchRecogn() { FreeBuffers(); }

bool CSwitchRecogn::AllocateBuffers() {
  FreeBuffers();
  fftOut = kest::AllocateFftWork(kFftLength);
  magPlain = new (std::nothrow) float[kFftLength]();
  magWindowed = new (std::nothrow) float[kFftLength]();
  lagCurve = new (std::nothrow) float[kLags]();
  lagSpectrum = new (std::nothrow) float[kLags]();
  timeBuf = new (std::nothrow) float[kFftLength]();
  powerAccum = new (std::nothrow) double[kLines]();
  // All or nothing: if any allocation failed, every buffer is released and false is returned, so
  // Wav2Mode stays inert.
  if (!HasBuffers()) {
    FreeBuffers();
    return false;
  }
  return true;
}

void CSwitchRecogn::FreeBuffers() {
  kest::FreeFftWork(fftOut);
  delete[] magPlain;
  delete[] magWindowed;
  delete[] lagCurve;
  delete[] lagSpectrum;
  delete[] timeBuf;
  delete[] powerAccum;
  fftOut = nullptr;
  magPlain = magWindowed = lagCurve = lagSpectrum = timeBuf = nullptr;
  powerAccum = nullptr;
}

bool CSwitchRecogn::HasBuffers() const {
  return fftOut && magPlain && magWindowed && lagCurve && lagSpectrum && timeBuf && powerAccum;
}

void CSwitchRecogn::ClearAccum() {
  if (powerAccum) std::memset(powerAccum, 0, sizeof(double) * kLines);
}

void CSwitchRecogn::SpectrSignal(const float* samples) {
  std::memset(timeBuf, 0, sizeof(float) * kFftLength);
  std::memcpy(timeBuf + 512, samples, sizeof(float) * kLines);
  // Taken before the window, since ApplyHamming changes timeBuf in place.
  kest::FFT_f2mag(timeBuf, fftOut, magPlain, kFftLength);
  // The window covers only the copied samples.
  kest::ApplyHamming(timeBuf + 512, kLines);
  kest::FFT_f2mag(timeBuf, fftOut, magWindowed, kFftLength);
}

void CSwitchRecogn::Autocorr(int lo, int width) {
  kest::LagAutocorr(magPlain, lo, width, kLags, lagCurve);
}

void CSwitchRecogn::SpectrCorr() {
  kest::FFT_f2dd(lagCurve, fftOut, kLags);
  kest::Conv_dd2f(fftOut, lagSpectrum, kLags);
}

void CSwitchRecogn::Wav2Mode(const float* samples, unsigned char codes[3]) {
  // On this early return codes keep whatever the caller put there.
  if (samples == nullptr || codes == nullptr || !HasBuffers()) return;
  SpectrSignal(samples);
  int c0 = 0;
  int c1 = 0;
  int c2 = 0;
  for (int k = 1; k <= 3; ++k) {
    const int lo = edges[k - 1];
    const int width = edges[k] - lo;
    Autocorr(lo, width);
    SpectrCorr();
    // Each code ends as the highest band whose test holds.
    if (CorrSpectTest(lagSpectrum, kLags, 0)) c0 = k;
    if (CorrSpectTest(lagSpectrum, kLags, 1)) c1 = k;
    if (CorrSpectTest(magWindowed + lo, width, 2)) c2 = k;
  }
  for (int j = 0; j < kLines; ++j) {
    const double m = magWindowed[j];
    powerAccum[j] += m * m;
  }
  codes[0] = static_cast<unsigned char>(c0 * 64);
  codes[1] = static_cast<unsigned char>(c1 * 64);
  codes[2] = static_cast<unsigned char>(c2 * 64);
}

int CSwitchRecogn::CorrSpectTest(const float* x, int n, int kind) {
  // The peak terms run up to x[n / 3 + 4], which needs at least 7 values.
  if (x == nullptr || n < 7) return 0;
  int peakFirst;
  double peakLimit;
  int sumFirst = 0, sumLast = 0, lowLast = 0, pctLimit = 0;
  switch (kind) {
    case 0:
      sumFirst = 1;
      sumLast = n / 2;
      lowLast = n / 4 - 1;
      pctLimit = 40;
      peakFirst = 1;
      peakLimit = 1.3;
      break;
    case 1:
      sumFirst = 2;
      sumLast = n / 3 + 1;
      lowLast = n / 6 + 1;
      pctLimit = 65;
      peakFirst = 2;
      peakLimit = 1.25;
      break;
    case 2:
      peakFirst = 2;
      peakLimit = 1.25;
      break;
    default:
      return 0;
  }

  // Ratio of the root mean square to the mean over the peak terms.
  const int peakLast = n / 3 + 4;
  // For the windowed band 1, n = 107 gives terms 2..39, 38 of them.
  const int count = peakLast - peakFirst + 1;
  double sum = 0.0;
  double sumSq = 0.0;
  for (int i = peakFirst; i <= peakLast; ++i) {
    const double v = x[i];
    sum += v;
    sumSq += v * v;
  }
  // The 1e-5 floor keeps the division finite when the terms sum to zero; equal values give a ratio
  // of 1, which is never peaky.
  const double mean = std::fmax(1e-5, sum) / count;
  const bool peaky = std::sqrt(sumSq / count) / mean > peakLimit;
  if (kind == 2) return peaky ? 1 : 0;

  // Share of the low part in the whole, in whole percent.
  double all = 0.0;
  double low = 0.0;
  for (int i = sumFirst; i <= sumLast; ++i) all += x[i];
  for (int i = sumFirst; i <= lowLast; ++i) low += x[i];
  bool lowHeavy = false;
  if (all != 0.0) {
    // Truncation makes 40.9 percent count as 40, which does not exceed the kind-0 limit.
    const double pct = std::trunc(low * 100.0 / all);
    lowHeavy = pct > pctLimit;
  }
  return (peaky || lowHeavy) ? 1 : 0;
}

int CSwitchRecogn::GetEnergy(CSwitchRecogn& other) {
  if (powerAccum == nullptr || other.powerAccum == nullptr) return 0;
  for (int j = 0; j < kLines; ++j) {
    powerAccum[j] += other.powerAccum[j];
    // Merged power at or below this floor counts as zero before the square roots are summed.
    if (powerAccum[j] <= 0.01099511627776) powerAccum[j] = 0.0;
  }
  double sums[4];
  double means[4];
  int from = 0;
  for (int k = 0; k < 4; ++k) {
    const int to = edges[k];
    double s = 0.0;
    for (int j = from; j < to; ++j) s += std::sqrt(powerAccum[j]);
    sums[k] = s;
    means[k] = s / (to - from);
    from = to;
  }
  // 701 is edges[3], the number of lines summed over all four bands, so the threshold is 2 percent
  // of the mean amplitude per line.
  const double threshold = (sums[0] + sums[1] + sums[2] + sums[3]) / 701 * 0.02;
  int cls = 0;
  // Band 0 only feeds the threshold; the class is 64 times the highest of bands 1..3 whose mean
  // exceeds it.
  for (int k = 1; k <= 3; ++k)
    if (means[k] > threshold) cls = 64 * k;
  ClearAccum();
  other.ClearAccum();
  return cls;
}
