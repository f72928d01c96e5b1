#include "analysis/psy_model.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "analysis/quant_tables.h"
#include "decoder/signal/pow_tables.h"

namespace {

using kest::BandEdges;
using kest::kPsyBands;
using kest::kPsyLines;

const float BandWeights[24] = {0.1125f, 0.281f, 0.394f, 0.451f, 0.564f, 0.62f, 0.676f, 0.761f,
                               0.789f,  0.817f, 0.84f,  0.862f, 0.884f, 0.9f,  0.92f,  1.33f,
                               1.38f,   1.44f,  1.49f,  1.53f,  1.56f,  1.6f,  1.64f,  1.68f};

// Weights of bands b-2 and b+2 in the spread (b-1, b, b+1 weigh 1), and of
// the current and previous frame in the temporal spread (the second previous
// weighs 1). The divisors are the sums of the weights.
constexpr float kOuterLow = 0.145924f;
constexpr float kOuterHigh = 0.38192397f;
constexpr float kSpreadDivisor = 3.527848f;
constexpr double kTemporalDivisor = 1.5278479754924774;
constexpr float kSmoothWeight = 0.05f;

constexpr int kFirstSplitBand = 15;

// Index offset of the analysis's band indices into the step tables.
constexpr int kStepIndexOffset = 4090;  // bands from here use the high threshold factor

int ClampBand(int b) { return std::clamp(b, 0, kPsyBands - 1); }

// Product of two int32 values and a sum of them, wrapping in 32 bits.
uint32_t WrapSquare(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  return u * u;
}

// Spread and smoothing of one band. The spread is formed in single precision;
// the smoothing in double, with the single-precision weight 0.05 (so the
// other weight is 1 - 0.05f = 0.9499999992549419), stored as float.
void SpreadBand(const float* energyRow, const float* ampRow, float* smoothRow,
                float (*history)[24], int b, int slot, bool first) {
  const float g = (kOuterLow * energyRow[ClampBand(b - 2)] + energyRow[ClampBand(b - 1)] +
                   energyRow[b] + energyRow[ClampBand(b + 1)] +
                   kOuterHigh * energyRow[ClampBand(b + 2)]) /
                  kSpreadDivisor;
  const double s = smoothRow[b];
  const double next = smoothRow[ClampBand(b + 1)];  // still last frame's value
  const double w = kSmoothWeight;
  smoothRow[b] = static_cast<float>(w * ampRow[b] +
                                    (1.0 - w) * std::sqrt(s * s + 0.25 * next * next) /
                                        std::sqrt(1.25));
  if (first) {
    for (int k = 0; k < 8; ++k) history[k][b] = g;
  } else {
    history[slot][b] = g;
  }
}

}  // namespace

namespace kest {

void PsyQuantiseLines_c(const float* s0, const float* s1, PsyLineSteps step0, PsyLineSteps step1, int n,
                        int32_t* qMid, int32_t* qSide) {
  const auto step = [](PsyLineSteps s, int i) { return ScaleByPowerOfTwo(static_cast<float>(s.mant[i]), s.exp[i]); };
  if (s1 == nullptr) {
    for (int i = 0; i < n; ++i) {
      const int32_t q = RoundHalfAwayFloat(s0[i] / step(step0, i));
      qMid[i] = q;
      qSide[i] = q;
    }
    return;
  }
  for (int i = 0; i < n; ++i) {
    const float u = s0[i] / step(step0, i) / 4.0f;
    const float v = s1[i] / step(step1, i) / 4.0f;
    qMid[i] = RoundHalfAwayFloat(u + v);
    qSide[i] = RoundHalfAwayFloat(u - v);
  }
}

}  // namespace kest

void PsyModel::Begin(int channelCount, const float* pair) {
  historySlot = 0;
  channels = channelCount >= 2 ? 2 : 1;
  firstCall = 1;
  std::fill(std::begin(zeroRun), std::end(zeroRun), 2);
  std::fill(std::begin(bandState), std::end(bandState), 1);
  std::fill(std::begin(balance), std::end(balance), 0);
  if (pair != nullptr) {
    basePair[0] = pair[0];
    basePair[1] = pair[1];
  }
}

