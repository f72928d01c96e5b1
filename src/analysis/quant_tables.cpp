/*
 * Per-band quantiser steps and the band index: log2 of the noise amplitude plus five, divided by
 * the band's step.
 */
#include "analysis/quant_tables.h"

#include <cmath>

namespace kest {

const double QuantSteps[30] = {0.35, 0.33, 0.31, 0.27,  0.24,  0.2,  0.2,  0.2,  0.2,  0.2,
                               0.22, 0.24, 0.26, 0.28,  0.3,   0.2,  0.21, 0.22, 0.235, 0.248,
                               0.26, 0.28, 0.31, 0.35,  0.35,  0.39, 0.44, 0.5,  0.58, 0.58};

int32_t BandQuantIndex(float x, int band) {
  // For example, x = 3 in band 0 gives log2 8 = 3, and 3 / 0.35 = 8.57 rounds to 9.
  const float arg = std::fmax(5.0f, x + 5.0f);
  const float l = std::log(arg) / std::log(2.0f);
  const float y = static_cast<float>(static_cast<double>(l) / QuantSteps[band]);
  return RoundHalfAway(y);
}

}  // namespace kest
