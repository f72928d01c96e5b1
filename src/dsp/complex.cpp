/*
 * Defines bk_math's square root by widening the integer to double for std::sqrt.
 */
#include "dsp/complex.h"

#include <cmath>

namespace kest::bk_math {

double sqrt(int v) { return std::sqrt(static_cast<double>(v)); }

}  // namespace kest::bk_math
