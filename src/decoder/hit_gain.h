// Gain levels of the hit correction: level i (steps of 0.1 dB) as a Q5
// factor (32 = unity).
#pragma once

#include <cstdint>

namespace kest {

constexpr int kHitGainEntries = 912;
constexpr int kHitGainLevels = 905;  // levels 0..904; the tail repeats 904

// Entry i = nearest integer to 32 x 10^(i / 200) (halves up) for i = 0..904,
// entries 905..911 repeat entry 904. Built once, read-only.
const int32_t (&HitGainTable())[kHitGainEntries];

// Table index of a grid value G: |G|, limited to the table.
int HitGainIndex(int32_t g);

}  // namespace kest
