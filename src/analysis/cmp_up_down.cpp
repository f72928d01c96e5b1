/*
 * Measures how closely the lag autocorrelation curve of the top band of a 1024-sample window's
 * magnitude spectrum follows that of a low band. Wav2Mode runs Spectr, which zero-pads, windows
 * and takes FFT magnitudes into mag. It then runs LagAutocorr on each band into lagLow and
 * lagHigh, and Corr correlates the two curves. AllocateBuffers must succeed before Wav2Mode gives
 * a measure.
 */
#include "analysis/cmp_up_down.h"

#include <cmath>
#include <cstring>
#include <new>

#include "analysis/double_fft.h"
#include "analysis/lag_corr.h"

namespace {
// Line of a frequency in a 2048-point spectrum at 44100 Hz, rounded down by integer division: 5500
// Hz gives 11264000 / 44100 = 255.
constexpr int LineOf(int hz) { return 2048 * hz / 44100; }
}  // namespace

CCmpUpDown::CCmpUpDown() {
  edges[0] = LineOf(5500);
  edges[1] = LineOf(7800);
  edges[2] = LineOf(11500);
  edges[3] = LineOf(15100);
  edges[4] = LineOf(22050);
  lowStart = LineOf(1000);
  lowEnd = LineOf(5500);
  halfLength = 1024;
  fftLength = 2048;
  lags = 64;
}

CCmpUpDown::~CCmpUpDown() { FreeBuffers(); }

bool CCmpUpDown::AllocateBuffers() {
  FreeBuffers();
  timeBuf = new (std::nothrow) float[fftLength]();
  fftOut = kest::AllocateFftWork(fftLength);
  mag = new (std::nothrow) float[fftLength]();
  lagLow = new (std::nothrow) float[lags]();
  lagHigh = new (std::nothrow) float[lags]();
  // The five allocations are checked together; FreeBuffers then releases whichever of them
  // succeeded.
  if (!HasBuffers()) {
    FreeBuffers();
    return false;
  }
  return true;
}

void CCmpUpDown::FreeBuffers() {
  delete[] timeBuf;
  kest::FreeFftWork(fftOut);
  delete[] mag;
  delete[] lagLow;
  delete[] lagHigh;
  timeBuf = mag = lagLow = lagHigh = nullptr;
  fftOut = nullptr;
}

bool CCmpUpDown::HasBuffers() const { return timeBuf && fftOut && mag && lagLow && lagHigh; }

void CCmpUpDown::Spectr(const float* samples) {
  std::memset(timeBuf, 0, sizeof(float) * fftLength);
  // The 1024 samples fill values 512..1535 of the 2048, with zeros on both sides.
  std::memcpy(timeBuf + 512, samples, sizeof(float) * halfLength);
  // The window covers only the copied samples.
  kest::ApplyHamming(timeBuf + 512, halfLength);
  kest::FFT_f2mag(timeBuf, fftOut, mag, fftLength);
}

double CCmpUpDown::Corr() const {
  const int n = lags - 1;  // lag 0 is left out
  double meanHigh = 0.0;
  double meanLow = 0.0;
  for (int i = 1; i < lags; ++i) {
    meanHigh += lagHigh[i];
    meanLow += lagLow[i];
  }
  meanHigh /= n;
  meanLow /= n;
  double cov = 0.0;
  double varHigh = 0.0;
  double varLow = 0.0;
  for (int i = 1; i < lags; ++i) {
    const double h = lagHigh[i] - meanHigh;
    const double l = lagLow[i] - meanLow;
    cov += h * l;
    varHigh += h * h;
    varLow += l * l;
  }
  const double product = varHigh * varLow;
  // With a zero variance the raw covariance is returned in place of a division by zero.
  double c = product == 0.0 ? cov : cov / std::sqrt(std::fabs(product));
  // Rounding can lift the correlation a hair above 1; limit it.
  if (c > 1.0) c = 1.0;
  return c;
}

int CCmpUpDown::Wav2Mode(const float* samples) {
  if (samples == nullptr || !HasBuffers()) return -1;
  Spectr(samples);
  kest::LagAutocorr(mag, lowStart, lowEnd - lowStart, lags, lagLow);
  kest::LagAutocorr(mag, edges[3], edges[4] - edges[3], lags, lagHigh);
  const double c = Corr();
  // Negative correlations give 0; c = 0.5 gives 127 after truncation.
  return static_cast<int>((c > 0.0 ? c : 0.0) * 255.0);
}