void PsyModel::SetCorr(const float pair[2]) {
  curPair[0] = pair[0];
  curPair[1] = pair[1];
}

void PsyModel::ProcessCorr(MdctInterfaceData* record) {
  const float ratioA = curPair[0] / basePair[0];
  const float ratioB = curPair[1] / basePair[1];
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < kPsyBands; ++b)
      noise[c][b] = record->envelope[c][b] * (b < kFirstSplitBand ? ratioA : ratioB);
  for (int c = 0; c < 2; ++c) {
    const int source = channels == 2 ? c : 0;
    for (int b = 0; b < kPsyBands; ++b) record->quantIndex[c][b] = kest::BandQuantIndex(noise[source][b], b);
  }
}

// Allowed noise of a band from its spread history (current, previous and
// second previous frame), its smoothed amplitude and its amplitude. The
// temporal spread and its square root are taken in double precision, the
// square root of the current spread in single precision.
float PsyModel::Threshold(const float history[8][24], float smoothed, float amplitude,
                          int band) const {
  const int k = historySlot;
  const double t = (static_cast<double>(kOuterLow) * history[k][band] +
                    static_cast<double>(kOuterHigh) * history[(k + 7) & 7][band] +
                    static_cast<double>(history[(k + 6) & 7][band])) /
                   kTemporalDivisor;
  const double p = std::sqrt(t);
  const float h = std::sqrt(history[k][band]);
  const double s = smoothed;
  const double a = amplitude;
  const double m = std::max({static_cast<double>(h), p, 0.3 * s});
  const double limit = 1.4 * std::min(p, 2.0 * s);
  if (0.05 * m > a) return static_cast<float>(0.2 * (0.05 * m) > a ? 4.0 * a : 2.0 * a);
  if (a > limit) return static_cast<float>(std::max(0.2 * a, limit));
  return amplitude;
}

void PsyModel::RKT_make_quants(int c) {
  const int slot = historySlot;
  const bool first = firstCall != 0;
  if (first) {
    std::copy(amp[c], amp[c] + kPsyBands, smooth[c]);
    std::copy(amp2[c], amp2[c] + kPsyBands, smooth2[c]);
  }
  for (int b = 0; b < kPsyBands; ++b) SpreadBand(energy[c], amp[c], smooth[c], spread[c], b, slot, first);
  for (int b = kFirstSplitBand; b < kPsyBands; ++b)
    SpreadBand(energy2[c], amp2[c], smooth2[c], spread2[c], b, slot, first);

  for (int b = 0; b < kPsyBands; ++b) noise[c][b] = Threshold(spread[c], smooth[c][b], amp[c][b], b);

  for (int b = kFirstSplitBand; b < kPsyBands; ++b)
    noise2[c][b] = Threshold(spread2[c], smooth2[c][b], amp2[c][b], b);

  RKT_classic_correct_quants(c);
}

void PsyModel::RKT_classic_correct_quants(int c) {
  for (int b = 0; b < kPsyBands; ++b) {
    const int lo = BandEdges[b];
    const int width = BandEdges[b + 1] - lo;
    if (c == 0 && lo >= 6) {
      const int offset = b < 8 ? -10 : b <= 10 ? 0 : b <= 14 ? 5 : 10;
      int count = 0;
      for (int i = lo - 5; i < lo + width + 5; ++i)
        if (zeroRun[i] >= 3) ++count;
      const int pct = (100 * count) / (width + 10);
      if (pct > 60 + offset) bandState[b] = std::min(bandState[b] + 1, 3);
      if (pct < 45 + offset) bandState[b] = std::max(bandState[b] - 1, 0);
    }
    const double divisor = bandState[b] == 0 ? 1.0 : bandState[b] == 1 ? 1.3 : 1.7;
    noise[c][b] = static_cast<float>(noise[c][b] / divisor);
    noise2[c][b] = static_cast<float>(noise2[c][b] / divisor);
  }
}

void PsyModel::RKT_classic_update_correction() {
  for (int i = 0; i < kPsyLines; ++i) {
    if (qMid[i] != 0)
      zeroRun[i] = 0;
    else if (zeroRun[i] < INT32_MAX)
      ++zeroRun[i];
  }
}

