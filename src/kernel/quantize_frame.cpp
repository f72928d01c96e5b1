// Frame quantisation of the encoder kernel: band indices, quantised lines,
// side words and the post-hit flag of one analysed frame, and the frame's
// reconstruction exactly as the decoder will compute it. The reconstruction
// runs the dequantiser, noise fill and high-band steps of the decoding
// library itself, so the two cannot drift apart.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "analysis/quant_tables.h"
#include "decoder/bitstream/frame_syntax.h"
#include "decoder/bitstream/wrap_int.h"
#include "decoder/signal/pow_tables.h"
#include "kernel/kernel_forms.h"
#include "kernel/kernel_state.h"

namespace kest::kernel {

namespace {

constexpr float kSpectrumScale = 32767.0f;
constexpr float kOutputScale = 16383.5f;
constexpr int kFirstCorrectedBand = 15;
constexpr float kSilentBandEnergy = 1e-8f;

// A line's step as the 64-bit integer mant x 2^(exp + 32), in single
// precision (exp lies in -32..0).
inline float StepValue(int32_t mant, int32_t exp) {
  const int shift = std::clamp(exp + 32, 0, 32);
  return static_cast<float>(static_cast<int64_t>(mant) * (int64_t{1} << shift));
}

inline int32_t Quantise(float x) { return ClampLine(RoundHalfAwayFloat(x)); }

inline int BandStart(int b) { return BandEdges[b]; }
inline int BandEnd(int b) { return BandEdges[b + 1]; }

}  // namespace

int32_t ClampLine(int32_t q) { return std::clamp(q, -kMaxValueMagnitude, kMaxValueMagnitude); }

int32_t SideWordFor(int32_t cmpUpDown) {
  const float f = static_cast<float>(1.0 - static_cast<double>(cmpUpDown) / 255.0);
  const float scaled = f * 44.0f;
  const int64_t t = static_cast<int64_t>(std::trunc(static_cast<double>(scaled) + 0.5)) - 3;
  return static_cast<int32_t>(std::clamp<int64_t>(t, 0, 31));
}

void QuantiseLines_c(const float* s0, const float* s1, LineSteps step0, LineSteps step1, int n, int32_t* q0,
                     int32_t* q1) {
  if (s1 == nullptr) {
    for (int i = 0; i < n; ++i) {
      const float x = s0[i] * 4294967296.0f / StepValue(step0.mant[i], step0.exp[i]);
      q0[i] = q1[i] = Quantise(x);
    }
    return;
  }
  for (int i = 0; i < n; ++i) {
    const float a = s0[i] * 1073741824.0f / StepValue(step0.mant[i], step0.exp[i]);
    const float b = s1[i] * 1073741824.0f / StepValue(step1.mant[i], step1.exp[i]);
    q0[i] = Quantise(a + b);
    q1[i] = Quantise(a - b);
  }
}

bool BandIndexCorrection(float origEnergy, float recEnergy, int band, int32_t* d) {
  const float r = origEnergy / (recEnergy * 1.004f);
  if (r == 0.0f || std::isinf(r) || std::isnan(r)) return false;
  const float v = std::log(std::sqrt(r)) / std::log(2.0f);
  const float steps = static_cast<float>(static_cast<double>(v) / QuantSteps[band]);
  *d = RoundHalfAway(steps);
  return true;
}

void QuantizeFrame(KernelState& k, float spectrum[2][1024], const int32_t quantIndex[2][32],
                   const int32_t cmpUpDown[2], int32_t postHit) {
  const bool stereo = k.channels >= 2;
  const int channels = stereo ? 2 : 1;

  // Scale, and the joint energy of each band.
  for (int b = 0; b < kCodedBands; ++b) {
    float sum = 0.0f;
    for (int i = BandStart(b); i < BandEnd(b); ++i) {
      k.scaled[0][i] = spectrum[0][i] * kSpectrumScale;
      sum += k.scaled[0][i] * k.scaled[0][i];
      if (stereo) {
        k.scaled[1][i] = spectrum[1][i] * kSpectrumScale;
        sum += k.scaled[1][i] * k.scaled[1][i];
      }
    }
    k.jointEnergy[b] = sum / static_cast<float>(BandEnd(b) - BandStart(b));
  }

  // Working band indices: the analysis gives bands 0..23; the upper bands
  // start from band 23's index.
  for (int c = 0; c < 2; ++c) {
    std::memcpy(k.bandIdx[c], quantIndex[c], sizeof k.bandIdx[c]);
    for (int b = kBalanceBands; b < kCodedBands; ++b) k.bandIdx[c][b] = k.bandIdx[c][kBalanceBands - 1];
  }
  lib::DequantQuants(k.dequant, k.bandIdx, channels, kBandIndexOffset);

  // Quantise the coded lines: one channel directly, two as sum and
  // difference.
  const auto quantiseLines = ChosenKernelForms().quantiseLines;
  const LineSteps steps[2] = {{k.dequant.stepMant[0], k.dequant.stepExp[0]},
                              {k.dequant.stepMant[1], k.dequant.stepExp[1]}};
  quantiseLines(k.scaled[0], stereo ? k.scaled[1] : nullptr, steps[0], steps[1], kCodedLines, k.lineQ[0],
                k.lineQ[1]);
  if (stereo) {

    // Stereo balance: above line 255 a frame without the post-hit flag
    // codes one signal, the sum or, where the difference has dominated the
    // band's recent frames, the difference.
    for (int b = 0; b < kBalanceBands; ++b) {
      int32_t sum = 0;
      for (int i = BandStart(b); i < BandEnd(b); ++i) {
        const int32_t m = k.lineQ[0][i];
        const int32_t s = k.lineQ[1][i];
        sum = WrapAdd(sum, WrapSub(WrapMul(m, m), WrapMul(s, s)));
      }
      k.balance[b] = WrapAdd(k.balance[b] >> 1, sum);
      if (postHit == 0) {
        for (int i = std::max(BandStart(b), kNoiseStart); i < BandEnd(b); ++i) {
          if (k.balance[b] < 0) k.lineQ[0][i] = k.lineQ[1][i];
          k.lineQ[1][i] = 0;
        }
      }
    }
  }

  const uint32_t seedAtFrame = k.noiseSeed;
  if (stereo) {
    // First reconstruction with the analysis steps, on a copy; its noise is
    // drawn again from the same seed by the final reconstruction below.
    for (int c = 0; c < 2; ++c) std::memcpy(k.lineR[c], k.lineQ[c], sizeof(int32_t) * kCodedLines);
    uint32_t seed = seedAtFrame;
    lib::Dequant(k.dequant, k.lineR, 2, &seed, postHit);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < kLineCount; ++i) k.recF[c][i] = 2.0f * static_cast<float>(k.lineR[c][i]);

    // Energy correction of the upper bands: move each index so that the
    // reconstructed band energy meets the analysed one.
    for (int c = 0; c < 2; ++c) {
      for (int b = 0; b < kCodedBands; ++b) {
        float rec = 0.0f;
        float orig = 0.0f;
        for (int i = BandStart(b); i < BandEnd(b); ++i) {
          rec += k.recF[c][i] * k.recF[c][i];
          orig += k.scaled[c][i] * k.scaled[c][i];
        }
        const float n = static_cast<float>(BandEnd(b) - BandStart(b));
        k.recEnergy[c][b] = rec / n;
        k.origEnergy[c][b] = orig / n;
      }
    }
    for (int b = kFirstCorrectedBand; b < kCodedBands; ++b) {
      if (k.jointEnergy[b] <= kSilentBandEnergy) continue;
      for (int c = 0; c < 2; ++c) {
        int32_t d = 0;
        if (BandIndexCorrection(k.origEnergy[c][b], k.recEnergy[c][b], b, &d))
          k.bandIdx[c][b] = WrapAdd(k.bandIdx[c][b], d);
        else
          k.bandIdx[c][b] = 1;
      }
    }
    for (int b = kFirstCorrectedBand; b < kCodedBands; ++b)
      for (int c = 0; c < 2; ++c) k.bandIdx[c][b] = std::max(k.bandIdx[c][b], 1);
  }

