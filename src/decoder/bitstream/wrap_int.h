// Integer helpers of the fixed-point signal path: 32-bit two's complement
// arithmetic that wraps instead of overflowing, the upper half of a 64-bit
// product, and shifts that never shift a negative value or by a bad count.
#pragma once

#include <cmath>
#include <cstdint>

namespace kest {

inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t WrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t WrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t WrapNeg(int32_t a) { return static_cast<int32_t>(0u - static_cast<uint32_t>(a)); }
// a << k with the bits above 32 dropped; k in 0..31.
inline int32_t WrapShl(int32_t a, int k) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) << k);
}
// Low 32 bits of a 64-bit value.
inline int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint64_t>(v)); }
// Upper 32 bits of the signed 64-bit product (an arithmetic shift by 32).
inline int32_t Hi(int32_t a, int32_t b) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * b) >> 32);
}
// A constant in Q31, rounded to nearest and saturated to the int32 range.
inline int32_t ToQ31(double v) {
  const double s = std::floor(v * 2147483648.0 + 0.5);
  if (s >= 2147483647.0) return 0x7FFFFFFF;
  if (s <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(s);
}
// Magnitude as an unsigned value, exact for INT32_MIN too.
inline uint32_t Magnitude(int32_t a) {
  return a < 0 ? 0u - static_cast<uint32_t>(a) : static_cast<uint32_t>(a);
}

}  // namespace kest
