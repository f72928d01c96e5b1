#include "decoder/signal/dequant.h"

#include <algorithm>

#include "decoder/bitstream/wrap_int.h"
#include "decoder/signal/decoder_forms.h"
#include "decoder/signal/pow_tables.h"

namespace kest {

namespace {

constexpr int32_t ReplicationSources[5] = {128, 192, 64, 128, 192};

inline uint32_t Step(uint32_t x) { return x * 1664525u + 1013904223u; }

// Generator kept in a local word and stored back once after each loop.
class LocalDraw {
 public:
  explicit LocalDraw(uint32_t* seed) : seed_(seed), x_(*seed) {}
  ~LocalDraw() { *seed_ = x_; }
  LocalDraw(const LocalDraw&) = delete;
  LocalDraw& operator=(const LocalDraw&) = delete;
  uint32_t Next() {
    x_ = Step(x_);
    return x_ & 0xFFFFu;
  }

 private:
  uint32_t* seed_;
  uint32_t x_;
};

// Generator advanced on the caller's word at every step.
class SharedDraw {
 public:
  explicit SharedDraw(uint32_t* seed) : seed_(seed) {}
  uint32_t Next() { return noiseWhite(seed_); }

 private:
  uint32_t* seed_;
};

// One triangular noise sample from two steps: r1 + r2 - 65536.
template <class Draw>
inline int32_t NoiseSample(Draw& d) {
  const int32_t r1 = static_cast<int32_t>(d.Next());
  const int32_t r2 = static_cast<int32_t>(d.Next());
  return r1 + r2 - 65536;
}

// v x m shifted right by `shift` (0..39), low 32 bits.
inline int32_t ApplyStep(int32_t v, int32_t m, int shift) {
  return Low32((static_cast<int64_t>(v) * m) >> shift);
}

inline int ChannelRows(int channels) { return std::min(channels, 2); }

// Fills row c of the per-line steps with the band values, unsmoothed.
void FillRow(DequantTables& t, int c, const int32_t* m, const int32_t* e) {
  for (int b = 0; b < kPowBands; ++b) {
    std::fill(t.stepMant[c] + BandEdges[b], t.stepMant[c] + BandEdges[b + 1], m[b]);
    std::fill(t.stepExp[c] + BandEdges[b], t.stepExp[c] + BandEdges[b + 1], e[b]);
  }
}

// Five-line smoothing of row c over the unsmoothed band values (neighbours
// clamped at the ends): the steps of lines i - 2 .. i + 2 aligned to their
// largest exponent and added. Inside a band all five are the band's own
// step, so the sum is five times it. Every band from the second on spans at
// least 9 lines, so only the four lines around an edge mix two bands: lines
// edge - 2 .. edge + 1 take 4, 3, 2 and 1 of their five from the lower band
// (the first band's 3 lines included: line 1's clamped neighbours are
// 0, 0, 1, 2, 3). Line 0 and the last band's last lines stay inside.
void SmoothRow(DequantTables& t, int c, const int32_t* m, const int32_t* e) {
  int32_t* const mant = t.stepMant[c];
  int32_t* const expo = t.stepExp[c];
  auto five = [m](int b) { return static_cast<int32_t>(static_cast<uint32_t>(m[b]) * 5u); };
  // Whole runs of sixteen lines, in band order: a run that reaches into
  // the bands after it is written over by their own runs. The last band
  // (960..1023) ends with the row.
  for (int b = 0; b < kPowBands; ++b) {
    const int32_t mb = five(b), eb = e[b];
    for (int j = BandEdges[b]; j < BandEdges[b + 1]; j += 16)
      for (int k = 0; k < 16; ++k) {
        mant[j + k] = mb;
        expo[j + k] = eb;
      }
  }
  for (int b = 0; b + 1 < kPowBands; ++b) {
    const int32_t emax = std::max(e[b], e[b + 1]);
    const int shl = emax - e[b], shh = emax - e[b + 1];
    // A step shifted out entirely adds nothing.
    const uint32_t low = shl < 32 ? static_cast<uint32_t>(m[b]) >> shl : 0u;
    const uint32_t high = shh < 32 ? static_cast<uint32_t>(m[b + 1]) >> shh : 0u;
    int32_t* const mp = mant + BandEdges[b + 1] - 2;
    int32_t* const ep = expo + BandEdges[b + 1] - 2;
    for (uint32_t k = 0; k < 4; ++k) {
      mp[k] = static_cast<int32_t>((4u - k) * low + (k + 1u) * high);
      ep[k] = emax;
    }
  }
}

// The per-line steps from the band indices: one table entry per band and
// channel, filled over the band's lines, then smoothed over five lines on
// the rows of the coded channels.
void DequantQuantsImpl(DequantTables& t, const int32_t bandIndex[2][32], int channels,
                       int offset) {
  auto index = [offset](int32_t q) {
    const int64_t v = static_cast<int64_t>(q) + offset;
    return static_cast<int>(std::clamp<int64_t>(v, 0, kPowIndices - 1));
  };
  const int rows = channels < 2 ? 1 : 2;
  const int set = channels < 2 ? kPowSetMono : kPowSetStereo;
  int32_t m[2][kPowBands], e[2][kPowBands];
  for (int c = 0; c < rows; ++c)
    for (int b = 0; b < kPowBands; ++b) PowStep(set, b, index(bandIndex[c][b]), &m[c][b], &e[c][b]);
  if (channels < 2) {
    // Both rows take the one channel's steps; only row 0 is smoothed.
    FillRow(t, 1, m[0], e[0]);
    if (channels <= 0) FillRow(t, 0, m[0], e[0]);
    else SmoothRow(t, 0, m[0], e[0]);
    return;
  }
  for (int c = 0; c < 2; ++c) SmoothRow(t, c, m[c], e[c]);
}

template <class Draw>
void DequantImpl(DequantTables& t, int32_t lines[2][kLineCount], int channels, uint32_t* noiseSeed,
                 int postHit) {
  // Noise gain from the count of non-zero quantised values of channel 0 in
  // the 32-line window w .. w + 31, w = clamp(i - 15, 256, 672), of each line
  // i of 256..703.
  ChosenDecoderForms().noiseGains(lines[0], t.noiseGain);

  // Replication of the uncoded high band from lower lines, both rows.
  for (int c = 0; c < 2; ++c)
    for (int u = 0; u < 5; ++u)
      for (int k = 0; k < 64; ++k)
        lines[c][kCodedLines + 64 * u + k] = lines[c][ReplicationSources[u] + k];

  auto noise = [&t](int i, int32_t n) { return (n * t.noiseGain[i] + 8192) >> 14; };

  if (channels == 2) {
    // The generator word is the caller's, whichever way it is drawn.
    ChosenDecoderForms().dequantStereo(lines, t.stepMant, t.stepExp, t.noiseGain, postHit, noiseSeed);
  } else if (channels > 0) {
    for (int c = 0; c < ChannelRows(channels); ++c) {
      for (int i = 0; i < kNoiseStart; ++i)
        lines[c][i] = ApplyStep(lines[c][i], t.stepMant[c][i], -t.stepExp[c][i]);
      for (int i = kCodedLines; i < kLineCount; ++i)
        lines[c][i] = ApplyStep(lines[c][i], t.stepMant[c][i], -t.stepExp[c][i]);
      Draw draw(noiseSeed);
      for (int i = kNoiseStart; i < kCodedLines; ++i) {
        const int32_t n = noise(i, NoiseSample(draw));
        lines[c][i] = ApplyStep(WrapAdd(WrapMul(lines[c][i], 128), n), t.stepMant[c][i],
                                7 - t.stepExp[c][i]);
      }
    }
  }
}

}  // namespace

uint32_t noiseWhite(uint32_t* state) {
  *state = Step(*state);
  return *state & 0xFFFFu;
}

void DequantQuants(DequantTables& t, const int32_t bandIndex[2][32], int channels, int offset) {
  DequantQuantsImpl(t, bandIndex, channels, offset);
}

void Dequant(DequantTables& t, int32_t lines[2][kLineCount], int channels, uint32_t* noiseSeed,
             int postHit) {
  DequantImpl<LocalDraw>(t, lines, channels, noiseSeed, postHit);
}

void HighBandWeights(int sideWord, int32_t* A, int32_t* B) {
  const int32_t sw = sideWord;
  *A = (2 * sw * (((192 - 6 * sw) >> 2) + 64)) >> 6;
  *B = ((((6 * sw) >> 2) + 64) * (64 - 2 * sw)) >> 6;
}

void HighBandNoiseFill(DequantTables& t, int32_t lines[kLineCount], int sideWord,
                       uint32_t* noiseSeed) {
  // Envelope: mean magnitude over lines i - 31 .. i + 32 (the last window
  // repeated past line 1023); hbEnvelope[k] belongs to line 576 + k.
  int32_t* env = t.hbEnvelope;
  ChosenDecoderForms().highBandEnvelope(lines, env);

  int32_t A = 0;
  int32_t B = 0;
  HighBandWeights(sideWord, &A, &B);
  ChosenDecoderForms().highBandMix(lines, env, A, B, noiseSeed);
}

namespace lib {

void DequantQuants(DequantTables& t, const int32_t bandIndex[2][32], int channels, int offset) {
  DequantQuantsImpl(t, bandIndex, channels, offset);
}

void Dequant(DequantTables& t, int32_t lines[2][kLineCount], int channels, uint32_t* noiseSeed,
             int postHit) {
  DequantImpl<SharedDraw>(t, lines, channels, noiseSeed, postHit);
}

}  // namespace lib

}  // namespace kest