void PsyModel::QuantiseLines(const MdctInterfaceData& record) {
  const auto quantiseLines = kest::ChosenAnalysisForms().psyQuantiseLines;
  const kest::PsyLineSteps steps0 = {steps.stepMant[0], steps.stepExp[0]};
  const kest::PsyLineSteps steps1 = {steps.stepMant[1], steps.stepExp[1]};
  quantiseLines(scaled[0], channels < 2 ? nullptr : scaled[1], steps0, steps1, kPsyLines, qMid, qSide);
  if (channels < 2) return;
  // Stereo balance per band; without a post-hit frame the side lines above
  // the always-kept range are dropped, and a side-heavy band keeps its side
  // values as the mid.
  for (int b = 0; b < kPsyBands; ++b) {
    uint32_t acc = static_cast<uint32_t>(balance[b] >> 1);
    for (int i = BandEdges[b]; i < BandEdges[b + 1]; ++i)
      acc += WrapSquare(qMid[i]) - WrapSquare(qSide[i]);
    balance[b] = static_cast<int32_t>(acc);
    if (record.postHit != 0) continue;
    for (int i = std::max(BandEdges[b], kest::kSideKeptLines); i < BandEdges[b + 1]; ++i) {
      if (balance[b] < 0) qMid[i] = qSide[i];
      qSide[i] = 0;
    }
  }
}

void PsyModel::ProcessPsy(MdctInterfaceData* record, const int* modeValue) {
  // Threshold factors: a positive mode value lowers both, a negative one
  // raises only the high-band factor.
  const float m = static_cast<float>(modeValue ? *modeValue : 0) * 0.03125f;
  const float d = 0.1f * m;
  const float thrA = m <= 0.0f ? basePair[0] : basePair[0] - d;
  const float thrB = basePair[1] - d;

  for (int c = 0; c < channels; ++c) {
    for (int b = 0; b < kPsyBands; ++b) {
      const int lo = BandEdges[b];
      const int hi = BandEdges[b + 1];
      float sum = 0.0f;
      for (int i = lo; i < hi; ++i) {
        scaled[c][i] = record->spectrum[c][i] * 32767.0f;
        sum += scaled[c][i] * scaled[c][i];
      }
      const float e = sum / static_cast<float>(hi - lo);
      energy[c][b] = energy2[c][b] = e;
      amp[c][b] = amp2[c][b] = std::sqrt(e);
    }
  }
  if (channels == 2) {
    for (int b = kFirstSplitBand; b < kPsyBands; ++b) {
      const float e = energy[0][b] + energy[1][b];
      energy[0][b] = energy[1][b] = e;
      amp[0][b] = amp[1][b] = std::sqrt(e);
    }
  }

  for (int c = 0; c < channels; ++c) RKT_make_quants(c);
  firstCall = 0;
  historySlot = (historySlot + 1) & 7;

  for (int b = 0; b < kFirstSplitBand; ++b) {
    const float f = BandWeights[b] * thrA;
    noise[0][b] *= f;
    noise[1][b] *= f;
  }
  for (int b = kFirstSplitBand; b < kPsyBands; ++b) {
    const float f = BandWeights[b] * thrB;
    if (record->postHit != 0) {
      noise[0][b] = noise2[0][b] * f;
      noise[1][b] = noise2[1][b] * f;
    } else if (channels == 2) {
      noise[0][b] = noise[1][b] = f * 0.5f * (noise[0][b] + noise[1][b]);
    } else {
      noise[0][b] = noise[1][b] = f * noise[0][b];
    }
  }

  for (int c = 0; c < 2; ++c) {
    const int source = channels == 2 ? c : 0;
    for (int b = 0; b < kPsyBands; ++b) {
      record->envelope[c][b] = noise[source][b];
      record->quantIndex[c][b] = kest::BandQuantIndex(noise[source][b], b);
    }
    for (int b = kPsyBands; b <= 28; ++b) record->quantIndex[c][b] = record->quantIndex[c][kPsyBands - 1];
  }

  kest::lib::DequantQuants(steps, record->quantIndex, channels, kStepIndexOffset);
  QuantiseLines(*record);
  RKT_classic_update_correction();
}
