// The signal path's inner loops (dsp_kernels.h) written once over the width
// of a register. Each x86/ file that uses them includes this header between
// its KEST_ISA marks (platform/isa_target.h), so that the templates are built
// for its instruction set, and instantiates them with its lane traits V:
//
//   T, kLanes            a register of kLanes 32-bit lanes
//   Load, Store          unaligned, kLanes words
//   Set1, Zero, Add, Sub, Neg
//   Sll(v, k), Slli(v, k), Srai(v, k), And, Mullo (low 32 bits of products)
//   MulShift(v, m, s)    low 32 bits of (v x m) >> s per lane (64-bit
//                        products, arithmetic shifts by 0..63)
//   MaxU(a, b), AnyAboveU(v, bound)  unsigned maximum; whether a lane
//                        exceeds bound, unsigned
//   StorePcm(p, l, r)    the 16-bit values l0 r0 l1 r1 ... at p (each lane
//                        within the 16-bit range)
//   Load64(p), Set64(x), Add64, Sub64, Srli64(v, n)  on kLanes / 2 64-bit
//                        lanes
//   Broadcast128(p)      the four words at p (16-byte aligned) in every
//                        128-bit quarter
//   Pack64Low(a, b)      the low halves of the 64-bit lanes of a, then of b
//   Abs, Sllv(v, counts), NonZeroOnes(v) (1 in the lanes that are not 0)
//   Scan(v)              lane l: the sum of lanes 0..l (wrapping)
//   BroadcastLast(v)     the last lane in every lane
//   Min, Max (signed), ReduceMin, ReduceMax
//   MulEven(a, b)        the signed 64-bit products of the even lanes
//   OddToEven(v)         lane 2i + 1 moved to lane 2i (64-bit shift)
//   SwapPairs(v)         lanes 2i and 2i + 1 exchanged
//   BlendOdd(a, b)       even lanes of a, odd lanes of b
//   Reverse(v)           lanes in reverse order
//   Deinterleave(a, b, &e, &o)  even and odd entries of the 2 kLanes words a, b
//   StoreInterleaved(p, e, o)   stores e0 o0 e1 o1 ... at p
//   GatherPairs(z, idx, &z0, &z1)  the kLanes word pairs z[2 idx[j]],
//                        z[2 idx[j] + 1], j < kLanes, the first half in z0
//   Shape, SmallShape(h), Split(shape, x0, x1, &u, &v), Join(shape, a, b,
//   &x0, &x1)            for an FFT stage whose half size h is below the
//                        kLanes / 2 complex values of a register: the upper
//                        (u) and lower (v) inputs of the butterflies in two
//                        registers x0, x1, complex slot s of u holding
//                        twiddle s % h, and back
//
// Everything here is a template or internal to the including file, so
// every instruction set gets its own copy and no copy is shared between them.
// The including file includes decoder/dsp_kernels.h (and with it the
// limiter's inline functions) before its marks, so that those stay built for
// the baseline.
#pragma once

#include <cstdint>

