/*
 * Plain forms of the signal path's inner loops, as free functions whose only state is the cosine
 * table built on first use; every buffer comes from the caller. The wrapping helpers make overflow
 * defined, so moving any add, shift or rounding changes the bits that each faster form must
 * reproduce.
 */
#include "decoder/signal/dsp_kernels.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "decoder/bitstream/wrap_int.h"
#include "decoder/signal/hit_gain_rules.h"
#include "decoder/signal/limiter.h"

namespace kest {

namespace {

// For v >= 0 this is v, and below zero it is ~v = -v - 1, so INT32_MIN maps to INT32_MAX without
// overflow; -5 gives 4.
inline int32_t PeakTerm(int32_t v) { return v ^ (v >> 31); }

}  // namespace

int32_t FftStage_c(int32_t* z, int h, int k, const int32_t* twiddles) {
  // Starting here makes 16384 the smallest peak returned, even when every output is zero.
  int32_t peak = 16384;
  // Each group holds 2h complex values, the first h being u and the next h being v; indices are
  // doubled because each value is stored as re then im.
  for (int g = 0; g < 512; g += 2 * h) {
    int32_t* u = z + 2 * g;
    int32_t* v = z + 2 * (g + h);
    for (int j = 0; j < h; ++j) {
      // The shift by k comes before the halving, and a value shifted past 32 bits wraps rather
      // than saturating.
      const int32_t ur = WrapShl(u[2 * j], k) >> 1, ui = WrapShl(u[2 * j + 1], k) >> 1;
      const int32_t vr = WrapShl(v[2 * j], k) >> 1, vi = WrapShl(v[2 * j + 1], k) >> 1;
      const int32_t c = twiddles[2 * j];
      const int32_t mt = twiddles[2 * j + 1];
      const int32_t dr = WrapSub(ur, vr), di = WrapSub(ui, vi);
      const int32_t a0 = WrapAdd(ur, vr) >> 1, a1 = WrapAdd(ui, vi) >> 1;
      // b0 + i b1 is the complex product (dr + i di)(c + i mt), with mt holding -sin.
      const int32_t b0 = WrapSub(Hi(dr, c), Hi(di, mt)), b1 = WrapAdd(Hi(dr, mt), Hi(di, c));
      u[2 * j] = a0;
      u[2 * j + 1] = a1;
      v[2 * j] = b0;
      v[2 * j + 1] = b1;
      peak = std::max(peak, std::max(std::max(PeakTerm(a0), PeakTerm(a1)), std::max(PeakTerm(b0), PeakTerm(b1))));
    }
  }
  return peak;
}

// Even and odd rows go to separate halves of work, and DspFixedDctQMF::Analysis folds these halves
// into the input of its inverse DCT.
void QmfAnalysisSums_c(int32_t* const* rows, const int32_t* P, int32_t* work) {
  for (int k = 0; k < 32; ++k) {
    int32_t even = 0;
    int32_t odd = 0;
    for (int r = 0; r < 10; r += 2) even = WrapAdd(even, Hi(rows[r][k], P[32 * r + k]));
    for (int r = 1; r < 10; r += 2) odd = WrapAdd(odd, Hi(rows[r][k], P[32 * r + k]));
    work[k] = even;
    work[32 + k] = odd;
  }
}

void QmfSynthesisSums_c(int32_t* const* rows, const int32_t* P, int32_t* out) {
  for (int k = 0; k < 32; ++k) {
    int32_t s = 0;
    // Odd rows read the upper half of their 64-value history row. Adding 4096 and shifting right
    // by 13 rounds to nearest: a sum of 12288 gives 2.
    for (int r = 0; r < 10; ++r) s = WrapAdd(s, Hi(rows[r][k + 32 * (r & 1)], P[32 * r + k]));
    out[k] = WrapAdd(s, 4096) >> 13;
  }
}

void PreTwiddle_c(const int32_t* x, const int32_t* cosT, const int32_t* sinT, int32_t* z) {
  for (int n = 0; n < 512; ++n) {
    const int32_t a = x[2 * n];
    // b reads x from the top down: n = 0 pairs x[0] with x[1023], and n = 511 pairs x[1022] with
    // x[1].
    const int32_t b = x[1023 - 2 * n];
    const int32_t cn = cosT[n];
    // sinT is negated to form the factor cos - i sin; WrapNeg keeps the negation of INT32_MIN
    // defined.
    const int32_t sn = WrapNeg(sinT[n]);
    z[2 * n] = WrapSub(Hi(a, cn), Hi(b, sn));
    z[2 * n + 1] = WrapAdd(Hi(a, sn), Hi(b, cn));
  }
}

void PostTwiddle_c(const int32_t* z, int k, const int32_t* order, const int32_t* cosT, const int32_t* sinT,
                   int shift, int32_t* x) {
  for (int n = 0; n < 512; ++n) {
    // order[n] picks the FFT output that belongs at n, which undoes the bit-reversed order.
    const int32_t re = WrapShl(z[2 * order[n]], k), im = WrapShl(z[2 * order[n] + 1], k);
    const int32_t cn = cosT[n], sn = sinT[n];
    x[2 * n] = WrapAdd(Hi(re, cn), Hi(im, sn));
    x[1023 - 2 * n] = WrapSub(Hi(re, sn), Hi(im, cn));
  }
  // Shifting an int32 by 32 or more is undefined in C++, so this case writes zeros instead.
  if (shift >= 32 || shift <= -32) {
    std::fill(x, x + 1024, 0);
  } else if (shift > 0) {
    // Clamping first stops the left shift from losing the sign: with shift 4 the limit is
    // 0x07FFFFFF, and 0x10000000 becomes 0x7FFFFFF0.
    const int32_t limit = 0x7FFFFFFF >> shift;
    for (int i = 0; i < 1024; ++i) x[i] = WrapShl(std::clamp(x[i], -limit, limit), shift);
  } else if (shift < 0) {
    // Right shift of a negative int32 is arithmetic, so -5 >> 1 gives -3.
    for (int i = 0; i < 1024; ++i) x[i] >>= -shift;
  }
}

void OverlapAdd_c(const int32_t* cur, const int32_t* prev, const int32_t (*window)[512], int32_t* out) {
  for (int n = 0; n < 512; ++n) {
    // Adding 1024 and shifting right by 11 rounds to nearest: 3072 gives 2.
    out[n] = WrapAdd(WrapSub(Hi(cur[512 + n], window[0][n]), Hi(prev[511 - n], window[2][n])), 1024) >> 11;
    out[512 + n] =
        WrapAdd(WrapSub(WrapNeg(Hi(cur[1023 - n], window[1][n])), Hi(prev[n], window[3][n])), 1024) >> 11;
  }
}

const QmfCosines& GetQmfCosines() {
  // This function-local static is built once on the first call, and concurrent first calls wait
  // for that one initialisation.
  static const QmfCosines t = [] {
    QmfCosines c{};
    for (int k = 0; k < 32; ++k)
      for (int m = 0; m < 32; ++m) {
        c.c32[k][m] = ToQ31(std::cos(std::numbers::pi * k * (2 * m + 1) / 64.0));
        // Only m < 16 is kept because the transforms fold the mirror half into sums and
        // differences; byM holds the same values transposed.
        if (m < 16) c.c64[k][m] = c.byM[m][k] = c.c32[k][m];
      }
    return c;
  }();
  return t;
}

// Both transforms use the mirror symmetry of the cosines,
// cos(pi k (2 (31 - m) + 1) / 64) = (-1)^k cos(pi k (2m + 1) / 64), which
// halves the products. Sums and differences of two samples stay within
// 33 bits and no constant reaches -1, so each product fits in 64 bits.
void QmfDct_c(const int32_t* x, int32_t* out) {
  const QmfCosines& t = GetQmfCosines();
  int64_t sum[16], diff[16];
  int64_t dc = 0;
  for (int m = 0; m < 16; ++m) {
    sum[m] = static_cast<int64_t>(x[m]) + x[31 - m];
    diff[m] = static_cast<int64_t>(x[m]) - x[31 - m];
    dc += sum[m];
  }
  // Every k = 0 cosine is 1, which Q31 cannot hold, so out[0] is the plain sum of all 32 samples
  // with no multiply.
  out[0] = Low32(dc);
  for (int k = 1; k < 32; ++k) {
    // The sign (-1)^k of the mirrored cosine picks the input: k = 1 takes x[m] - x[31 - m], and k
    // = 2 takes x[m] + x[31 - m].
    const int64_t* v = (k & 1) ? diff : sum;
    int64_t acc = 0;
    for (int m = 0; m < 16; ++m) acc += (v[m] * t.c32[k][m]) >> 16;
    out[k] = RoundFrac15(acc);
  }
}

void QmfIdct_c(const int32_t* in, int32_t* y) {
  const QmfCosines& t = GetQmfCosines();
  for (int m = 0; m < 16; ++m) {
    int64_t even = 0, odd = 0;
    // k starts at 2 because in[0] is added unscaled below, matching the DCT's unscaled out[0].
    for (int k = 2; k < 32; k += 2) even += MulQ31Frac(in[k], t.c32[k][m]);
    for (int k = 1; k < 32; k += 2) odd += MulQ31Frac(in[k], t.c32[k][m]);
    // Mirroring m to 31 - m flips only the odd-k terms, so one pass over m < 16 fills both halves
    // of y.
    y[m] = WrapAdd(in[0], RoundFrac15(2 * (even + odd)));
    y[31 - m] = WrapAdd(in[0], RoundFrac15(2 * (even - odd)));
  }
}

namespace {

// These are the same constants as the generator in dequant.cpp, so the forms here continue the
// decoder's generator sequence.
inline uint32_t NoiseStep(uint32_t x) { return x * 1664525u + 1013904223u; }

// v x m shifted right by `shift` (0..39), low 32 bits.
inline int32_t ApplyStep(int32_t v, int32_t m, int shift) {
  return Low32((static_cast<int64_t>(v) * m) >> shift);
}

}  // namespace

void DequantStereo_c(int32_t (*lines)[1024], const int32_t (*stepMant)[1024], const int32_t (*stepExp)[1024],
                     const int32_t* noiseGain, int postHit, uint32_t* seed) {
  auto plain = [&](int i) {
    const int32_t a = lines[0][i];
    const int32_t b = lines[1][i];
    lines[0][i] = ApplyStep(WrapAdd(a, b), stepMant[0][i], -stepExp[0][i]);
    lines[1][i] = ApplyStep(WrapSub(a, b), stepMant[1][i], -stepExp[1][i]);
  };
  for (int i = 0; i < 256; ++i) plain(i);
  for (int i = 704; i < 1024; ++i) plain(i);
  // The generator word is kept locally and stored back once after the loop, which gives the same
  // sequence as stepping *seed directly.
  uint32_t x = *seed;
  auto sample = [&x]() {
    const uint32_t r1 = (x = NoiseStep(x)) & 0xFFFFu;
    const uint32_t r2 = (x = NoiseStep(x)) & 0xFFFFu;
    return static_cast<int32_t>(r1 + r2) - 65536;
  };
  // Per line, two steps make the left sample and then two make the right sample; reordering these
  // steps changes every later sample.
  for (int i = 256; i < 704; ++i) {
    const int32_t a128 = WrapMul(lines[0][i], 128);
    const int32_t b128 = postHit ? WrapMul(lines[1][i], 128) : 0;
    // Adding 8192 and shifting right by 14 rounds to nearest. A sample lies in -65536..65534, so
    // with gain 8 the product stays below 2^20.
    const int32_t nl = (sample() * noiseGain[i] + 8192) >> 14;
    const int32_t nr = (sample() * noiseGain[i] + 8192) >> 14;
    // The shift of 7 - stepExp takes back the factor 128 applied above.
    lines[0][i] = ApplyStep(WrapAdd(WrapAdd(a128, b128), nl), stepMant[0][i], 7 - stepExp[0][i]);
    lines[1][i] = ApplyStep(WrapAdd(WrapSub(a128, b128), nr), stepMant[1][i], 7 - stepExp[1][i]);
  }
  *seed = x;
}

void NoiseGains_c(const int32_t* q, int32_t* gain) {
  static constexpr int32_t kGainOfCount[33] = {0, 1, 2, 4, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
                                               8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
  // The window stands still for the first and the last 16 lines and moves
  // on by one line per line between them.
  auto nz = [q](int j) { return q[j] != 0 ? 1 : 0; };
  int count = 0;
  for (int j = 256; j < 256 + 32; ++j) count += nz(j);
  for (int i = 256; i < 256 + 16; ++i) gain[i] = kGainOfCount[count];
  for (int i = 256 + 16; i < 704 - 16; ++i) {
    // Line i's window is i - 15 .. i + 16, so each move adds line i + 16 and drops line i - 16: at
    // i = 272 the window goes from 256..287 to 257..288.
    count += nz(i + 16) - nz(i - 16);
    gain[i] = kGainOfCount[count];
  }
  for (int i = 704 - 16; i < 704; ++i) gain[i] = kGainOfCount[count];
}

void HighBandEnvelope_c(const int32_t* lines, int32_t* env) {
  // Magnitudes of lines 673..1023 first (a loop the compiler vectorises),
  // then the running sum over them.
  uint32_t mag[1024 - 673];
  for (int j = 673; j < 1024; ++j) mag[j - 673] = Magnitude(lines[j]);
  uint32_t sum = 0;
  // The sum is unsigned, so overflow wraps in a defined way.
  for (int j = 673; j <= 736; ++j) sum += mag[j - 673];
  env[704 - 576] = static_cast<int32_t>(sum) >> 6;
  for (int i = 705; i <= 991; ++i) {
    // The subtraction may wrap below zero, but the running sum stays exact modulo 2^32.
    sum += mag[i + 32 - 673] - mag[i - 32 - 673];
    env[i - 576] = static_cast<int32_t>(sum) >> 6;
  }
  for (int i = 992; i < 1024; ++i) env[i - 576] = static_cast<int32_t>(sum) >> 6;
}

void HighBandMix_c(int32_t* lines, const int32_t* env, int32_t A, int32_t B, uint32_t* seed) {
  uint32_t x = *seed;
  for (int i = 704; i < 1024; ++i) {
    const int32_t r1 = static_cast<int32_t>((x = NoiseStep(x)) & 0xFFFFu);
    const int32_t r2 = static_cast<int32_t>((x = NoiseStep(x)) & 0xFFFFu);
    // 819200 is 25 x 32768, so up to wrapping tn = (25 A (r1 + r2 - 65536)) >> 14, which is zero
    // when A is 0.
    const int32_t tn = WrapAdd(WrapMul(r1 + r2 - 32768, WrapMul(25, A)), WrapMul(-819200, A)) >> 14;
    // With B = 64, (x 64) >> 6 gives x back for |x| below 2^25.
    lines[i] = WrapAdd(WrapMul(lines[i], B) >> 6, WrapMul(tn, env[i - 576]) >> 11);
  }
  *seed = x;
}

void LimitStereo_c(const int32_t* left, const int32_t* right, const LimiterCurve& curve, int16_t* pcm) {
  for (int i = 0; i < 1024; ++i) {
    pcm[2 * i] = SoftLimit(left[i], curve);
    pcm[2 * i + 1] = SoftLimit(right[i], curve);
  }
}

void HitPlainRow_c(int32_t* x, const int32_t* grid, int32_t w, const int32_t* gains) {
  for (int j = kHitFirstBand; j < kHitBands; ++j) {
    const int32_t g = grid[j];
    const int32_t f = HitPlainFactor(g, w, gains);
    // Positive grid values divide and the others multiply: x = 10 with f = 64 gives 320 / 64 = 5,
    // or else (64 x 10 + 16) >> 5 = 20.
    if (g > 0)
      x[j] = WrapShl(x[j], 5) / f;
    else
      x[j] = WrapAdd(WrapMul(f, x[j]), 16) >> 5;
  }
}

}  // namespace kest
