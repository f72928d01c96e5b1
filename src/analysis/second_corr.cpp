#include "analysis/second_corr.h"

#include <cmath>

namespace kest {

const int32_t BitrateModel[9][9] = {
    {183312, 188409, 194879, 203530, 215826, 588203, 682263, 883955, 883955},
    {150028, 154202, 159304, 165761, 174360, 222853, 589282, 700289, 883955},
    {119271, 122557, 126418, 131067, 136840, 155530, 183704, 241999, 617172},
    {90313, 92785, 95594, 98844, 102651, 111479, 122251, 135874, 154119},
    {64723, 66336, 68243, 70425, 72893, 77227, 82156, 87820, 94473},
    {47381, 47924, 48625, 49526, 50694, 52559, 54760, 57270, 60091},
    {37023, 37367, 37680, 37967, 38259, 38758, 39327, 40014, 40848},
    {25345, 25831, 26332, 26836, 27341, 27873, 28385, 28873, 29335},
    {17568, 17760, 17968, 18193, 18434, 18701, 18992, 19306, 19647},
};

void ScalePair(double q, float pair[2]) {
  const double e = 0.75 * q - 3.0;
  pair[0] = static_cast<float>(std::exp(e) * 1.6);
  pair[1] = static_cast<float>(std::exp(e * 0.5) * 0.95);
}

}  // namespace kest

namespace {

// A measurement at least this far from the target is never taken as the one
// closest to it (its partner has no such limit).
constexpr double kFarAway = 1000000.0;
// Proposals outside this range restart the search.
constexpr double kLowestQuant = -2.0;
constexpr double kHighestQuant = 10.0;

}  // namespace

void SecondCorr::FullInit(double low, double high) {
  for (int i = 0; i < kest::kCorrHistory; ++i) quant[i] = bitrate[i] = 0.0;
  meanModeValue = 0.0;
  Init(low, high);
  quant[0] = kest::kInitialQuant;
  pass = 0;
}

void SecondCorr::Init(double low, double high) {
  lo = low;
  hi = high;
}

double SecondCorr::Restart() {
  quant[0] = kest::kInitialQuant;
  pass = 0;
  return kest::kInitialQuant;
}

// The bitrate model, shifted to pass through the measurement at the pass's
// own quantiser and mean mode value, is followed down to the target.
double SecondCorr::ModelStep(double measured, double target) const {
  const auto& M = kest::BitrateModel;
  double x = (meanModeValue + 128.0) * 0.03125;
  if (!(x >= 0.0)) x = 0.0;
  if (x > 7.99) x = 7.99;  // the mean of mode values stays below 8 anyway
  const int c = static_cast<int>(std::floor(x));
  const double fc = x - c;

  double y = quant[0] > 0.0 ? quant[0] : 0.0;
  if (y >= 8.0) y = 7.99;
  const int r = static_cast<int>(std::floor(y));
  const double fr = y - r;

  const double m0 = (M[r][c] * (1.0 - fr) + M[r + 1][c] * fr) * (1.0 - fc) +
                    (M[r][c + 1] * (1.0 - fr) + M[r + 1][c + 1] * fr) * fc;
  const double d = measured - m0;
  double v[9];
  for (int j = 0; j < 9; ++j) v[j] = M[j][c] * (1.0 - fc) + M[j][c + 1] * fc + d;

  for (int j = 1; j < 9; ++j) {
    if (v[j - 1] >= target && target > v[j]) {
      const double q = (j - 1) + (target - v[j - 1]) / (v[j] - v[j - 1]);
      // The step stands only when it moves the quantiser the right way.
      if ((measured >= target && q >= y) || (target >= measured && y >= q)) return q;
      return 0.0;
    }
  }
  return 0.0;
}

// The line through the measurement closest to the target and the best
// partner (on the other side of the target when there is one); sets flat
// when that line is flat.
double SecondCorr::SecantStep(int n, double target, bool* flat) const {
  const auto distance = [&](int i) { return std::fabs(target - bitrate[i]); };
  const auto above = [&](int i) { return bitrate[i] > target; };

  int i1 = 0;
  double best = kFarAway;
  for (int i = 0; i <= n; ++i) {
    if (distance(i) < best) {
      best = distance(i);
      i1 = i;
    }
  }
  bool mixed = false;
  for (int i = 1; i <= n; ++i)
    if (above(i) != above(0)) mixed = true;

  // The partner has no distance limit: the closest qualifying index wins
  // however far it lies.
  int i2 = 0;
  bool found = false;
  for (int i = 0; i <= n; ++i) {
    if (i == i1) continue;
    if (mixed && above(i) == above(i1)) continue;
    if (!found || distance(i) < best) {
      best = distance(i);
      i2 = i;
      found = true;
    }
  }

  const double dq = quant[i1] - quant[i2];
  if (dq == 0.0) return quant[n];
  const double slope = (bitrate[i1] - bitrate[i2]) / dq;
  if (slope == 0.0) {
    *flat = true;
    return 0.0;
  }
  return (target - (quant[i1] * bitrate[i2] - quant[i2] * bitrate[i1]) / dq) / slope;
}

double SecondCorr::CorrectMan(double measured) {
  const double target = (lo + hi) / 2.0;
  int n = pass;
  if (n < 0 || n >= kest::kCorrHistory) return Restart();  // never reached through the interface
  bitrate[n] = measured;

  // A larger quantiser must never have given a larger bitrate.
  for (int i = 0; i < n; ++i) {
    const bool consistent = (bitrate[n] >= bitrate[i] && quant[i] >= quant[n]) ||
                            (bitrate[i] >= bitrate[n] && quant[n] >= quant[i]);
    if (!consistent) return Restart();
  }

  // The history has room for one more proposal only while n + 1 < 16.
  if (n + 1 >= kest::kCorrHistory) return kest::kSearchOver;

  bool flat = false;
  const double q = n == 0 ? ModelStep(measured, target) : SecantStep(n, target, &flat);
  if (flat) return kest::kSearchOver;

  pass = n + 1;
  quant[n + 1] = q;
  if (q > kHighestQuant || q < kLowestQuant) return Restart();
  return q;
}
