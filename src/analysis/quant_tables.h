// Band layout, quantiser steps and the rounding rule of band indices.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace kest {

// Quantiser step of each band in log2 units. The analysis uses bands 0..23,
// the encoder kernel bands 15..28.
extern const double QuantSteps[30];

// The psychoacoustic bands are the first 24 bands of the shared band edge
// table (lines 0..703).
constexpr int kPsyBands = 24;
constexpr int kPsyLines = 704;   // lines analysed and quantised
constexpr int kSideKeptLines = 256;  // lines below which the side signal is always kept

// Rounds half away from zero by truncating |y| + 0.5, the addition done in
// the precision of T. Values outside the int32 range saturate and NaN gives
// 0, so no conversion is undefined. (Truncating |y| + 0.5 below 2^31 is the
// conversion to an integer itself.)
template <class T>
inline int32_t RoundHalfAwayIn(T y) {
  if (y != y) return 0;  // NaN
  if (y >= T(0)) {
    const T a = y + T(0.5);
    return a >= T(2147483648.0) ? INT32_MAX : static_cast<int32_t>(a);
  }
  const T a = -y + T(0.5);
  return a >= T(2147483648.0) ? INT32_MIN : -static_cast<int32_t>(a);
}

// The addition in double, so a float just below one half still rounds down.
inline int32_t RoundHalfAway(double y) { return RoundHalfAwayIn<double>(y); }

// The addition in single precision: y + 0.5f is rounded to float before it
// is truncated, so 0.49999997f rounds to 1 and an odd value from 2^23 up to
// the next even one. The line quantisers of the analysis and the encoder
// kernel round this way.
inline int32_t RoundHalfAwayFloat(float y) { return RoundHalfAwayIn<float>(y); }

// m 2^e, exactly as std::ldexp(m, e): where 2^e is a normal float, the
// product with it is correctly rounded just as ldexp's result is.
inline float ScaleByPowerOfTwo(float m, int e) {
  if (e < -126 || e > 127) return std::ldexp(m, e);
  return m * std::bit_cast<float>(static_cast<uint32_t>(e + 127) << 23);
}

// Band index of an allowed noise amplitude x in band b:
// log2(max(5, x + 5)) in single precision, divided by the band's step.
int32_t BandQuantIndex(float x, int band);

}  // namespace kest
