// The analysis step of the KBF32 bank (dsp/kbf32.h) written once over the
// width of a register. Each x86/ file that uses it includes this header
// between its KEST_ISA marks (platform/isa_target.h), so that the template
// is built for its instruction set, and instantiates it with its lane
// traits V:
//
//   T, kLanes      a register of kLanes floats (8 or 16)
//   Load, Store    unaligned, kLanes floats
//   Set1, Zero, Add, Sub, Mul, Neg (sign flipped, as unary minus does)
//   Reverse(v)     lanes in reverse order
//   SwapPairs(v)   in each 128-bit quarter, lanes (2, 3, 0, 1)
//   UpperPair(v)   in each 128-bit quarter, lanes (2, 3, 2, 3)
//   UnpackLo(a, b) in each 128-bit quarter, (a0, b0, a1, b1)
//   InRegisterSpans(re, im, t)
//                  the table stages whose span is shorter than a register,
//                  where the halves or quarters of registers pair up
//   SumsInOrder(zRe, zIm, sumRe, sumIm)
//                  lanes 0 and 1 of every quarter of the kLanes / 4
//                  registers z, in order, into 32 / kLanes registers
//   StoreOutputs(outRe, outIm, t, out)
//                  sum i's output value to out[rev5(i)]
//
// The 64 values of the 64-point inverse FFT are held as real and imaginary
// rows in registers through the window, the table stages (spans 32 down to
// 4) and the two short stages; of the last stage only the sums are formed,
// the values that become the 32 outputs, and each is scaled, turned and
// scaled back as the plain routine does after its reordering. Every value
// takes the same float operations as in the plain routine, so the outputs
// and the history match it bit for bit; the moves between the stages carry
// no arithmetic.
//
// Everything here is a template or internal to the including file, so
// every instruction set gets its own copy. The including file includes
// dsp/dsp_tables.h, dsp/fft.h and dsp/kbf32.h before its marks.
#pragma once

