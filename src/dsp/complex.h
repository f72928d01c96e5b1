// Single-precision complex value of the signal-processing library. Arrays of
// complex_t are the FFT buffers: interleaved re, im, re, im, ...
#pragma once

#include <cstddef>
#include <type_traits>

namespace kest {

struct complex_t {
  float re;
  float im;

  constexpr complex_t() : re(0.0f), im(0.0f) {}
  constexpr complex_t(float r, float i) : re(r), im(i) {}

  constexpr float real() const { return re; }
  constexpr float imag() const { return im; }
  constexpr float energy() const { return re * re + im * im; }

  // Conjugate. A component whose magnitude lies strictly below 1e-20 (compared
  // in double precision) becomes exactly zero, so that tiny residues do not
  // turn into negative zeros or denormal noise.
  constexpr complex_t conj() const {
    float r = re;
    float i = im;
    if (static_cast<double>(r) > -1e-20 && static_cast<double>(r) < 1e-20) r = 0.0f;
    if (static_cast<double>(i) > -1e-20 && static_cast<double>(i) < 1e-20) i = 0.0f;
    return complex_t(r, -i);
  }

  constexpr complex_t operator+=(const complex_t& b) {
    re += b.re;
    im += b.im;
    return *this;
  }
  constexpr complex_t operator+(const complex_t& b) const { return complex_t(re + b.re, im + b.im); }
  constexpr complex_t operator-(const complex_t& b) const { return complex_t(re - b.re, im - b.im); }
  constexpr complex_t operator*(const complex_t& b) const {
    return complex_t(re * b.re - im * b.im, re * b.im + im * b.re);
  }
  // Division by 0 + 0j gives 0 + 0j.
  constexpr complex_t operator/(const complex_t& b) const {
    const float d = b.re * b.re + b.im * b.im;
    if (d == 0.0f) return complex_t();
    return complex_t((re * b.re + im * b.im) / d, (im * b.re - re * b.im) / d);
  }
  constexpr complex_t operator*(float f) const { return complex_t(re * f, im * f); }
  // Division by 0 gives 0 + 0j.
  constexpr complex_t operator/(float f) const {
    if (f == 0.0f) return complex_t();
    return complex_t(re / f, im / f);
  }
};

static_assert(sizeof(complex_t) == 8);
static_assert(offsetof(complex_t, re) == 0);
static_assert(offsetof(complex_t, im) == 4);
static_assert(std::is_trivially_copyable_v<complex_t>);
static_assert(std::is_standard_layout_v<complex_t>);

}  // namespace kest

// The math unit's integer square root lives in its own namespace so that it
// never hides the floating-point sqrt from unqualified calls in kest code.
namespace kest::bk_math {

// Double square root of an integer.
double sqrt(int v);

}  // namespace kest::bk_math
