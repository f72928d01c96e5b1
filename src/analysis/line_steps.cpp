/*
 * Fills two global step tables (a one-channel set and a stereo set) of mantissa/exponent pairs per
 * band and index on first use, then turns per-band indices into one step per line and sums each
 * line with its four neighbours. Every public entry calls BuildAnalysisStepTables first, so
 * call_once fills the tables before any read, even from several threads.
 */
#include "analysis/line_steps.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "analysis/quant_tables.h"

namespace kest {
namespace {

struct StepSet {
  int32_t mant[kStepBands][kStepIndices];
  int32_t exp[kStepBands][kStepIndices];
};

StepSet g_monoSet;
StepSet g_stereoSet;
std::once_flag g_stepOnce;

// Entry of the step k x 2^(s (i - 4090)): exponent floor(log2 v) - 15
// clamped to -32..0, mantissa v x 2^-e rounded half up; a zero mantissa
// gives (0, -32), one beyond 31 bits (0x7FFFFFFF, -32).
void MakeEntry(double k, double s, int index, int32_t* mant, int32_t* exp) {
  // Index 4090 gives exactly k: for k = 0.2, frexp yields 0.8 x 2^-2, so binExp = -2, e = -2 - 1 -
  // 15 = -18 and m = floor(52428.8 + 0.5) = 52429. Unclamped mantissas lie in 2^15..2^16-1.
  const double v = k * std::pow(2.0, s * (index - 4090));
  int e = -32;
  if (v > 0.0 && std::isfinite(v)) {
    int binExp = 0;
    std::frexp(v, &binExp);  // v = f 2^binExp, f in [0.5, 1)
    e = std::clamp(binExp - 1 - 15, -32, 0);
  }
  // When e is clamped to 0 a large v keeps its full size, which the 31-bit test below saturates;
  // the negated comparison also sends infinity and NaN to the saturated entry.
  const double m = std::floor(std::ldexp(v, -e) + 0.5);
  if (m == 0.0) {
    *mant = 0;
    *exp = -32;
  } else if (!(m <= 2147483647.0)) {
    *mant = 0x7FFFFFFF;
    *exp = -32;
  } else {
    *mant = static_cast<int32_t>(m);
    *exp = e;
  }
}

void BuildSets() {
  const double monoStep = 0.2;
  const double stereoStep = 0.2 / (2.0 * std::sqrt(2.0));
  for (int b = 0; b < kStepBands; ++b) {
    for (int i = 0; i < kStepIndices; ++i) {
      // Both sets share the band's exponent slope and differ only in the base step, the stereo one
      // being the one-channel step divided by 2 sqrt 2.
      MakeEntry(monoStep, QuantSteps[b], i, &g_monoSet.mant[b][i], &g_monoSet.exp[b][i]);
      MakeEntry(stereoStep, QuantSteps[b], i, &g_stereoSet.mant[b][i], &g_stereoSet.exp[b][i]);
    }
  }
}

}  // namespace

void BuildAnalysisStepTables() { std::call_once(g_stepOnce, BuildSets); }

void AnalysisStepEntry(bool stereo, int band, int index, int32_t* mant, int32_t* exp) {
  BuildAnalysisStepTables();
  const StepSet& set = stereo ? g_stereoSet : g_monoSet;
  *mant = set.mant[band][index];
  *exp = set.exp[band][index];
}

void FillLineSteps(const int32_t bandIndex[2][32], int channels, int offset, LineStepTables& out) {
  BuildAnalysisStepTables();
  const bool stereo = channels >= 2;
  const StepSet& set = stereo ? g_stereoSet : g_monoSet;
  for (int b = 0; b < kStepBands; ++b) {
    for (int c = 0; c < 2; ++c) {
      // The one-channel set serves both rows from channel 0's index.
      const int source = stereo ? c : 0;
      const int q = std::clamp(bandIndex[source][b] + offset, 0, kStepIndices - 1);
      for (int i = AnalysisBandEdges[b]; i < AnalysisBandEdges[b + 1]; ++i) {
        out.stepMant[c][i] = set.mant[b][q];
        out.stepExp[c][i] = set.exp[b][q];
      }
    }
  }
  // With no channels the rows keep the unsmoothed steps.
  if (channels <= 0) return;

  const int rows = std::min(channels, 2);
  for (int c = 0; c < rows; ++c) {
    // Work on copies so every line sums the unsmoothed steps of its neighbours; without them, line
    // i would read line i-1's already smoothed value.
    int32_t mant[1024];
    int32_t exp[1024];
    std::copy(out.stepMant[c], out.stepMant[c] + 1024, mant);
    std::copy(out.stepExp[c], out.stepExp[c] + 1024, exp);
    for (int i = 0; i < 1024; ++i) {
      int emax = -32;
      for (int d = -2; d <= 2; ++d) emax = std::max(emax, exp[std::clamp(i + d, 0, 1023)]);
      uint32_t sum = 0;  // a 32-bit sum that wraps like the decoder's
      for (int d = -2; d <= 2; ++d) {
        const int j = std::clamp(i + d, 0, 1023);
        // Each mantissa is shifted down to the largest exponent, e.g. 40000 at -18 beside -17 adds
        // 20000; shifts of 32 or more are skipped, as such a shift of a 32-bit value is undefined.
        const int shift = emax - exp[j];
        if (shift < 32) sum += static_cast<uint32_t>(mant[j]) >> shift;
      }
      out.stepMant[c][i] = static_cast<int32_t>(sum);
      out.stepExp[c][i] = emax;
    }
  }
}

}  // namespace kest
