/*
 * Builds the per-frame correction curve from the first pass's statistics. WeightedFrameSize scales
 * a frame's size by a position weight from a table built at compile time. SmoothFrameStats turns
 * sizes and modes into 31-frame window sums in place. ComputeCorrectionCurve then divides each
 * smoothed size by the pass's mean, looks up a multiplier by mode row and ratio class, and
 * rescales the multipliers so that their sum equals the frame count.
 */
#include "encoder/correction_curve.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace kest {

namespace {

struct WeightRun {
  int last;  // last position of the run
  int16_t weight;
};

constexpr int16_t kFirstWeights[26] = {1413, 1843, 1905, 1915, 1925, 1935, 1946, 1950, 1954,
                                       1958, 1962, 1966, 1968, 1970, 1972, 1974, 1976, 1978,
                                       1980, 1982, 1985, 1987, 1991, 1993, 1995, 1999};

constexpr WeightRun kWeightRuns[] = {
    {27, 2001},  {28, 2003},  {29, 2005},  {31, 2007},  {32, 2009},  {33, 2011},  {35, 2013},
    {36, 2015},  {38, 2017},  {39, 2019},  {41, 2021},  {43, 2023},  {46, 2025},  {48, 2028},
    {51, 2030},  {55, 2032},  {61, 2034},  {72, 2036},  {90, 2038},  {99, 2040},  {106, 2042},
    {113, 2044}, {120, 2046}, {126, 2048}, {133, 2050}, {142, 2052}, {172, 2054}, {183, 2056},
    {190, 2058}, {196, 2060}, {294, 2062}, {347, 2064}, {429, 2066}};

// Positions 0..25 take kFirstWeights one by one; each run then repeats its weight up to and
// including its last position, so the runs go in rising order of last.
constexpr std::array<int16_t, kBlockFrames> BuildWeights() {
  std::array<int16_t, kBlockFrames> w{};
  int pos = 0;
  for (int16_t v : kFirstWeights) w[size_t(pos++)] = v;
  for (const WeightRun& run : kWeightRuns) {
    while (pos <= run.last) w[size_t(pos++)] = run.weight;
  }
  return w;
}

constexpr std::array<int16_t, kBlockFrames> kWeights = BuildWeights();
static_assert(kWeights[26] == 2001 && kWeights[121] == 2048 && kWeights[429] == 2066);

constexpr double kThresholds[6] = {0.588, 0.769, 0.909, 1.1, 1.3, 1.7};

// Columns 0..2 per mode row; classes 3..6 take 1.0.
constexpr double kMultipliers[9][3] = {
    {0.75, 0.875, 0.9166},   {0.6875, 0.8437, 0.8958}, {0.625, 0.8125, 0.875},
    {0.5625, 0.7812, 0.8541}, {0.5, 0.75, 0.8333},     {0.5625, 0.7812, 0.8541},
    {0.625, 0.8125, 0.875},  {0.6875, 0.8437, 0.8958}, {0.75, 0.875, 0.9166}};

}  // namespace

int16_t BlockPositionWeight(int position) { return kWeights[size_t(std::clamp(position, 0, static_cast<int>(kBlockFrames) - 1))]; }

int32_t WeightedFrameSize(int32_t size, int32_t hitSize, int position) {
  // Adding 64 before the shift by 7 rounds to the nearest, and weight 2048 makes the result 16
  // times the size: size 1000 with hitSize 0 at position 121 gives (2048000 + 64) >> 7 = 16000.
  const int64_t weighted = (int64_t(size) - hitSize) * BlockPositionWeight(position) + 64;
  return int32_t(weighted >> 7);
}

int RatioClass(double ratio) {
  if (std::isnan(ratio)) return 0;
  for (int c = 0; c < 6; ++c) {
    if (ratio <= kThresholds[c]) return c;
  }
  return 6;
}

int ModeRow(double smoothedMode) {
  // Rounds half up for non-negative values: 3.5 gives row 4, and 8.7 gives 9, held at 8. The
  // negated test sends negatives and NaN to row 0.
  const double r = std::trunc(smoothedMode + 0.5);
  if (!(r >= 0.0)) return 0;
  return r >= 8.0 ? 8 : int(r);
}

double CurveMultiplier(int row, int ratioClass) {
  row = std::clamp(row, 0, 8);
  if (ratioClass >= 3) return 1.0;
  return kMultipliers[row][std::max(ratioClass, 0)];
}

int64_t SmoothFrameStats(FrameStat* stats, int n) {
  if (n <= 0) return 0;
  // Frame of window position j: mirrored before the start, the last frame
  // past the end.
  auto entry = [n](int j) { return std::min(std::abs(j), n - 1); };
  // The first window is positions -15..15. Frame 0 counts once and frames 1..15 twice, once for
  // themselves and once as the mirror of -j. With n = 1 every position reads frame 0, so both sums
  // are 31 times its values.
  int64_t modeSum = stats[0].man;
  int64_t sizeSum = stats[0].wsize;
  for (int j = 1; j <= 15; ++j) {
    modeSum += 2 * int64_t(stats[entry(j)].man);
    sizeSum += 2 * int64_t(stats[entry(j)].wsize);
  }
  int64_t total = 0;
  for (int i = 0; i < n; ++i) {
    // Sliding one place: position i + 16 comes in and i - 15 goes out. At i = 0 the outgoing -15
    // removes one of frame 15's two copies.
    const FrameStat& in = stats[entry(i + 16)];
    const FrameStat& out = stats[entry(i - 15)];
    modeSum += in.man - int64_t(out.man);
    sizeSum += in.wsize - int64_t(out.wsize);
    stats[i].ratio = double(sizeSum) / 496.0;
    stats[i].mult = double(modeSum) / 31.0;
    total += stats[i].wsize;
  }
  return total;
}

void ComputeCorrectionCurve(FrameStat* stats, int n, CurveFrameHook hook, void* context) {
  if (n <= 0) return;
  const int64_t total = SmoothFrameStats(stats, n);
  const double mean = double(total) / (16.0 * n);
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    FrameStat& s = stats[i];
    s.ratio = s.ratio / mean;
    const int c = RatioClass(s.ratio);
    const int row = ModeRow(s.mult);
    s.mult = CurveMultiplier(row, c);
    if (hook) hook(context, i, row, c, s);
    sum += s.mult;
  }
  // Every table multiplier is at least 0.5, so sum is positive. For example, two frames with 0.5
  // and 1.0 give scale 2 / 1.5 and multipliers 0.667 and 1.333.
  const double scale = double(n) / sum;
  for (int i = 0; i < n; ++i) stats[i].mult *= scale;
}

}  // namespace kest
