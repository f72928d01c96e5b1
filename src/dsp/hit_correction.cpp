// Single-precision gain steps and measurements of the hit correction.
#include "dsp/hit_correction.h"

#include <algorithm>
#include <cmath>

#include "decoder/bitstream/wrap_int.h"
#include "decoder/signal/hit_gain_rules.h"

namespace kest {

namespace {

constexpr int kRows = 32;
constexpr int kBands = kHitBands;
constexpr int kFirstBand = kHitFirstBand;

// A factor used as a divisor; zero only for gains far outside the coded
// range, where the sample is then left at its own scale.
float Divisor(int32_t f) { return static_cast<float>(f != 0 ? f : 1); }

// Rows from..to-1 of block scaled by rec's gains at the record-times t + m.
// Forwards (the post-correction) or inverted (the pre-correction); m and pm
// are the marks of rec and prev in the chain that applies them.
template <bool kInverse>
void ApplyRecord(float* block, const HitLevelRecord* rec, const HitLevelRecord* prev, int from,
                 int to, int32_t m, int32_t pm) {
  auto plain = [&](int32_t t, const HitRamp& ramp) {
    float* x = block + kBands * t;
    for (int j = kFirstBand; j < kBands; ++j) {
      const int32_t g = rec->grid[ramp.row][j];
      const float f = Divisor(HitPlainFactor(g, ramp.weight));
      const bool divide = kInverse ? g < 0 : g > 0;
      x[j] = divide ? x[j] * 32.0f / f : (x[j] * 0.03125f) * f;
    }
  };
  auto blended = [&](int32_t t, const HitBlend& blend) {
    float* x = block + kBands * t;
    for (int j = kFirstBand; j < kBands; ++j) {
      const int32_t fc = HitBlendFactor(rec->grid[0][j]);
      const int32_t fp = HitBlendPrevFactor(prev->grid[7][j], blend);
      const int32_t b = HitBlendMix(blend.w, fp, fc);
      x[j] = kInverse ? x[j] * 1024.0f / Divisor(b) : (x[j] * (1.0f / 1024.0f)) * static_cast<float>(b);
    }
  };
  ForEachHitGainRow(rec, prev, from, to, m, pm, plain, blended);
}

// A non-negative float quotient as an integer ratio: truncated, saturated at
// the 32-bit range (NaN counts as 0).
int32_t RatioOf(float quotient) {
  const double d = quotient;
  if (!(d > -2147483648.0)) return d < 0 ? INT32_MIN : 0;
  if (d >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(d);
}

int32_t RatioOf(uint64_t num, uint64_t den) {
  const uint64_t q = num / den;
  return q > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(q);
}

// Level of the trend T over the local level L, +-200.
int32_t TrendLevel(float trend, float local) {
  int32_t v;
  if (trend >= local) {
    v = local == 0.0f ? 200 : VuchLogMetr(RatioOf(trend * 32.0f / local));
  } else {
    v = trend == 0.0f ? -200 : -VuchLogMetr(RatioOf(local * 32.0f / trend));
  }
  return std::clamp(v, -200, 200);
}

}  // namespace

void DecShObrOkn(float* block, const HitLevelRecord* rec, const HitLevelRecord* prev, int from,
                 int to) {
  ApplyRecord<false>(block, rec, prev, from, to, rec->mark, prev->mark);
}

void CodShObrOkn(float* block, const HitLevelRecord* rec, const HitLevelRecord* prev, int from,
                 int to) {
  ApplyRecord<true>(block, rec, prev, from, to, rec->analysisMark, prev->analysisMark);
}

void HitChainStep(float* block, HitLevelRecord* const* R) {
  ForEachHitChainSpan(R, [block](const HitLevelRecord* rec, const HitLevelRecord* prev,
                                 int32_t from, int32_t to) {
    DecShObrOkn(block, rec, prev, from, to);
  });
}

float GetQMFOtch(const float* const* set, int slot, int band) {
  if (slot < 0) return std::fabs(set[0][kBands * (slot + kRows) + band]);
  if (slot >= kRows) return std::fabs(set[2][kBands * (slot - kRows) + band]);
  return std::fabs(set[1][kBands * slot + band]);
}

void AnalizeGrid(const float* const* chanSet, const float* const* mixSet, int slot, int chanOnly,
                 int32_t grid[8][32]) {
  slot = std::clamp(slot, 0, kRows - 1);
  for (int p = 0; p < 8; ++p) {
    grid[p][0] = 0;
    grid[p][1] = 0;
  }
  for (int c = kFirstBand; c < kBands; ++c) {
    const int lo = c - 1;
    const int hi = std::min(c + 1, kBands - 1);
    const float* const* set = (chanOnly == 0 && c >= 8 && c <= 21) ? mixSet : chanSet;
    auto weighted = [&](int row) {
      return GetQMFOtch(set, row, lo) + 2.0f * GetQMFOtch(set, row, c) + GetQMFOtch(set, row, hi);
    };

    // Background before the current matrix (first half of the previous one)
    // and after it (second half of the next one).
    float before = 0.0f;
    float after = 0.0f;
    for (int r = 0; r < 16; ++r) before += weighted(r - kRows);
    for (int r = 16; r < 32; ++r) after += weighted(r + kRows);

    for (int p = 0; p < 8; ++p) {
      const int t = slot + p;
      const float trend =
          before / 64.0f + static_cast<float>(t + 20) * (after / 64.0f - before / 64.0f) / 79.0f;
      // Smoothing kernels of total weight 16: four rows at the edges, three
      // rows weighted 1, 2, 1 inside.
      int firstRow;
      int rows;
      if (p == 0) {
        firstRow = t - 7;
        rows = 4;
      } else if (p == 7) {
        firstRow = t - 4;
        rows = 4;
      } else {
        firstRow = t - 5;
        rows = 3;
      }
      float side = 0.0f;
      float centre = 0.0f;
      for (int i = 0; i < rows; ++i) {
        const int row = firstRow + i;
        const float w = (rows == 3 && i == 1) ? 2.0f : 1.0f;
        side += w * (GetQMFOtch(set, row, lo) + GetQMFOtch(set, row, hi));
        centre += w * GetQMFOtch(set, row, c);
      }
      const float local = (side + 2.0f * centre) / 16.0f;
      grid[p][c] = TrendLevel(trend, local);
    }
  }
}

uint64_t HitMagnitudeQ20(const complex_t& x) {
  // Far beyond any signal; leaves room for the factor 32 of the ratios.
  constexpr double kCeiling = 72057594037927936.0;  // 2^56
  const float magnitude = std::sqrt(x.re * x.re + x.im * x.im);
  const double v = magnitude * 1048576.0f + 0.5f;
  if (!(v > 0.0)) return 0;
  if (v >= kCeiling) return static_cast<uint64_t>(kCeiling);
  return static_cast<uint64_t>(v);
}

void CompensShBl(const complex_t* input, const complex_t* recon, int32_t* grid, int32_t t) {
  constexpr int32_t kStep = 170;
  constexpr int32_t kLimit = 240;
  const int32_t r0 = 4 - std::min(t, 3);
  const int32_t r1 = t < 30 ? 7 : 36 - t;
  for (int32_t r = r0; r < r1; ++r) {
    const int32_t row = t + r - 4;
    if (r < 0 || r > 7 || row < 0 || row >= kRows) continue;
    int32_t* cells = grid + kBands * r;
    for (int b = kFirstBand; b < kBands; ++b) {
      const uint64_t a = HitMagnitudeQ20(input[kBands * row + b]);
      const uint64_t c = HitMagnitudeQ20(recon[kBands * row + b]);
      if (a < c) {
        // The corrected reconstruction is louder: more attenuation.
        const int32_t g = a > 0 ? VuchLogMetr(RatioOf(c * 32, a)) : 904;
        cells[b] = std::min(WrapAdd(cells[b], std::min(g, kStep)), kLimit);
      } else {
        const int32_t g = c > 0 ? VuchLogMetr(RatioOf(a * 32, c)) : 0;
        cells[b] = std::max(WrapSub(cells[b], std::min(g, kStep)), -kLimit);
      }
    }
  }
}

}  // namespace kest
