#include "dsp/psy_short.h"

#include <cstdlib>
#include <cstring>

#include "dsp/dsp_forms.h"

namespace kest {
namespace {

constexpr int kRows = 512;
constexpr int kHalf = 256;

// Writes the energies of one step's 32 sub-band samples into a history row.
void PushRow(float (*energy)[32], int32_t row, const complex_t* x) {
  for (int k = 0; k < 32; ++k) energy[row][k] = x[k].energy();
}

// At the end of the history the newer half moves down to rows 0..255: one
// block move every 256 steps instead of a ring.
void MoveDown(float (*energy)[32]) {
  std::memmove(energy[0], energy[kHalf], sizeof(float) * 32 * kHalf);
}

// Energy sums of every band in a history whose newest row is n - 1: the
// background (rows n-61..n-46) and the recent window (rows n-46..n-43), each
// band's sum taken in row order.
struct WindowSums {
  float background[32];
  float recent[32];
};

WindowSums SumWindows(const float (*energy)[32], int n) {
  WindowSums w{};
  for (int r = n - 61; r <= n - 46; ++r)
    for (int k = 0; k < 32; ++k) w.background[k] += energy[r][k];
  for (int r = n - 46; r <= n - 43; ++r)
    for (int k = 0; k < 32; ++k) w.recent[k] += energy[r][k];
  return w;
}

// Score of band k: its recent window (times 4) against its background. The
// floor 0.001 is added and the comparisons are made in double precision,
// without rounding back to float.
int BandScore(const WindowSums& w, int k) {
  const double g = static_cast<double>(w.background[k]) + 0.001;
  const double e = 4.0 * static_cast<double>(w.recent[k]) + 0.001;
  const int hits = (e > 5.0 * g ? 1 : 0) + (e > 10.0 * g ? 1 : 0) + (e > 20.0 * g ? 1 : 0);
  return kPsyShortBandWeight[k] * hits;
}

}  // namespace

psy_short::psy_short() : size(kHalf), energyA{}, energyB{}, resultDiff(0), resultA(0), resultB(0) {}

void psy_short::Init() {
  std::memset(energyA, 0, sizeof(energyA));
  std::memset(energyB, 0, sizeof(energyB));
  size = kHalf;
}

int32_t psy_short::process_s(const complex_t* a, const complex_t* b) {
  return ChosenDspForms().psyShortStereo(*this, a, b);
}

int32_t PsyShortStereo_c(psy_short& p, const complex_t* a, const complex_t* b) {
  int32_t& size = p.size;
  if (size < kHalf || size >= kRows) size = kHalf;
  PushRow(p.energyA, size, a);
  PushRow(p.energyB, size, b);
  if (++size == kRows) {
    MoveDown(p.energyA);
    MoveDown(p.energyB);
    size = kHalf;
  }

  const WindowSums windowsA = SumWindows(p.energyA, size);
  const WindowSums windowsB = SumWindows(p.energyB, size);
  int sumA = 0;
  int sumB = 0;
  int sumDiff = 0;
  for (int k = 0; k < 32; ++k) {
    const int sa = BandScore(windowsA, k);
    const int sb = BandScore(windowsB, k);
    sumA += sa;
    sumB += sb;
    sumDiff += std::abs(sa - sb);
  }
  p.resultDiff = sumDiff > psy_short::kDiffLimit ? 1 : 0;
  p.resultA = sumA > psy_short::kChannelLimit ? 1 : 0;
  p.resultB = sumB > psy_short::kChannelLimit ? 1 : 0;
  return p.resultDiff;
}

int32_t psy_short::process(const complex_t* a) {
  if (size < kHalf || size >= kRows) size = kHalf;
  PushRow(energyA, size, a);
  if (++size == kRows) {
    MoveDown(energyA);
    size = kHalf;
  }
  const WindowSums windowsA = SumWindows(energyA, size);
  int sumA = 0;
  for (int k = 0; k < 32; ++k) sumA += BandScore(windowsA, k);
  const int32_t excess = sumA > kChannelLimit ? sumA - kChannelLimit : 0;
  resultDiff = excess;
  resultA = excess;
  return excess;
}

}  // namespace kest
