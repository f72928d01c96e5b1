// The decoder's 32-band pseudo-QMF bank in 32-bit integers: analysis turns
// 32 time samples into 32 sub-band samples (four times the single-precision
// bank's scale), synthesis turns them back; analysis followed by synthesis
// has unity gain and a delay of 289 samples.
#pragma once

#include <cstdint>

namespace kest {

// The 320 window taps P[n] = c[2n] of the prototype window, in Q31.
const int32_t* QmfPrototypeQ31();

class DspFixedDctQMF {
 public:
  DspFixedDctQMF();  // zero histories, pointer tables in row order
  DspFixedDctQMF(const DspFixedDctQMF&) = delete;
  DspFixedDctQMF& operator=(const DspFixedDctQMF&) = delete;

  void Reset();
  // One analysis step: 32 new samples x (time order, within -2^18..2^18)
  // into 32 sub-band samples.
  void Analysis(int32_t* out, const int32_t* x);
  // One synthesis step: 32 sub-band samples into 32 time samples.
  void Synthesis(const int32_t* x, int32_t* out);
  // X[k] = sum x[m] cos(pi k (2m + 1) / 64), written into `in`.
  void DCTIV(const int32_t* x);
  // y[m] = in[0] + 2 sum_{k >= 1} in[k] cos(pi k (2m + 1) / 64), from `in`.
  void IDCTIV(int32_t* y);

  int32_t hist32[10][32];
  int32_t hist64[10][64];
  int32_t work[64];
  int32_t out[32];
  int32_t in[32];
  int32_t* ptr32[10];
  int32_t* ptr64[10];
};

}  // namespace kest
