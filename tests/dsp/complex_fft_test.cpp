/*
 * Tests the single-precision complex type and two FFT paths against a double-precision reference.
 * Noise builds a repeatable signal, Dft computes the exact transform in the same convention
 * (forward unscaled with a negative exponent, backward divided by n), and RelativeError compares
 * results as an energy ratio. RunFft runs either the table-driven fftsse_ex, handed the forward or
 * backward table block for size 2^n, or simp_furie. The tests check impulse responses, error
 * bounds per size, forward-then-inverse round trips, and that the dispatchers give output
 * bit-identical to the transform each one selects.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/complex.h"
#include "dsp/fft.h"

namespace kest {
namespace {

using cd = std::complex<double>;

// Deterministic test signal in -1..1.
std::vector<complex_t> Noise(int count, uint32_t seed) {
  std::vector<complex_t> v(count);
  uint32_t x = seed;
  auto next = [&x] {
    // The state wraps modulo 2^32. Read as signed and divided by 2^31, it gives a float in -1..1;
    // for example, 0x80000000 becomes -1.
    x = x * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int32_t>(x)) / 2147483648.0f;
  };
  for (auto& c : v) {
    c.re = next();
    c.im = next();
  }
  return v;
}

// Exact DFT in double precision in the transforms' convention.
std::vector<cd> Dft(const std::vector<complex_t>& x, bool forward) {
  const size_t n = x.size();
  std::vector<cd> out(n);
  const double sign = forward ? -1.0 : 1.0;
  // Angles from an exact index table to keep the reference accurate.
  std::vector<cd> root(n);
  // Each angle comes from the integer k directly rather than from repeated multiplication, so no
  // rounding error builds up across the table.
  for (size_t k = 0; k < n; ++k) root[k] = std::polar(1.0, sign * 2.0 * M_PI * double(k) / double(n));
  for (size_t k = 0; k < n; ++k) {
    cd sum = 0;
    // Reducing m*k modulo n maps every product onto one of the n precomputed roots. At n = 4096
    // the product stays below 2^24.
    for (size_t m = 0; m < n; ++m) sum += cd(x[m].re, x[m].im) * root[(m * k) % n];
    // Dividing the backward result by n is why an impulse transformed backward yields 1/count in
    // every bin.
    out[k] = forward ? sum : sum / double(n);
  }
  return out;
}

// sqrt(sum |a - b|^2 / sum |b|^2).
double RelativeError(const std::vector<complex_t>& a, const std::vector<cd>& b) {
  double err = 0, ref = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    err += std::norm(cd(a[i].re, a[i].im) - b[i]);
    ref += std::norm(b[i]);
  }
  // The reference needs nonzero energy; otherwise this divides by zero.
  return std::sqrt(err / ref);
}

double RelativeError(const std::vector<complex_t>& a, const std::vector<complex_t>& b) {
  std::vector<cd> bd(b.size());
  for (size_t i = 0; i < b.size(); ++i) bd[i] = cd(b[i].re, b[i].im);
  return RelativeError(a, bd);
}

void RunFft(bool table, std::vector<complex_t>& x, int n, int dir) {
  if (table) {
    // A nonzero dir means forward, so it selects the forward table.
    fftsse_ex(x.data(), n, dir, FftTableBlock(dir != 0 ? fft_forw_table() : fft_backw_table(), n));
  } else {
    simp_furie(x.data(), n, dir);
  }
}

TEST(ComplexT, ArithmeticAndZeroDivisors) {
  const complex_t a(3.0f, -2.0f);
  const complex_t b(0.5f, 4.0f);
  const complex_t p = a * b;
  // (3 - 2j)(0.5 + 4j) = 1.5 + 12j - 1j + 8 = 9.5 + 11j.
  EXPECT_FLOAT_EQ(p.re, 3.0f * 0.5f + 8.0f);
  EXPECT_FLOAT_EQ(p.im, 12.0f - 1.0f);
  const complex_t q = p / b;
  EXPECT_NEAR(q.re, a.re, 1e-6);
  EXPECT_NEAR(q.im, a.im, 1e-6);
  EXPECT_FLOAT_EQ(a.energy(), 13.0f);
  complex_t acc(1.0f, 1.0f);
  const complex_t r = (acc += a);
  EXPECT_EQ(acc.re, 4.0f);
  EXPECT_EQ(r.im, -1.0f);
  EXPECT_EQ((a / 2.0f).re, 1.5f);

  // Dividing by a zero complex or by a zero scalar yields 0 + 0j, not infinities or NaN.
  const complex_t z1 = a / complex_t(0.0f, 0.0f);
  const complex_t z2 = a / 0.0f;
  EXPECT_EQ(z1.re, 0.0f);
  EXPECT_EQ(z1.im, 0.0f);
  EXPECT_EQ(z2.re, 0.0f);
  EXPECT_EQ(z2.im, 0.0f);
  EXPECT_EQ(bk_math::sqrt(1024), 32.0);
}

TEST(ComplexT, ConjFlushesTinyComponents) {
  struct Case {
    float re, im, wantRe, wantIm;
  };
  // The cases bracket a 1e-20 threshold. Components below it, including 1e-20f, which rounds just
  // under 1e-20, are flushed to zero. Components at 2e-20 survive and only have their imaginary
  // part negated.
  const float nearest = 1e-20f;  // lies below 1e-20 in double precision
  ASSERT_LT(static_cast<double>(nearest), 1e-20);
  const Case cases[] = {
      {5e-21f, 5e-21f, 0.0f, 0.0f},
      {2e-20f, 2e-20f, 2e-20f, -2e-20f},
      {nearest, -nearest, 0.0f, 0.0f},
      {-3.0f, 1.0f, -3.0f, -1.0f},
  };
  for (const Case& c : cases) {
    const complex_t r = complex_t(c.re, c.im).conj();
    EXPECT_EQ(r.re, c.wantRe) << c.re;
    EXPECT_EQ(r.im, c.wantIm) << c.im;
  }
}

TEST(FftTables, EveryValueAndLayout) {
  const float* forw = fft_forw_table();
  const float* backw = fft_backw_table();
  EXPECT_EQ(FftTableBlock(forw, 16), forw);
  // Blocks are packed from the table's end, and the block for size 2^n takes 2^n floats. Block 16
  // therefore starts at 0, and block n starts at 131072 - 2^(n+1); for n = 3 that is 131072 - 16,
  // and for n = 2 it is 131064.
  EXPECT_EQ(FftTableBlock(forw, 3), forw + 131072 - 16);

  // Every block n = 2..16 holds w_i in groups of four: s then c - s, each
  // angle taken in single precision for its own block.
  for (int n = 2; n <= 16; ++n) {
    const int half = 1 << (n - 1);
    const float* fb = FftTableBlock(forw, n);
    const float* bb = FftTableBlock(backw, n);
    for (int i = 0; i < half; ++i) {
      const float theta = (static_cast<float>(i) * 3.14159274f) / static_cast<float>(half);
      const float s = std::sin(theta);
      const float c = std::cos(theta);
      // Twiddle i lands in a group of eight floats: its first value in the lower four, its second
      // value four places later. For example, i = 5 gives index 9, with its partner at 13.
      const int at = (i / 4) * 8 + i % 4;
      // The forward table stores -sin and cos + sin; the backward table stores sin and cos - sin.
      EXPECT_EQ(fb[at], -s) << n << " " << i;
      EXPECT_EQ(fb[at + 4], c + s) << n << " " << i;
      EXPECT_EQ(bb[at], s) << n << " " << i;
      EXPECT_EQ(bb[at + 4], c - s) << n << " " << i;
    }
  }
  // The 8-point block: w_0..w_3 of e^(-j pi i/4).
  const float* b8 = FftTableBlock(forw, 3);
  EXPECT_EQ(b8[0], -0.0f);
  EXPECT_EQ(b8[4], 1.0f);
  EXPECT_NEAR(b8[2], -1.0f, 1e-7);
  EXPECT_NEAR(b8[1], -std::sqrt(0.5f), 1e-7);
  EXPECT_NEAR(b8[5], 2 * std::sqrt(0.5f), 1e-6);
  // The 4-point block uses floats 0, 1, 4, 5 of its eight.
  const float* b4 = forw + 131064;
  EXPECT_EQ(b4[4], 1.0f);
  EXPECT_NEAR(b4[1], -1.0f, 1e-7);
  EXPECT_EQ(b4[2], 0.0f);
  EXPECT_EQ(b4[7], 0.0f);

  // Preparing a private table gives the shared one, bit for bit.
  std::vector<float> own(kFftTableSize, 7.0f);
  // Filling the buffer with 7.0 first shows that the prepare call writes every float.
  SG_internal_prepare_backw(own.data());
  EXPECT_EQ(0, std::memcmp(own.data(), backw, sizeof(float) * kFftTableSize));
}

TEST(Fft, ImpulseGivesOnesForwardAndOneOverNBackward) {
  for (bool table : {false, true}) {
    for (int n : {1, 3, 6, 9}) {
      const int count = 1 << n;
      for (int dir : {1, 0}) {
        std::vector<complex_t> x(count);
        x[0] = complex_t(1.0f, 0.0f);
        RunFft(table, x, n, dir);
        // A forward transform of a unit impulse is flat at 1; a backward transform is flat at
        // 1/count.
        const float want = dir != 0 ? 1.0f : 1.0f / count;
        for (const complex_t& v : x) {
          ASSERT_NEAR(v.re, want, 1e-7) << table << " " << n << " " << dir;
          ASSERT_NEAR(v.im, 0.0f, 1e-7);
        }
      }
    }
  }
}

// Relative error bounds against the exact transform: the table FFT stays
// within a few single-precision roundings (about 3e-7 at 512 points); the
// recurrence twiddles of simp_furie lose accuracy with size (about 1e-7 at 8
// points, 2.5e-5 at 512 and above).
double TableBound(int n) { return 5e-8 * (n + 1); }
// The recurrence bound rises in steps because the twiddle error grows with size.
double RecurrenceBound(int n) { return n <= 3 ? 1.5e-7 : (n <= 7 ? 2e-6 : 4e-5); }

// Both FFTs against the exact DFT for every size 2..4096 and both directions.
TEST(Fft, MatchesDoubleDft) {
  // Sizes stop at 4096 because the reference DFT costs n^2 operations.
  for (int n = 1; n <= 12; ++n) {
    const int count = 1 << n;
    const std::vector<complex_t> input = Noise(count, 17u + n);
    for (int dir : {1, 0}) {
      const std::vector<cd> ref = Dft(input, dir != 0);
      for (bool table : {false, true}) {
        std::vector<complex_t> x = input;
        RunFft(table, x, n, dir);
        const double err = RelativeError(x, ref);
        const double bound = table ? TableBound(n) : RecurrenceBound(n);
        EXPECT_LT(err, bound) << (table ? "fftsse_ex" : "simp_furie") << " n=" << n << " dir=" << dir;
      }
    }
  }
}

TEST(Fft, ForwardThenInverseRestoresInput) {
  for (int n = 1; n <= 16; ++n) {
    const std::vector<complex_t> input = Noise(1 << n, 101u + n);
    // simp_furie is checked only up to 4096 points, while sse_furie runs to 65536 points, the
    // largest table block. Each round-trip bound allows twice the error of a single pass.
    if (n <= 12) {
      std::vector<complex_t> x = input;
      simp_furie(x.data(), n, 1);
      simp_furie(x.data(), n, 0);
      EXPECT_LT(RelativeError(x, input), 2 * RecurrenceBound(n)) << "simp_furie n=" << n;
    }
    std::vector<complex_t> y = input;
    sse_furie(y.data(), n, 1);
    sse_furie(y.data(), n, 0);
    EXPECT_LT(RelativeError(y, input), 2 * TableBound(n)) << "fftsse_ex n=" << n;
  }
}

TEST(Fft, DispatchersPickTheirTransforms) {
  const std::vector<complex_t> input = Noise(256, 5u);
  std::vector<complex_t> a = input, b = input;
  // With dir 1, furie must match simp_furie; with dir 0, it must match the backward-table
  // fftsse_ex.
  furie(a.data(), 8, 1);
  simp_furie(b.data(), 8, 1);
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(complex_t) * 256));
  a = input;
  b = input;
  furie(a.data(), 8, 0);
  fftsse_ex(b.data(), 8, 0, FftTableBlock(fft_backw_table(), 8));
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(complex_t) * 256));
  a = input;
  b = input;
  sse_furie(a.data(), 8, 1);
  fftsse_ex(b.data(), 8, 1, FftTableBlock(fft_forw_table(), 8));
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(complex_t) * 256));
}

}  // namespace
}  // namespace kest