namespace kest::kbf32_simd {
namespace {

// Where the twiddles of the table stage of span 32, 16, 8 and 4 begin.
constexpr int kStageStart[4] = {0, 32, 48, 56};

struct AnalysisTables {
  alignas(64) float halfRe[64];
  alignas(64) float halfIm[64];
  // s, c - s and c + s of the 64-point inverse table's twiddle j of each
  // stage, c + s formed as the butterflies form it.
  alignas(64) float s[64];
  alignas(64) float cMinusS[64];
  alignas(64) float cPlusS[64];
  // The output twiddle of the i-th sum: the sums come out in bit-reversed
  // order, sum i is output outIndex[i] = rev5(i).
  alignas(64) float twRe[32];
  alignas(64) float twIm[32];
  int outIndex[32];
};

const AnalysisTables& Tables() {
  static const AnalysisTables tables = [] {
    AnalysisTables t{};
    const complex_t* half = KbfHalfTwiddle();
    const complex_t* tw = KbfTwiddle();
    for (int j = 0; j < 64; ++j) {
      t.halfRe[j] = half[j].re;
      t.halfIm[j] = half[j].im;
    }
    const float* block = FftTableBlock(fft_backw_table(), 6);
    for (int stage = 0, h = 32; h >= 4; h >>= 1, ++stage) {
      for (int j = 0; j < h; ++j) {
        const float* group = block + (j >> 2) * 8;
        const float s = group[j & 3];
        const float cMinusS = group[4 + (j & 3)];
        t.s[kStageStart[stage] + j] = s;
        t.cMinusS[kStageStart[stage] + j] = cMinusS;
        t.cPlusS[kStageStart[stage] + j] = cMinusS + 2.0f * s;
      }
      block += 2 * h;
    }
    for (int i = 0; i < 32; ++i) {
      int r = 0;
      for (int b = 0; b < 5; ++b) r |= ((i >> b) & 1) << (4 - b);
      t.outIndex[i] = r;
      t.twRe[i] = tw[r].re;
      t.twIm[i] = tw[r].im;
    }
    return t;
  }();
  return tables;
}

// a, b = a + b, (d.re (c - s) + t, d.im (c + s) + t) with d = a - b and
// t = (d.re - d.im) s: the table butterfly of the plain routine.
template <class V>
inline void Butterfly(typename V::T& ar, typename V::T& ai, typename V::T& br, typename V::T& bi, typename V::T s,
                      typename V::T cMinusS, typename V::T cPlusS) {
  using T = typename V::T;
  const T dr = V::Sub(ar, br);
  const T di = V::Sub(ai, bi);
  ar = V::Add(ar, br);
  ai = V::Add(ai, bi);
  const T x = V::Mul(V::Sub(dr, di), s);
  br = V::Add(V::Mul(dr, cMinusS), x);
  bi = V::Add(V::Mul(di, cPlusS), x);
}

// The analysis step of KbfAnalysis_c: the history ana (320 samples) moves up
// by 32 and takes in (32 samples) reversed; out gets the 32 subbands.
template <class V>
void Analysis(float* ana, complex_t* out, const float* in) {
  using T = typename V::T;
  constexpr int L = V::kLanes;
  constexpr int N = 64 / L;  // registers of a row of the transform
  constexpr int S = 32 / L;  // registers of the sums and outputs
  const AnalysisTables& t = Tables();
  const float* const p = QmfPrototype();

  // The history moves up by 32 samples (from the top down, so that no value
  // is overwritten before it is moved), and the new samples go in reversed:
  // ana[k] = in[31 - k].
  for (int i = 288 - L; i >= 0; i -= L) V::Store(ana + 32 + i, V::Load(ana + i));
  for (int k = 0; k < 32; k += L) V::Store(ana + k, V::Reverse(V::Load(in + 32 - L - k)));

  // Window and fold, then the half-sample twiddle of 2 u.
  T re[N], im[N];
  for (int v = 0; v < N; ++v) {
    T u = V::Zero();
    for (int b = 0; b < 5; ++b) u = V::Add(u, V::Mul(V::Load(ana + 64 * b + L * v), V::Load(p + 64 * b + L * v)));
    const T f = V::Mul(V::Set1(2.0f), u);
    re[v] = V::Mul(V::Load(t.halfRe + L * v), f);
    im[v] = V::Mul(V::Load(t.halfIm + L * v), f);
  }

  // The table stages whose span h is a whole number g of registers: in
  // each run of 2 g registers, register k pairs with k + g, with twiddle
  // j = L k onwards.
  for (int stage = 0, h = 32; h >= L; h >>= 1, ++stage) {
    const int g = h / L;
    for (int base = 0; base < N; base += 2 * g) {
      for (int k = 0; k < g; ++k) {
        T* const rowRe = re + base + k;
        T* const rowIm = im + base + k;
        const int at = kStageStart[stage] + L * k;
        Butterfly<V>(rowRe[0], rowIm[0], rowRe[g], rowIm[g], V::Load(t.s + at), V::Load(t.cMinusS + at),
                     V::Load(t.cPlusS + at));
      }
    }
  }
  // The shorter spans, down to 4.
  V::InRegisterSpans(re, im, t);

  // Spans 2 and 1 on each group of four (a0 a1 b0 b1), one group per
  // 128-bit quarter: y = a0 + b0, a1 + b1, d0 = a0 - b0, j d1 (the
  // inverse's turn by +j: (-d1.im, d1.re)); the last stage's sums are
  // y0 + y1 and d0 + j d1, the values at the group's lanes 0 and 1.
  // Register v holds groups (L / 4) v onwards, whose sums are (L / 2) v
  // onwards.
  T zRe[N], zIm[N];
  for (int v = 0; v < N; ++v) {
    const T swapRe = V::SwapPairs(re[v]);
    const T swapIm = V::SwapPairs(im[v]);
    const T yRe = V::Add(re[v], swapRe);  // lanes 0, 1: y0.re, y1.re
    const T yIm = V::Add(im[v], swapIm);
    const T dRe = V::Sub(re[v], swapRe);  // lanes 0, 1: d0.re, d1.re
    const T dIm = V::Sub(im[v], swapIm);
    // First terms (y0, d0) in lanes 0, 1; second terms (y1, j d1) in lanes 2, 3.
    const T firstRe = V::UnpackLo(yRe, dRe);
    const T secondRe = V::UnpackLo(yRe, V::Neg(dIm));
    const T firstIm = V::UnpackLo(yIm, dIm);
    const T secondIm = V::UnpackLo(yIm, dRe);
    zRe[v] = V::Add(firstRe, V::UpperPair(secondRe));
    zIm[v] = V::Add(firstIm, V::UpperPair(secondIm));
  }
  T sumRe[S], sumIm[S];
  V::SumsInOrder(zRe, zIm, sumRe, sumIm);

  // The inverse's 1/64, the output twiddle and the factor 64.
  const T scale = V::Set1(1.0f / 64.0f);
  const T gain = V::Set1(64.0f);
  T outRe[S], outIm[S];
  for (int w = 0; w < S; ++w) {
    const T gRe = V::Mul(sumRe[w], scale);
    const T gIm = V::Mul(sumIm[w], scale);
    const T twRe = V::Load(t.twRe + L * w);
    const T twIm = V::Load(t.twIm + L * w);
    outRe[w] = V::Mul(V::Sub(V::Mul(twRe, gRe), V::Mul(twIm, gIm)), gain);
    outIm[w] = V::Mul(V::Add(V::Mul(twRe, gIm), V::Mul(twIm, gRe)), gain);
  }
  V::StoreOutputs(outRe, outIm, t, out);
}

}  // namespace
}  // namespace kest::kbf32_simd
