#include "dsp/fft.h"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "dsp/dsp_forms.h"

namespace kest {
namespace {

// Single-precision pi as the transforms use it.
constexpr float kPiF = 3.14159274f;

// Sine and cosine of theta_i = (i pi)/half in single precision for the
// largest block, half = 2^(kFftMaxOrder - 1). Angle i of a smaller block is
// angle i (half/h) of this one as the same float: scaling i and h by a power
// of two scales the rounded product and quotient by it exactly.
struct TwiddleAngles {
  static constexpr int kHalf = 1 << (kFftMaxOrder - 1);
  float sn[kHalf];
  float cs[kHalf];
  TwiddleAngles() {
    for (int i = 0; i < kHalf; ++i) {
      const float theta = (static_cast<float>(i) * kPiF) / static_cast<float>(kHalf);
      sn[i] = std::sin(theta);
      cs[i] = std::cos(theta);
    }
  }
};

const TwiddleAngles& Angles() {
  static const TwiddleAngles angles;
  return angles;
}

float PrepareTable(float* table, bool forward) {
  const TwiddleAngles& a = Angles();
  for (int i = 0; i < kFftTableSize; ++i) table[i] = 0.0f;
  for (int n = kFftMaxOrder; n >= 2; --n) {
    const int half = 1 << (n - 1);
    const int stride = TwiddleAngles::kHalf / half;
    float* block = table + (kFftTableSize - (2 << n));
    for (int i = 0; i < half; ++i) {
      const float sn = a.sn[i * stride];
      const float cs = a.cs[i * stride];
      float* group = block + (i >> 2) * 8;
      group[i & 3] = forward ? -sn : sn;
      group[4 + (i & 3)] = forward ? cs + sn : cs - sn;
    }
  }
  return table[0];
}

alignas(16) float g_forwTable[kFftTableSize];
alignas(16) float g_backwTable[kFftTableSize];
std::once_flag g_tablesOnce;

// The index pairs (i, r) with r the n-bit reversal of i and r > i, for each
// order, built once on first use.
struct SwapPairs {
  std::vector<uint32_t> pairs;  // i, r, i, r, ...
  std::once_flag once;
};
SwapPairs g_swapPairs[kFftMaxOrder + 1];

const std::vector<uint32_t>& SwapPairsOf(int n) {
  SwapPairs& s = g_swapPairs[n];
  std::call_once(s.once, [&s, n] {
    const unsigned count = 1u << n;
    for (unsigned i = 0, r = 0; i < count; ++i) {
      if (r > i) {
        s.pairs.push_back(i);
        s.pairs.push_back(r);
      }
      // Increment r as an n-bit reversed counter.
      unsigned bit = count >> 1;
      while (bit != 0 && (r & bit) != 0) {
        r ^= bit;
        bit >>= 1;
      }
      r |= bit;
    }
  });
  return s.pairs;
}

// Reverses the order of 2^n complex values' indices (natural order from
// bit-reversed order and back), n = 1..kFftMaxOrder.
void BitReverse(complex_t* x, int n) {
  const std::vector<uint32_t>& pairs = SwapPairsOf(n);
  for (size_t k = 0; k < pairs.size(); k += 2) std::swap(x[pairs[k]], x[pairs[k + 1]]);
}

// simp_furie's twiddle recurrence: the base rotation (c, s) = (cos, sin) of
// 2 pi/N in single precision (the sine negated forwards) turns the twiddle
// w by w (c + j s) from one j to the next and is squared after each stage.
struct RecurrenceRotation {
  float c;
  float s;
  RecurrenceRotation(int n, int dir) {
    const float phi = kPiF / static_cast<float>(1u << (n - 1));
    c = std::cos(phi);
    s = std::sin(phi);
    if (dir != 0) s = -s;
  }
  void Advance(float& wr, float& wi) const {
    const float nwr = c * wr - s * wi;
    const float nwi = wr * s + wi * c;
    wr = nwr;
    wi = nwi;
  }
  void Square() {
    const float nc = c * c - s * s;
    const float ns = 2.0f * c * s;
    c = nc;
    s = ns;
  }
};

// The twiddles of simp_furie's stages as its recurrence makes them, for
// one order and direction: stage h's twiddle j at 2 (h + j) of each row,
// stored twice in a row.
struct RecurrenceTwiddles {
  std::vector<float> re;
  std::vector<float> im;
  std::once_flag once;
};
RecurrenceTwiddles g_recurrence[2][kFftMaxOrder + 1];

// The same float operations as simp_furie_c, so the same values.
const RecurrenceTwiddles& RecurrenceTwiddlesOf(int n, int dir) {
  RecurrenceTwiddles& t = g_recurrence[dir != 0 ? 1 : 0][n];
  std::call_once(t.once, [&t, n, dir] {
    const unsigned count = 1u << n;
    t.re.assign(2 * count, 0.0f);
    t.im.assign(2 * count, 0.0f);
    RecurrenceRotation rotation(n, dir);
    for (unsigned h = count >> 1; h >= 1; h >>= 1) {
      float wr = 1.0f;
      float wi = 0.0f;
      for (unsigned j = 0; j < h; ++j) {
        t.re[2 * (h + j)] = t.re[2 * (h + j) + 1] = wr;
        t.im[2 * (h + j)] = t.im[2 * (h + j) + 1] = wi;
        rotation.Advance(wr, wi);
      }
      rotation.Square();
    }
  });
  return t;
}

}  // namespace

float SG_internal_prepare_forw(float* table) { return PrepareTable(table, true); }
float SG_internal_prepare_backw(float* table) { return PrepareTable(table, false); }

void InitFftTables() {
  std::call_once(g_tablesOnce, [] {
    SG_internal_prepare_forw(g_forwTable);
    SG_internal_prepare_backw(g_backwTable);
  });
}

const float* fft_forw_table() {
  InitFftTables();
  return g_forwTable;
}

const float* fft_backw_table() {
  InitFftTables();
  return g_backwTable;
}

void simp_furie(complex_t* x, int n, int dir) { ChosenDspForms().simpFurie(x, n, dir); }

#if defined(__x86_64__)
void simp_furie_avx2(complex_t* x, int n, int dir) {
  if (n < 3 || n > kFftMaxOrder) {
    simp_furie_c(x, n, dir);
    return;
  }
  const RecurrenceTwiddles& w = RecurrenceTwiddlesOf(n, dir);
  SimpFurieStages_avx2(x, n, w.re.data(), w.im.data());
  BitReverse(x, n);
  if (dir == 0) {
    const float scale = static_cast<float>(1u << n);
    for (unsigned i = 0; i < (1u << n); ++i) {
      x[i].re /= scale;
      x[i].im /= scale;
    }
  }
}
#endif

void simp_furie_c(complex_t* x, int n, int dir) {
  if (n < 1 || n > 30) return;
  const unsigned count = 1u << n;

  // Base rotation 2 pi/N, squared after every stage.
  RecurrenceRotation rotation(n, dir);

  // Decimation in frequency.
  for (unsigned h = count >> 1; h >= 1; h >>= 1) {
    float wr = 1.0f;
    float wi = 0.0f;
    for (unsigned j = 0; j < h; ++j) {
      for (unsigned i = j; i < count; i += 2 * h) {
        const complex_t b = x[i + h];
        const float sr = x[i].re + b.re;
        const float si = x[i].im + b.im;
        x[i].re = sr;
        x[i].im = si;
        const float tr = sr - b.re - b.re;
        const float ti = si - b.im - b.im;
        x[i + h].re = tr * wr - ti * wi;
        x[i + h].im = tr * wi + ti * wr;
      }
      rotation.Advance(wr, wi);
    }
    rotation.Square();
  }

  // Bit reversal along a Gray-code walk: g runs through the Gray codes of
  // 0..N-1 (one bit flips per step) and r holds the n-bit reversal of g.
  unsigned g = 0;
  unsigned r = 0;
  for (unsigned i = 0;; ++i) {
    if (r < g) std::swap(x[g], x[r]);
    if (i + 1 == count) break;
    const unsigned flipped = i ^ (i + 1);
    const int h = 31 - __builtin_clz(flipped);
    g ^= 1u << h;
    r ^= 1u << (n - 1 - h);
  }

  if (dir == 0) {
    const float scale = static_cast<float>(count);
    for (unsigned i = 0; i < count; ++i) {
      x[i].re /= scale;
      x[i].im /= scale;
    }
  }
}

void FftButterflies_c(complex_t* x, int n, int dir, const float* table) {
  const unsigned count = 1u << n;

  // Table stages: the pointer walks the 2h-point blocks, one group of eight
  // floats per four butterflies. With w = c + j s and d = a - b:
  // d w = (dr (c - s) + (dr - di) s, di (c + s) + (dr - di) s).
  const float* block = table;
  for (unsigned h = count >> 1; h >= 4; h >>= 1) {
    for (unsigned j = 0; j < h; ++j) {
      const float* group = block + (j >> 2) * 8;
      const float s = group[j & 3];
      const float cMinusS = group[4 + (j & 3)];
      const float cPlusS = cMinusS + 2.0f * s;
      for (unsigned i = j; i < count; i += 2 * h) {
        const complex_t a = x[i];
        const complex_t b = x[i + h];
        const float dr = a.re - b.re;
        const float di = a.im - b.im;
        x[i].re = a.re + b.re;
        x[i].im = a.im + b.im;
        const float t = (dr - di) * s;
        x[i + h].re = dr * cMinusS + t;
        x[i + h].im = di * cPlusS + t;
      }
    }
    block += 2 * h;
  }

  // Half-size 2: the second butterfly's twiddle is -j forwards, +j backwards.
  if (count >= 4) {
    for (unsigned i = 0; i < count; i += 4) {
      for (unsigned j = 0; j < 2; ++j) {
        const complex_t a = x[i + j];
        const complex_t b = x[i + j + 2];
        x[i + j] = a + b;
        const complex_t d = a - b;
        if (j == 0) {
          x[i + j + 2] = d;
        } else if (dir != 0) {
          x[i + j + 2] = complex_t(d.im, -d.re);
        } else {
          x[i + j + 2] = complex_t(-d.im, d.re);
        }
      }
    }
  }
  // Half-size 1.
  for (unsigned i = 0; i < count; i += 2) {
    const complex_t a = x[i];
    const complex_t b = x[i + 1];
    x[i] = a + b;
    x[i + 1] = a - b;
  }
}

void fftsse_ex(complex_t* x, int n, int dir, const float* table) {
  if (n < 1 || n > kFftMaxOrder || table == nullptr) return;
  const unsigned count = 1u << n;
  ChosenDspForms().fftButterflies(x, n, dir, table);

  BitReverse(x, n);

  if (dir == 0) {
    // 1/N is a power of two, so the scaling is exact.
    const float scale = 1.0f / static_cast<float>(count);
    for (unsigned i = 0; i < count; ++i) {
      x[i].re *= scale;
      x[i].im *= scale;
    }
  }
}

void furie(complex_t* x, int n, int dir) {
  if (dir != 0) {
    simp_furie(x, n, dir);
  } else if (n >= 1 && n <= kFftMaxOrder) {
    fftsse_ex(x, n, 0, FftTableBlock(fft_backw_table(), n));
  }
}

void sse_furie(complex_t* x, int n, int dir) {
  if (n < 1 || n > kFftMaxOrder) return;
  const float* table = dir != 0 ? fft_forw_table() : fft_backw_table();
  fftsse_ex(x, n, dir, FftTableBlock(table, n));
}

}  // namespace kest
