// Fixed-point inverse transform of one channel's 1024 lines (pre-twiddle,
// 512-point complex FFT in block floating point, post-twiddle,
// denormalisation) and the sine-window overlap-add.
#pragma once

#include <cstdint>

namespace kest {

// Synthesis state of one decoder: FFT work area, the inverse-transform
// outputs of this and the previous frame, and the ring of overlap-add frames.
struct SynthesisState {
  SynthesisState();  // everything zero, outRing[k] = frameBuffers[k]
  SynthesisState(const SynthesisState&) = delete;
  SynthesisState& operator=(const SynthesisState&) = delete;

  int32_t fftBuffer[1024];  // 512 complex values, re then im
  int32_t imdctCur[2][1024];
  int32_t imdctPrev[2][1024];
  int32_t frameBuffers[4][1024];
  // outRing[c]: the frame this call writes for channel c; outRing[2 + c]: the
  // frame written by the previous call.
  int32_t* outRing[4];
};

// Block-floating-point normalisation: shifts the values left until their
// peak magnitude (at least 16384) exceeds 0x2FFFFFFF; subtracts the shift
// from *exponent.
void renorm(int32_t* buf, int32_t* exponent, int count);

// Saturates every sample to +-limit and shifts it left by `shift` (1..31).
void DecodeFrameClampLoop(int32_t* x, int shift, int32_t limit);

// Inverse transform of x[0..1023] in place, using s.fftBuffer.
void InverseTransform(SynthesisState& s, int32_t* x);
// The plain form of the same transform (a renorm pass after every FFT
// stage); the reference InverseTransform is checked against.
void InverseTransformReference(SynthesisState& s, int32_t* x);

// Overlap-add of channel c's transform output x into outRing[c].
void OverlapAdd(SynthesisState& s, int c, const int32_t* x);

}  // namespace kest
