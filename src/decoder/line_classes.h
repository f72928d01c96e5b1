// Class tables of the spectral-line models: every line 0..704 has a class
// that starts at 0 and grows by one at each boundary line.
#pragma once

#include <array>
#include <cstdint>

namespace kest {

inline constexpr int kLineClassLines = 705;
inline constexpr int kLineClassCount[4] = {607, 133, 36, 270};

using LineClassTables = std::array<std::array<uint16_t, kLineClassLines>, 4>;

// kLineClass[t][i]: class of line i (0..704) in the (t + 1)-th class table.
// Constant-initialised, so it is ready before any other initialiser runs.
extern const LineClassTables kLineClass;

}  // namespace kest
