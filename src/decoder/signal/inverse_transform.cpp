#include "decoder/signal/inverse_transform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "decoder/bitstream/wrap_int.h"
#include "decoder/signal/decoder_forms.h"

namespace kest {

namespace {

struct Tables {
  int32_t imdctCos[512], imdctSin[512];  // (n + 1/8) pi / 1024
  int32_t fftCos[512], fftSin[512];      // stage by stage
  int32_t fftTwiddles[512][2];           // the same as pairs (cos, -sin)
  uint16_t bitReversePairs[240][2];
  int32_t bitReverseOrder[512];  // the 9-bit reversal of each index
  int32_t window[4][512];  // w(n), w(512 + n), w(1023 - n), w(511 - n)

  Tables() {
    const double pi = std::numbers::pi;
    for (int n = 0; n < 512; ++n) {
      const double a = (n + 0.125) * pi / 1024.0;
      imdctCos[n] = ToQ31(std::cos(a));
      imdctSin[n] = ToQ31(std::sin(a));
    }
    for (int h = 256; h >= 1; h >>= 1) {
      const int base = 512 - 2 * h;
      for (int j = 0; j < h; ++j) {
        const double a = 2.0 * pi * j / (2.0 * h);
        fftCos[base + j] = ToQ31(std::cos(a));
        fftSin[base + j] = ToQ31(std::sin(a));
      }
    }
    fftCos[511] = fftSin[511] = 0;
    for (int i = 0; i < 512; ++i) {
      fftTwiddles[i][0] = fftCos[i];
      fftTwiddles[i][1] = WrapNeg(fftSin[i]);
    }
    int p = 0;
    for (int i = 0; i < 512; ++i) {
      int r = 0;
      for (int b = 0; b < 9; ++b)
        if (i & (1 << b)) r |= 1 << (8 - b);
      bitReverseOrder[i] = r;
      if (i < r) {
        bitReversePairs[p][0] = static_cast<uint16_t>(i);
        bitReversePairs[p][1] = static_cast<uint16_t>(r);
        ++p;
      }
    }
    auto w = [pi](int k) { return ToQ31(std::sin(pi * (k + 0.5) / 2048.0)); };
    for (int n = 0; n < 512; ++n) {
      window[0][n] = w(n);
      window[1][n] = w(512 + n);
      window[2][n] = w(1023 - n);
      window[3][n] = w(511 - n);
    }
  }
};

const Tables& T() {
  static const Tables t;
  return t;
}

}  // namespace

SynthesisState::SynthesisState() {
  std::memset(fftBuffer, 0, sizeof fftBuffer);
  std::memset(imdctCur, 0, sizeof imdctCur);
  std::memset(imdctPrev, 0, sizeof imdctPrev);
  std::memset(frameBuffers, 0, sizeof frameBuffers);
  for (int k = 0; k < 4; ++k) outRing[k] = frameBuffers[k];
}

void renorm(int32_t* buf, int32_t* exponent, int count) {
  int32_t m = 16384;
  for (int i = 0; i < count; ++i) m = std::max(m, buf[i] ^ (buf[i] >> 31));
  int k = 0;
  while (m <= 0x2FFFFFFF) {
    m <<= 1;
    ++k;
  }
  if (k > 0) {
    for (int i = 0; i < count; ++i) buf[i] = WrapShl(buf[i], k);
    *exponent -= k;
  }
}

// Saturates every sample to +-limit and shifts it left by `shift`.
void DecodeFrameClampLoop(int32_t* x, int shift, int32_t limit) {
  for (int i = 0; i < 1024; ++i) x[i] = WrapShl(std::clamp(x[i], -limit, limit), shift);
}

namespace {

void PreTwiddle(const Tables& t, const int32_t* x, int32_t* z) { ChosenDecoderForms().preTwiddle(x, t.imdctCos, t.imdctSin, z); }

void BitReverse(const Tables& t, int32_t* z) {
  // A complex value (real, imaginary) moves as one 8-byte unit.
  for (const auto& p : t.bitReversePairs) {
    uint64_t a, b;
    std::memcpy(&a, z + 2 * p[0], sizeof a);
    std::memcpy(&b, z + 2 * p[1], sizeof b);
    std::memcpy(z + 2 * p[0], &b, sizeof b);
    std::memcpy(z + 2 * p[1], &a, sizeof a);
  }
}

// Scales the post-twiddled output by 2^shift: saturating up, truncating down.
void Denormalise(int32_t* x, int32_t shift) {
  if (shift > 0) {
    if (shift >= 32) {
      std::fill(x, x + 1024, 0);
    } else {
      DecodeFrameClampLoop(x, shift, 0x7FFFFFFF >> shift);
    }
  } else if (shift < 0) {
    const int r = -shift;
    if (r <= 31) {
      for (int i = 0; i < 1024; ++i) x[i] >>= r;
    } else {
      std::fill(x, x + 1024, 0);
    }
  }
}

// The left shift that renorm applies for peak m.
inline int RenormShift(int32_t m) {
  int k = 0;
  while (m <= 0x2FFFFFFF) {
    m <<= 1;
    ++k;
  }
  return k;
}

}  // namespace

void InverseTransformReference(SynthesisState& s, int32_t* x) {
  const Tables& t = T();
  int32_t* z = s.fftBuffer;
  int32_t e = 0;
  PreTwiddle_c(x, t.imdctCos, t.imdctSin, z);

  // Radix-2 decimation in frequency; every butterfly output is a quarter of
  // the textbook value.
  for (int h = 256; h >= 1; h >>= 1) {
    const int base = 512 - 2 * h;
    for (int g = 0; g < 512; g += 2 * h) {
      for (int j = 0; j < h; ++j) {
        int32_t* u = z + 2 * (g + j);
        int32_t* v = z + 2 * (g + j + h);
        const int32_t ur = u[0] >> 1, ui = u[1] >> 1, vr = v[0] >> 1, vi = v[1] >> 1;
        const int32_t c = t.fftCos[base + j];
        const int32_t mt = WrapNeg(t.fftSin[base + j]);
        const int32_t dr = WrapSub(ur, vr), di = WrapSub(ui, vi);
        u[0] = WrapAdd(ur, vr) >> 1;
        u[1] = WrapAdd(ui, vi) >> 1;
        v[0] = WrapSub(Hi(dr, c), Hi(di, mt));
        v[1] = WrapAdd(Hi(dr, mt), Hi(di, c));
      }
    }
    e += 1;
    renorm(z, &e, 1024);
  }
  BitReverse(t, z);
  e += 9;
  for (int n = 0; n < 512; ++n) {
    const int32_t re = z[2 * n], im = z[2 * n + 1];
    x[2 * n] = WrapAdd(Hi(re, t.imdctCos[n]), Hi(im, t.imdctSin[n]));
    x[1023 - 2 * n] = WrapSub(Hi(re, t.imdctSin[n]), Hi(im, t.imdctCos[n]));
  }
  Denormalise(x, e + 5);
}

// The same transform with each stage's peak search done while its
// butterflies run: the shift that the peak asks for is not applied to the
// stored values but to the next stage's inputs as it reads them (the values
// never overflow: after the shift every magnitude stays below 0x60000000).
void InverseTransform(SynthesisState& s, int32_t* x) {
  const Tables& t = T();
  int32_t* z = s.fftBuffer;
  int32_t e = 0;
  int k = 0;  // left shift still owed to every value of z
  PreTwiddle(t, x, z);

  const FftStageFn stage = ChosenDecoderForms().fftStage;
  for (int h = 256; h >= 1; h >>= 1) {
    const int base = 512 - 2 * h;
    const int32_t peak = stage(z, h, k, t.fftTwiddles[base]);
    k = RenormShift(peak);
    e += 1 - k;
  }
  // The post-twiddle reads the FFT's output in bit-reversed order and
  // denormalises what it writes.
  e += 9;
  ChosenDecoderForms().postTwiddle(z, k, t.bitReverseOrder, t.imdctCos, t.imdctSin, e + 5, x);
}

void OverlapAdd(SynthesisState& s, int c, const int32_t* x) {
  const Tables& t = T();
  std::memcpy(s.imdctCur[c], x, sizeof s.imdctCur[c]);
  const int32_t* cur = s.imdctCur[c];
  const int32_t* prev = s.imdctPrev[c];
  ChosenDecoderForms().overlapAdd(cur, prev, t.window, s.outRing[c]);
  std::memcpy(s.imdctPrev[c], x, sizeof s.imdctPrev[c]);
}

}  // namespace kest
