// Up/down comparator: for one channel and one 1024-sample window, how much the
// fine structure of the magnitude spectrum at the top of the band (about 15.1
// to 22 kHz) resembles that of a low band (about 1 to 5.5 kHz); 0..255.
#pragma once

#include <cstdint>

class CCmpUpDown {
 public:
  float* timeBuf = nullptr;   // zero-padded, windowed time block, 2048 values
  double* fftOut = nullptr;   // FFT work area, 2048 complex values
  float* mag = nullptr;       // magnitude spectrum (1024 used)
  float* lagLow = nullptr;    // lag curve of the low band, 64 lags
  float* lagHigh = nullptr;   // lag curve of the high band, 64 lags
  int32_t edges[16] = {};     // 255, 362, 534, 701, 1024
  int32_t lowStart = 0;       // 46 (1 kHz)
  int32_t lowEnd = 0;         // 255 (5.5 kHz)
  int32_t halfLength = 0;     // 1024
  int32_t fftLength = 0;      // 2048
  int32_t lags = 0;           // 64

  // Clears every field, then sets the edges and the constants.
  CCmpUpDown();
  ~CCmpUpDown();
  CCmpUpDown(const CCmpUpDown&) = delete;
  CCmpUpDown& operator=(const CCmpUpDown&) = delete;

  // Allocates the buffers (called once by the owner). Returns false when an
  // allocation fails; the comparator then has no buffers.
  bool AllocateBuffers();
  void FreeBuffers();
  bool HasBuffers() const;

  // The measure 0..255 of the 1024 samples at samples; -1 when samples is
  // null or the buffers are missing.
  int Wav2Mode(const float* samples);

  // Steps of Wav2Mode: the windowed magnitude spectrum, and the correlation
  // (-1..1) of the two lag curves over lags 1..63.
  void Spectr(const float* samples);
  double Corr() const;
};
