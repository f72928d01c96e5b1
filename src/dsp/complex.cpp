#include "dsp/complex.h"

#include <cmath>

namespace kest {

double sqrt(int v) { return std::sqrt(static_cast<double>(v)); }

}  // namespace kest