namespace kest::simd {
namespace {

// The QMF bank's DCT-IV (dsp_kernels.h) for samples whose sums and
// differences x[m] +- x[31 - m] fit 32 bits, as every sample the bank meets
// in practice does: one product per term, kLanes / 2 values of k at once in
// order (sums for the even k, differences for the odd). Each term's low 16
// bits are cleared and the sum taken modulo 2^64, which keeps every bit the
// rounding reads: out[k] = bits 31..62 of the sum plus 2^30. False, with
// out untouched, when the samples do not fit.
template <class V>
bool QmfDctNarrow(const int32_t* x, const int64_t (*byM)[32], int32_t* out) {
  using T = typename V::T;
  constexpr int kGroups = 32 / (V::kLanes / 2);
  alignas(16) int32_t sd[16][4];  // sum, sum, difference, difference of m
  __m128i over = _mm_setzero_si128(), total = _mm_setzero_si128();
  for (int i = 0; i < 16; i += 4) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i hi = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 28 - i)),
                                         _MM_SHUFFLE(0, 1, 2, 3));  // x[31 - i - j]
    const __m128i s = _mm_add_epi32(lo, hi), d = _mm_sub_epi32(lo, hi);
    over = _mm_or_si128(over, _mm_and_si128(_mm_xor_si128(lo, s), _mm_xor_si128(hi, s)));
    over = _mm_or_si128(over, _mm_and_si128(_mm_xor_si128(lo, hi), _mm_xor_si128(lo, d)));
    total = _mm_add_epi32(total, s);
    const __m128i p0 = _mm_unpacklo_epi32(s, d), p1 = _mm_unpackhi_epi32(s, d);
    _mm_store_si128(reinterpret_cast<__m128i*>(sd[i]), _mm_unpacklo_epi32(p0, p0));
    _mm_store_si128(reinterpret_cast<__m128i*>(sd[i + 1]), _mm_unpackhi_epi32(p0, p0));
    _mm_store_si128(reinterpret_cast<__m128i*>(sd[i + 2]), _mm_unpacklo_epi32(p1, p1));
    _mm_store_si128(reinterpret_cast<__m128i*>(sd[i + 3]), _mm_unpackhi_epi32(p1, p1));
  }
  if (_mm_movemask_ps(_mm_castsi128_ps(over)) != 0) return false;
  const T clear = V::Set64(~int64_t{0xFFFF});
  T acc[kGroups];
  for (T& a : acc) a = V::Zero();
  for (int m = 0; m < 16; ++m) {
    const T v = V::Broadcast128(sd[m]);
    for (int g = 0; g < kGroups; ++g)
      acc[g] = V::Add64(acc[g], V::And(V::MulEven(v, V::Load64(byM[m] + g * (V::kLanes / 2))), clear));
  }
  const T half = V::Set64(int64_t{1} << 30);
  for (int g = 0; g < kGroups; g += 2)
    V::Store(out + g * (V::kLanes / 2), V::Pack64Low(V::Srli64(V::Add64(acc[g], half), 31),
                                                     V::Srli64(V::Add64(acc[g + 1], half), 31)));
  // k = 0: the low 32 bits of the sum of all samples.
  total = _mm_add_epi32(total, _mm_shuffle_epi32(total, _MM_SHUFFLE(1, 0, 3, 2)));
  total = _mm_add_epi32(total, _mm_shuffle_epi32(total, _MM_SHUFFLE(2, 3, 0, 1)));
  out[0] = _mm_cvtsi128_si32(total);
  return true;
}

// The QMF bank's inverse (dsp_kernels.h) from its two sums per m, each term
// with its low 16 bits cleared, modulo 2^64, m = 0..15 over the registers in
// order: y[m] = in0 + bits 30..61 of even + odd + 2^29, y[31 - m] the same
// of even - odd.
template <class V>
void QmfIdctOutputs(const typename V::T* even, const typename V::T* odd, int32_t in0, int32_t* y) {
  using T = typename V::T;
  constexpr int kRegs = 16 / (V::kLanes / 2);
  const T half = V::Set64(int64_t{1} << 29), base = V::Set1(in0);
  T sum[kRegs], diff[kRegs];
  for (int r = 0; r < kRegs; ++r) {
    sum[r] = V::Srli64(V::Add64(V::Add64(even[r], odd[r]), half), 30);
    diff[r] = V::Srli64(V::Add64(V::Sub64(even[r], odd[r]), half), 30);
  }
  constexpr int kOut = kRegs / 2;
  for (int r = 0; r < kOut; ++r) {
    V::Store(y + r * V::kLanes, V::Add(base, V::Pack64Low(sum[2 * r], sum[2 * r + 1])));
    V::Store(y + 32 - (r + 1) * V::kLanes, V::Reverse(V::Add(base, V::Pack64Low(diff[2 * r], diff[2 * r + 1]))));
  }
}

// Upper 32 bits of the signed products of all lanes.
template <class V>
inline typename V::T Hi(typename V::T a, typename V::T b) {
  return V::BlendOdd(V::OddToEven(V::MulEven(a, b)), V::MulEven(V::OddToEven(a), V::OddToEven(b)));
}

