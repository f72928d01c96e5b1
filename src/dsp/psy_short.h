// Short-window transient detector over complex sub-band samples: keeps a
// history of per-band energies and compares, band by band, a short recent
// window with a longer window before it.
#pragma once

#include <cstdint>

#include "dsp/complex.h"

namespace kest {

struct psy_short {
  int32_t size;              // next history row to write, 256..511
  float energyA[512][32];    // per-row sub-band energies of the first input
  float energyB[512][32];    // the same for the second input
  int32_t resultDiff;        // 1 when the two inputs' scores differ by more than 60
  int32_t resultA;           // 1 when the first input's score exceeds 45
  int32_t resultB;           // 1 when the second input's score exceeds 45

  // Clears the histories (the result words start at 0).
  psy_short();
  // Clears both histories and restarts at row 256; the results are kept.
  void Init();

  // One stereo step over two arrays of 32 sub-band samples; sets the three
  // results and returns resultDiff.
  int32_t process_s(const complex_t* a, const complex_t* b);
  // One-input step over energyA: returns max(score - 45, 0), which it also
  // stores in resultDiff and resultA.
  int32_t process(const complex_t* a);

  // Scores above these thresholds set the results.
  static constexpr int kChannelLimit = 45;
  static constexpr int kDiffLimit = 60;
};

// Weight of each band's score: bands 0 and 1 never count.
inline constexpr int32_t kPsyShortBandWeight[32] = {0, 0, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                                                    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};

// One stereo step of psy_short (process_s): the plain routine is the
// reference; the SIMD one beside it gives the same bits (results, history and
// row), and process_s uses the form chosen in dsp_forms.h.
int32_t PsyShortStereo_c(psy_short& p, const complex_t* a, const complex_t* b);
#if defined(__x86_64__)
int32_t PsyShortStereo_avx2(psy_short& p, const complex_t* a, const complex_t* b);
#endif

}  // namespace kest