  // The coder record.
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < kCodedBands; ++b) k.bandIdx[c][b] = WrapAdd(k.bandIdx[c][b], kBandIndexOffset);
  HitFrame& f = *k.slots[0];
  for (int c = 0; c < channels; ++c) {
    std::memcpy(f.bandIndex[c], k.bandIdx[c], sizeof(int32_t) * kCodedBands);
    const int n = (c == 0 || postHit != 0) ? kCodedLines : kNoiseStart;
    std::memcpy(f.quantLines[c], k.lineQ[c], sizeof(int32_t) * n);
    std::fill(f.quantLines[c] + n, f.quantLines[c] + kLineCount, 0);
  }
  f.postHit = postHit;

  // Final reconstruction with the coded indices, the decoder's way.
  lib::DequantQuants(k.dequant, k.bandIdx, channels, 0);
  k.noiseSeed = seedAtFrame;
  lib::Dequant(k.dequant, k.lineQ, channels, &k.noiseSeed, postHit);

  for (int c = 0; c < channels; ++c) f.sideWord[c] = SideWordFor(cmpUpDown[c]);
  // With one channel the keep decision still compares both words; channel
  // 1's word is held at its block-start value so that it never differs.
  if (!stereo) f.sideWord[1] = 31;

  for (int c = 0; c < channels; ++c) HighBandNoiseFill(k.dequant, k.lineQ[c], f.sideWord[c], &k.noiseSeed);

  // Rotate: the record just written moves to slots[1]; the oldest becomes
  // the next slots[0].
  HitFrame* oldest = k.slots[kSlotCount - 1];
  for (int s = kSlotCount - 1; s > 0; --s) k.slots[s] = k.slots[s - 1];
  k.slots[0] = oldest;

  for (int c = 0; c < channels; ++c)
    for (int i = 0; i < kLineCount; ++i) spectrum[c][i] = static_cast<float>(k.lineQ[c][i]) / kOutputScale;
}

}  // namespace kest::kernel