// The block-floating-point butterflies of one FFT stage (dsp_kernels.h),
// kLanes / 2 at once: u and v hold [re, im] of the upper and lower inputs, w
// each twiddle's (cos, -sin); a and b get the outputs. The upper halves of
// the products are taken where they lie, in the odd lanes, and combined
// there: their 32-bit sums and differences are the wrapping ones.
template <class V>
inline void Butterflies(typename V::T u, typename V::T v, typename V::T w, int k, typename V::T* a,
                        typename V::T* b) {
  using T = typename V::T;
  u = V::Srai(V::Sll(u, k), 1);
  v = V::Srai(V::Sll(v, k), 1);
  *a = V::Srai(V::Add(u, v), 1);
  const T d = V::Sub(u, v);      // [dr, di, ...]
  const T ds = V::SwapPairs(d);  // [di, dr, ...]
  const T m = V::OddToEven(w);   // -sin in the even lanes
  const T re = V::Sub(V::MulEven(d, w), V::MulEven(ds, m));  // dr cos + di sin
  const T im = V::Add(V::MulEven(d, m), V::MulEven(ds, w));  // di cos - dr sin
  *b = V::BlendOdd(V::OddToEven(re), im);
}

template <class V>
int32_t FftStage(int32_t* z, int h, int k, const int32_t* twiddles) {
  using T = typename V::T;
  constexpr int kComplex = V::kLanes / 2;
  // The peak of v ^ (v >> 31) is the larger of the largest value and the
  // complement of the smallest.
  T high = V::Set1(16384), low = V::Set1(-16385);
  T a, b;
  if (h >= kComplex) {
    for (int g = 0; g < 512; g += 2 * h) {
      int32_t* u = z + 2 * g;
      int32_t* v = z + 2 * (g + h);
      for (int j = 0; j < h; j += kComplex) {
        Butterflies<V>(V::Load(u + 2 * j), V::Load(v + 2 * j), V::Load(twiddles + 2 * j), k, &a, &b);
        V::Store(u + 2 * j, a);
        V::Store(v + 2 * j, b);
        high = V::Max(high, V::Max(a, b));
        low = V::Min(low, V::Min(a, b));
      }
    }
  } else {
    // Groups shorter than a register: two registers hold whole groups; the
    // twiddle of slot s is that of j = s % h.
    alignas(64) int32_t ws[V::kLanes];
    for (int s = 0; s < kComplex; ++s) {
      ws[2 * s] = twiddles[2 * (s % h)];
      ws[2 * s + 1] = twiddles[2 * (s % h) + 1];
    }
    const T w = V::Load(ws);
    const typename V::Shape shape = V::SmallShape(h);
    for (int i = 0; i < 1024; i += 2 * V::kLanes) {
      T u, v;
      V::Split(shape, V::Load(z + i), V::Load(z + i + V::kLanes), &u, &v);
      Butterflies<V>(u, v, w, k, &a, &b);
      T x0, x1;
      V::Join(shape, a, b, &x0, &x1);
      V::Store(z + i, x0);
      V::Store(z + i + V::kLanes, x1);
      high = V::Max(high, V::Max(a, b));
      low = V::Min(low, V::Min(a, b));
    }
  }
  const int32_t top = V::ReduceMax(high), bottom = ~V::ReduceMin(low);
  return top > bottom ? top : bottom;
}

template <class V>
void QmfAnalysisSums(int32_t* const* rows, const int32_t* P, int32_t* work) {
  for (int k = 0; k < 32; k += V::kLanes) {
    typename V::T even = V::Zero(), odd = V::Zero();
    for (int r = 0; r < 10; r += 2) {
      even = V::Add(even, Hi<V>(V::Load(rows[r] + k), V::Load(P + 32 * r + k)));
      odd = V::Add(odd, Hi<V>(V::Load(rows[r + 1] + k), V::Load(P + 32 * (r + 1) + k)));
    }
    V::Store(work + k, even);
    V::Store(work + 32 + k, odd);
  }
}

template <class V>
void QmfSynthesisSums(int32_t* const* rows, const int32_t* P, int32_t* out) {
  const typename V::T round = V::Set1(4096);
  for (int k = 0; k < 32; k += V::kLanes) {
    typename V::T s = V::Zero();
    for (int r = 0; r < 10; ++r) s = V::Add(s, Hi<V>(V::Load(rows[r] + k + 32 * (r & 1)), V::Load(P + 32 * r + k)));
    V::Store(out + k, V::Srai(V::Add(s, round), 13));
  }
}

