#include "decoder/dequant.h"

#include <algorithm>

#include "decoder/pow_tables.h"
#include "decoder/wrap_int.h"

namespace kest {

namespace {

constexpr int32_t NoiseGainTable[33] = {0, 1, 2, 4, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
                                        8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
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

// The five-line neighbourhood of every line (i - 2 .. i + 2, clamped at the
// ends): every band but the first spans at least 9 lines, so it covers at
// most two bands, `low[i]` and the one above, with `lowCount[i]` of the five
// lines in the lower one.
struct LineBands {
  uint8_t low[kLineCount];
  uint8_t lowCount[kLineCount];
  LineBands() {
    uint8_t band[kLineCount];
    for (int b = 0; b < kPowBands; ++b)
      for (int i = BandEdges[b]; i < BandEdges[b + 1]; ++i) band[i] = static_cast<uint8_t>(b);
    for (int i = 0; i < kLineCount; ++i) {
      low[i] = band[std::max(i - 2, 0)];
      lowCount[i] = 0;
      for (int k = -2; k <= 2; ++k) lowCount[i] += band[std::clamp(i + k, 0, kLineCount - 1)] == low[i] ? 1 : 0;
    }
  }
};
const LineBands& Bands() {
  static const LineBands lb;
  return lb;
}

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
// step, so the sum is five times it; only lines within two of a band edge
// mix two bands.
void SmoothRow(DequantTables& t, int c, const int32_t* m, const int32_t* e) {
  const LineBands& lb = Bands();
  auto mixed = [&](int i) {
    const int bl = lb.low[i], nl = lb.lowCount[i], bh = std::min(bl + 1, kPowBands - 1);
    const int32_t emax = nl == 5 ? e[bl] : std::max(e[bl], e[bh]);
    const int shl = emax - e[bl], shh = emax - e[bh];
    uint32_t sum = 0;
    if (shl < 32) sum += static_cast<uint32_t>(nl) * (static_cast<uint32_t>(m[bl]) >> shl);
    if (nl < 5 && shh < 32) sum += static_cast<uint32_t>(5 - nl) * (static_cast<uint32_t>(m[bh]) >> shh);
    t.stepMant[c][i] = static_cast<int32_t>(sum);
    t.stepExp[c][i] = emax;
  };
  for (int b = 0; b < kPowBands; ++b) {
    const int lo = BandEdges[b], hi = BandEdges[b + 1];
    const int in0 = b == 0 ? lo : lo + 2;                // first line with all five in the band
    const int in1 = b == kPowBands - 1 ? hi : hi - 2;    // end of those lines
    for (int i = lo; i < in0; ++i) mixed(i);
    std::fill(t.stepMant[c] + in0, t.stepMant[c] + in1, static_cast<int32_t>(static_cast<uint32_t>(m[b]) * 5u));
    std::fill(t.stepExp[c] + in0, t.stepExp[c] + in1, e[b]);
    for (int i = in1; i < hi; ++i) mixed(i);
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
  // Noise gain from the count of non-zero quantised values of channel 0 in a
  // 32-line window around each line of 256..703.
  int32_t prefix[kCodedLines - kNoiseStart + 1];
  prefix[0] = 0;
  for (int j = kNoiseStart; j < kCodedLines; ++j)
    prefix[j - kNoiseStart + 1] = prefix[j - kNoiseStart] + (lines[0][j] != 0 ? 1 : 0);
  for (int i = kNoiseStart; i < kCodedLines; ++i) {
    const int w = std::clamp(i - 15, kNoiseStart, 672);
    const int count = prefix[w + 32 - kNoiseStart] - prefix[w - kNoiseStart];
    t.noiseGain[i] = NoiseGainTable[count];
  }

  // Replication of the uncoded high band from lower lines, both rows.
  for (int c = 0; c < 2; ++c)
    for (int u = 0; u < 5; ++u)
      for (int k = 0; k < 64; ++k)
        lines[c][kCodedLines + 64 * u + k] = lines[c][ReplicationSources[u] + k];

  auto noise = [&t](int i, int32_t n) { return (n * t.noiseGain[i] + 8192) >> 14; };

  if (channels == 2) {
    auto plain = [&](int i) {
      const int32_t a = lines[0][i];
      const int32_t b = lines[1][i];
      lines[0][i] = ApplyStep(WrapAdd(a, b), t.stepMant[0][i], -t.stepExp[0][i]);
      lines[1][i] = ApplyStep(WrapSub(a, b), t.stepMant[1][i], -t.stepExp[1][i]);
    };
    for (int i = 0; i < kNoiseStart; ++i) plain(i);
    for (int i = kCodedLines; i < kLineCount; ++i) plain(i);
    Draw draw(noiseSeed);
    for (int i = kNoiseStart; i < kCodedLines; ++i) {
      const int32_t a128 = WrapMul(lines[0][i], 128);
      const int32_t b128 = postHit ? WrapMul(lines[1][i], 128) : 0;
      const int32_t nl = noise(i, NoiseSample(draw));
      const int32_t nr = noise(i, NoiseSample(draw));
      lines[0][i] = ApplyStep(WrapAdd(WrapAdd(a128, b128), nl), t.stepMant[0][i], 7 - t.stepExp[0][i]);
      lines[1][i] = ApplyStep(WrapAdd(WrapSub(a128, b128), nr), t.stepMant[1][i], 7 - t.stepExp[1][i]);
    }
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
  auto mag = [lines](int j) { return static_cast<int32_t>(Magnitude(lines[j])); };
  int32_t sum = 0;
  for (int j = 673; j <= 736; ++j) sum = WrapAdd(sum, mag(j));
  for (int i = kCodedLines; i < kLineCount; ++i) {
    if (i > kCodedLines && i <= 991) sum = WrapAdd(WrapSub(sum, mag(i - 32)), mag(i + 32));
    env[i - 576] = sum >> 6;
  }

  int32_t A = 0;
  int32_t B = 0;
  HighBandWeights(sideWord, &A, &B);
  LocalDraw draw(noiseSeed);
  for (int i = kCodedLines; i < kLineCount; ++i) {
    const int32_t r1 = static_cast<int32_t>(draw.Next());
    const int32_t r2 = static_cast<int32_t>(draw.Next());
    const int32_t tn =
        WrapAdd(WrapMul(r1 + r2 - 32768, 25 * A), WrapMul(-819200, A)) >> 14;
    lines[i] = WrapAdd(WrapMul(lines[i], B) >> 6, WrapMul(tn, env[i - 576]) >> 11);
  }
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
