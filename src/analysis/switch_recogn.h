// Switch recogniser: classifies one 1024-sample window of the mid signal by
// how periodic and how peaky its magnitude spectrum is in three bands between
// about 5.5 and 15.1 kHz, and accumulates the window's power spectrum for the
// chunk's bandwidth class.
#pragma once

#include <cstdint>

class CSwitchRecogn {
 public:
  static constexpr int kFftLength = 2048;
  static constexpr int kLines = 1024;
  static constexpr int kLags = 64;

  double* fftOut = nullptr;       // FFT work area, 2048 complex values
  float* magPlain = nullptr;      // magnitudes of the unwindowed window (1024 used)
  float* magWindowed = nullptr;   // magnitudes of the windowed window (1024 used)
  float* lagCurve = nullptr;      // normalised spectral autocorrelation, lags 0..63
  float* lagSpectrum = nullptr;   // magnitudes of the 64-point FFT of lagCurve
  float* timeBuf = nullptr;       // zero-padded time block, 2048 values
  int32_t edges[16] = {};         // band edges in lines: 255, 362, 534, 701
  double* powerAccum = nullptr;   // power spectrum summed since the last clear

  // Clears every field and sets the edges; buffers stay unallocated.
  CSwitchRecogn();
  ~CSwitchRecogn();
  CSwitchRecogn(const CSwitchRecogn&) = delete;
  CSwitchRecogn& operator=(const CSwitchRecogn&) = delete;

  // Allocates the buffers (called once by the owner). Returns false when an
  // allocation fails; the recogniser then has no buffers and classifies nothing.
  bool AllocateBuffers();
  void FreeBuffers();
  bool HasBuffers() const;
  void ClearAccum();

  // Classifies 1024 samples into codes[0..2] (each 0, 64, 128 or 192) and adds
  // the window's power spectrum to powerAccum. Does nothing when either
  // pointer is null or the buffers are missing.
  void Wav2Mode(const float* samples, unsigned char codes[3]);

  // Spectral test of kind 0 (periodicity, lenient), 1 (periodicity, strict)
  // or 2 (peakiness only) over n values of x. Returns 1 when it holds; 0 for
  // a null x or fewer than 7 values.
  static int CorrSpectTest(const float* x, int n, int kind);

  // Steps of Wav2Mode: the plain and windowed magnitude spectra of a window,
  // the lag curve of one band of the plain spectrum, and its lag spectrum.
  void SpectrSignal(const float* samples);
  void Autocorr(int lo, int width);
  void SpectrCorr();

  // Bandwidth class 0, 64, 128 or 192 of the spectra accumulated by this
  // recogniser and other (its accumulator is added into this one); clears
  // both accumulators.
  int GetEnergy(CSwitchRecogn& other);
};