template <class V>
void PreTwiddle(const int32_t* x, const int32_t* cosT, const int32_t* sinT, int32_t* z) {
  using T = typename V::T;
  constexpr int L = V::kLanes;
  for (int n = 0; n < 512; n += L) {
    T a, b, unused;
    V::Deinterleave(V::Load(x + 2 * n), V::Load(x + 2 * n + L), &a, &unused);  // x[2n + 2j]
    V::Deinterleave(V::Load(x + 1024 - 2 * n - 2 * L), V::Load(x + 1024 - 2 * n - L), &unused, &b);
    b = V::Reverse(b);  // x[1023 - 2n - 2j]
    const T cn = V::Load(cosT + n);
    const T sn = V::Neg(V::Load(sinT + n));
    const T re = V::Sub(Hi<V>(a, cn), Hi<V>(b, sn));
    const T im = V::Add(Hi<V>(a, sn), Hi<V>(b, cn));
    V::StoreInterleaved(z + 2 * n, re, im);
  }
}

// Into two halves first, then interleaved into x. The denormalisation is a
// clamp, a left and a right shift in every case: (limit, left, right) =
// (0x7FFFFFFF >> shift, shift, 0) above 0, (0x7FFFFFFF, 0, -shift) below,
// (0, 0, 0) when everything becomes 0.
template <class V>
void PostTwiddle(const int32_t* z, int k, const int32_t* order, const int32_t* cosT, const int32_t* sinT, int shift,
                 int32_t* x) {
  using T = typename V::T;
  constexpr int L = V::kLanes;
  int32_t limit = 0x7FFFFFFF;
  int left = 0, right = 0;
  if (shift >= 32 || shift <= -32) limit = 0;
  else if (shift > 0) limit >>= (left = shift);
  else right = -shift;
  const T high = V::Set1(limit), low = V::Set1(-limit);
  auto scaled = [&](T v) { return V::Srai(V::Sll(V::Min(V::Max(v, low), high), left), right); };
  alignas(64) int32_t even[512], odd[512];  // x[2n] and x[1023 - 2n]
  for (int n = 0; n < 512; n += L) {
    T z0, z1, re, im;
    V::GatherPairs(z, order + n, &z0, &z1);
    V::Deinterleave(V::Sll(z0, k), V::Sll(z1, k), &re, &im);
    const T cn = V::Load(cosT + n), sn = V::Load(sinT + n);
    V::Store(even + n, scaled(V::Add(Hi<V>(re, cn), Hi<V>(im, sn))));
    V::Store(odd + n, scaled(V::Sub(Hi<V>(re, sn), Hi<V>(im, cn))));
  }
  // x[2n + 2j] = even[n + j], x[2n + 2j + 1] = odd[511 - n - j].
  for (int n = 0; n < 512; n += L) V::StoreInterleaved(x + 2 * n, V::Load(even + n), V::Reverse(V::Load(odd + 512 - L - n)));
}

template <class V>
void OverlapAdd(const int32_t* cur, const int32_t* prev, const int32_t (*window)[512], int32_t* out) {
  using T = typename V::T;
  constexpr int L = V::kLanes;
  const T round = V::Set1(1024);
  for (int n = 0; n < 512; n += L) {
    const T lo = V::Sub(Hi<V>(V::Load(cur + 512 + n), V::Load(window[0] + n)),
                        Hi<V>(V::Reverse(V::Load(prev + 512 - L - n)), V::Load(window[2] + n)));
    const T hi = V::Sub(V::Neg(Hi<V>(V::Reverse(V::Load(cur + 1024 - L - n)), V::Load(window[1] + n))),
                        Hi<V>(V::Load(prev + n), V::Load(window[3] + n)));
    V::Store(out + n, V::Srai(V::Add(lo, round), 11));
    V::Store(out + 512 + n, V::Srai(V::Add(hi, round), 11));
  }
}

// kLanes sample frames a step; a step with a sample beyond the knee goes
// through the plain limiter. A sample lies within the knee when v + knee,
// unsigned, is at most twice the knee.
template <class V>
void LimitStereo(const int32_t* left, const int32_t* right, const LimiterCurve& curve, int16_t* pcm) {
  using T = typename V::T;
  constexpr int L = V::kLanes;
  const T knee = V::Set1(kLimiterKnee);
  for (int i = 0; i < 1024; i += L) {
    const T l = V::Load(left + i), r = V::Load(right + i);
    if (V::AnyAboveU(V::MaxU(V::Add(l, knee), V::Add(r, knee)), 2 * kLimiterKnee)) {
      for (int j = i; j < i + L; ++j) {
        pcm[2 * j] = SoftLimit(left[j], curve);
        pcm[2 * j + 1] = SoftLimit(right[j], curve);
      }
      continue;
    }
    V::StorePcm(pcm + 2 * i, l, r);
  }
}

// Noise gains (dsp_kernels.h): below[j] counts the non-zero lines among
// 256 .. 255 + j, and the window of line i counts below[w + 32] - below[w];
// the gain of a count c is (1 << min(c, 4)) >> 1.
template <class V>
void NoiseGains(const int32_t* q, int32_t* gain) {
  using T = typename V::T;
  constexpr int L = V::kLanes;
  alignas(64) int32_t below[449];
  below[0] = 0;
  T carry = V::Zero();
  for (int j = 0; j < 448; j += L) {
    const T s = V::Add(V::Scan(V::NonZeroOnes(V::Load(q + 256 + j))), carry);
    V::Store(below + 1 + j, s);
    carry = V::BroadcastLast(s);
  }
  const T one = V::Set1(1), four = V::Set1(4);
  auto of = [&](T count) { return V::Srai(V::Sllv(one, V::Min(count, four)), 1); };
  const T first = of(V::Set1(below[32])), last = of(V::Set1(below[448] - below[416]));
  for (int i = 256; i < 272; i += L) V::Store(gain + i, first);
  // The index first: below + i alone would point past the array, which is
  // undefined even when nothing is read there.
  for (int i = 272; i < 688; i += L) V::Store(gain + i, of(V::Sub(V::Load(below + (i - 239)), V::Load(below + (i - 271)))));
  for (int i = 688; i < 704; i += L) V::Store(gain + i, last);
}

// High-band envelope (dsp_kernels.h): with upTo[t] the sum of the
// magnitudes of lines 672 .. 672 + t, the window of line i (704..991) is
// upTo[i - 640] - upTo[i - 704]; the lines after 991 repeat line 991's.
template <class V>
void HighBandEnvelope(const int32_t* lines, int32_t* env) {
  using T = typename V::T;
  constexpr int L = V::kLanes;
  alignas(64) int32_t upTo[352];
  T carry = V::Zero();
  for (int t = 0; t < 352; t += L) {
    const T s = V::Add(V::Scan(V::Abs(V::Load(lines + 672 + t))), carry);
    V::Store(upTo + t, s);
    carry = V::BroadcastLast(s);
  }
  // Indices first, as in NoiseGains: upTo + i would point past the array.
  for (int i = 704; i < 992; i += L) V::Store(env + (i - 576), V::Srai(V::Sub(V::Load(upTo + (i - 640)), V::Load(upTo + (i - 704))), 6));
  const T tail = V::Set1(env[991 - 576]);
  for (int i = 992; i < 1024; i += L) V::Store(env + (i - 576), tail);
}

// The noise generator x = 1664525 x + 1013904223 advanced by k steps at
// once: x -> mul x + add.
struct Jump {
  uint32_t mul = 1, add = 0;
  explicit Jump(int k) {
    for (int i = 0; i < k; ++i) {
      mul *= 1664525u;
      add = add * 1664525u + 1013904223u;
    }
  }
};

template <class V>
struct JumpLanes {
  typename V::T mul, add;
  explicit JumpLanes(const Jump& j)
      : mul(V::Set1(static_cast<int32_t>(j.mul))), add(V::Set1(static_cast<int32_t>(j.add))) {}
  typename V::T Advance(typename V::T x) const { return V::Add(V::Mullo(x, mul), add); }
};

// The generator's states x_(first + stride l) in lanes l, x_0 = seed.
template <class V>
inline typename V::T States(uint32_t seed, int first, int stride) {
  alignas(64) int32_t v[V::kLanes];
  uint32_t x = seed;
  int at = 0;
  for (int l = 0; l < V::kLanes; ++l) {
    for (; at < first + stride * l; ++at) x = x * 1664525u + 1013904223u;
    v[l] = static_cast<int32_t>(x);
  }
  return V::Load(v);
}

template <class V>
inline uint32_t LastLane(typename V::T v) {
  alignas(64) int32_t out[V::kLanes];
  V::Store(out, v);
  return static_cast<uint32_t>(out[V::kLanes - 1]);
}

// kLanes lines a step; the generator's states for them come four
// interleaved registers at a time, each lane jumping ahead by a whole step's
// draws.
template <class V>
void DequantStereo(int32_t (*lines)[1024], const int32_t (*stepMant)[1024], const int32_t (*stepExp)[1024],
                   const int32_t* noiseGain, int postHit, uint32_t* seed) {
  using T = typename V::T;
  constexpr int L = V::kLanes;
  int32_t* left = lines[0];
  int32_t* right = lines[1];
  const T zero = V::Zero();
  auto plain = [&](int i) {
    const T a = V::Load(left + i), b = V::Load(right + i);
    V::Store(left + i, V::MulShift(V::Add(a, b), V::Load(stepMant[0] + i), V::Sub(zero, V::Load(stepExp[0] + i))));
    V::Store(right + i, V::MulShift(V::Sub(a, b), V::Load(stepMant[1] + i), V::Sub(zero, V::Load(stepExp[1] + i))));
  };
  for (int i = 0; i < 256; i += L) plain(i);
  for (int i = 704; i < 1024; i += L) plain(i);

  static const Jump one(1), block(4 * L);
  const JumpLanes<V> step(one), next(block);
  const T word = V::Set1(0xFFFF), bias = V::Set1(65536), half = V::Set1(8192), seven = V::Set1(7);
  const T withB = postHit ? V::Set1(-1) : zero;
  // Lane l of q1 holds the first of line l's four draws.
  T q1 = States<V>(*seed, 1, 4);
  T q4 = q1;
  for (int i = 256; i < 704; i += L) {
    const T q2 = step.Advance(q1);
    const T q3 = step.Advance(q2);
    q4 = step.Advance(q3);
    const T nl = V::Sub(V::Add(V::And(q1, word), V::And(q2, word)), bias);
    const T nr = V::Sub(V::Add(V::And(q3, word), V::And(q4, word)), bias);
    const T gain = V::Load(noiseGain + i);
    const T noiseL = V::Srai(V::Add(V::Mullo(nl, gain), half), 14);
    const T noiseR = V::Srai(V::Add(V::Mullo(nr, gain), half), 14);
    const T a128 = V::Slli(V::Load(left + i), 7);
    const T b128 = V::And(V::Slli(V::Load(right + i), 7), withB);
    const T vl = V::Add(V::Add(a128, b128), noiseL);
    const T vr = V::Add(V::Sub(a128, b128), noiseR);
    V::Store(left + i, V::MulShift(vl, V::Load(stepMant[0] + i), V::Sub(seven, V::Load(stepExp[0] + i))));
    V::Store(right + i, V::MulShift(vr, V::Load(stepMant[1] + i), V::Sub(seven, V::Load(stepExp[1] + i))));
    q1 = next.Advance(q1);
  }
  *seed = LastLane<V>(q4);
}

template <class V>
void HighBandMix(int32_t* lines, const int32_t* env, int32_t A, int32_t B, uint32_t* seed) {
  using T = typename V::T;
  constexpr int L = V::kLanes;
  static const Jump one(1), block(2 * L);
  const JumpLanes<V> step(one), next(block);
  const T word = V::Set1(0xFFFF), bias = V::Set1(32768);
  const T a25 = V::Set1(static_cast<int32_t>(25u * static_cast<uint32_t>(A)));
  const T aOff = V::Set1(static_cast<int32_t>(static_cast<uint32_t>(-819200) * static_cast<uint32_t>(A)));
  const T b = V::Set1(B);
  T q1 = States<V>(*seed, 1, 2);
  T q2 = q1;
  for (int i = 704; i < 1024; i += L) {
    q2 = step.Advance(q1);
    const T n = V::Sub(V::Add(V::And(q1, word), V::And(q2, word)), bias);
    const T tn = V::Srai(V::Add(V::Mullo(n, a25), aOff), 14);
    const T kept = V::Srai(V::Mullo(V::Load(lines + i), b), 6);
    const T added = V::Srai(V::Mullo(tn, V::Load(env + (i - 576))), 11);
    V::Store(lines + i, V::Add(kept, added));
    q1 = next.Advance(q1);
  }
  *seed = LastLane<V>(q2);
}

}  // namespace
}  // namespace kest::simd
