// AVX2 forms of the signal path's inner loops (see dsp_kernels.h); each
// gives exactly the plain form's values.
//
// Every term floor(p / 2^16) of a sum is added as p with its low 16 bits
// cleared, the sum taken modulo 2^64 and shifted down by 16 at the end. That
// gives the sum of the terms modulo 2^48, and the rounding that follows
// keeps only the low 32 bits of (2 sum + 2^14) >> 15, which depend on the
// sum modulo 2^46 alone: the result is the plain form's.
#if defined(__x86_64__)
#include <immintrin.h>

#include "decoder/dsp_kernels.h"
#include "decoder/wrap_int.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX2)

namespace kest {

namespace {

inline __m256i Floor16(__m256i p) { return _mm256_and_si256(p, _mm256_set1_epi64x(~int64_t{0xFFFF})); }

// The four 64-bit lanes of a added up.
inline int64_t Sum4(__m256i a) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  return _mm_cvtsi128_si64(_mm_add_epi64(s, _mm_unpackhi_epi64(s, s)));
}

// The sum of the terms, from their sum with the low 16 bits cleared.
inline int64_t TermSum(int64_t cleared) { return cleared >> 16; }

}  // namespace

void QmfDct_avx2(const int32_t* x, int32_t* out) {
  const QmfCosines& t = GetQmfCosines();
  // xa[j]: x[4j .. 4j + 3]; xb[j]: x[31 - 4j], x[30 - 4j], ...; widened.
  __m256i xa[4], xb[4];
  int64_t dc = 0;
  for (int j = 0; j < 4; ++j) {
    xa[j] = _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 4 * j)));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 28 - 4 * j));
    xb[j] = _mm256_cvtepi32_epi64(_mm_shuffle_epi32(hi, _MM_SHUFFLE(0, 1, 2, 3)));
  }
  for (int m = 0; m < 16; ++m) dc += static_cast<int64_t>(x[m]) + x[31 - m];
  out[0] = Low32(dc);
  for (int k = 1; k < 32; ++k) {
    const int64_t* c = t.c64[k];
    __m256i acc = _mm256_setzero_si256();
    for (int j = 0; j < 4; ++j) {
      const __m256i cj = _mm256_load_si256(reinterpret_cast<const __m256i*>(c + 4 * j));
      const __m256i pa = _mm256_mul_epi32(xa[j], cj), pb = _mm256_mul_epi32(xb[j], cj);
      acc = _mm256_add_epi64(acc, Floor16((k & 1) ? _mm256_sub_epi64(pa, pb) : _mm256_add_epi64(pa, pb)));
    }
    out[k] = RoundFrac15(TermSum(Sum4(acc)));
  }
}

void QmfIdct_avx2(const int32_t* in, int32_t* y) {
  const QmfCosines& t = GetQmfCosines();
  __m256i even[4], odd[4];
  for (int j = 0; j < 4; ++j) even[j] = odd[j] = _mm256_setzero_si256();
  for (int k = 2; k < 32; k += 2) {
    const __m256i v = _mm256_set1_epi32(in[k]);
    for (int j = 0; j < 4; ++j) {
      const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.c64[k] + 4 * j));
      even[j] = _mm256_add_epi64(even[j], Floor16(_mm256_mul_epi32(v, c)));
    }
  }
  for (int k = 1; k < 32; k += 2) {
    const __m256i v = _mm256_set1_epi32(in[k]);
    for (int j = 0; j < 4; ++j) {
      const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.c64[k] + 4 * j));
      odd[j] = _mm256_add_epi64(odd[j], Floor16(_mm256_mul_epi32(v, c)));
    }
  }
  alignas(32) int64_t e[16], o[16];
  for (int j = 0; j < 4; ++j) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(e + 4 * j), even[j]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(o + 4 * j), odd[j]);
  }
  for (int m = 0; m < 16; ++m) {
    const int64_t E = TermSum(e[m]), O = TermSum(o[m]);
    y[m] = WrapAdd(in[0], RoundFrac15(2 * (E + O)));
    y[31 - m] = WrapAdd(in[0], RoundFrac15(2 * (E - O)));
  }
}

namespace {

// Upper 32 bits of the signed products of the even lanes, left in the even
// lanes.
inline __m256i HiEven8(__m256i a, __m256i b) { return _mm256_srli_epi64(_mm256_mul_epi32(a, b), 32); }
inline __m256i PeakTerms8(__m256i v) { return _mm256_xor_si256(v, _mm256_srai_epi32(v, 31)); }
inline __m256i WithPeaks(__m256i peak, __m256i a, __m256i b) {
  return _mm256_max_epi32(peak, _mm256_max_epi32(PeakTerms8(a), PeakTerms8(b)));
}
inline __m256i Load8(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store8(int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Four butterflies: U and V hold [re, im] of four upper and four lower
// inputs, C and M the twiddles' cos and -sin for each (twice); A and B get
// the outputs.
inline void Butterflies8(__m256i U, __m256i V, __m256i C, __m256i M, __m128i shift, __m256i* A,
                                   __m256i* B) {
  U = _mm256_srai_epi32(_mm256_sll_epi32(U, shift), 1);
  V = _mm256_srai_epi32(_mm256_sll_epi32(V, shift), 1);
  *A = _mm256_srai_epi32(_mm256_add_epi32(U, V), 1);
  const __m256i D = _mm256_sub_epi32(U, V);                                // [dr, di, ...]
  const __m256i Ds = _mm256_shuffle_epi32(D, _MM_SHUFFLE(2, 3, 0, 1));     // [di, dr, ...]
  const __m256i re = _mm256_sub_epi32(HiEven8(D, C), HiEven8(Ds, M));
  const __m256i im = _mm256_add_epi32(HiEven8(D, M), HiEven8(Ds, C));
  *B = _mm256_blend_epi32(re, _mm256_slli_epi64(im, 32), 0xAA);
}

}  // namespace

// Four butterflies per step.
int32_t FftStage_avx2(int32_t* z, int h, int k, const int32_t* cosRow, const int32_t* sinRow) {
  const __m128i shift = _mm_cvtsi32_si128(k);
  __m256i peak = _mm256_set1_epi32(16384);
  __m256i A, B;
  if (h == 1) {
    // Groups of two neighbours, one twiddle: four groups a step.
    const __m256i C = _mm256_set1_epi32(cosRow[0]);
    const __m256i M = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_set1_epi32(sinRow[0]));
    for (int g = 0; g < 512; g += 8) {
      const __m256i X0 = Load8(z + 2 * g), X1 = Load8(z + 2 * g + 8);  // [u v | u v] of groups g, g+1 and g+2, g+3
      Butterflies8(_mm256_unpacklo_epi64(X0, X1), _mm256_unpackhi_epi64(X0, X1), C, M, shift, &A, &B);
      Store8(z + 2 * g, _mm256_unpacklo_epi64(A, B));
      Store8(z + 2 * g + 8, _mm256_unpackhi_epi64(A, B));
      peak = WithPeaks(peak, A, B);
    }
  } else if (h == 2) {
    // Groups of four, two twiddles: two groups a step.
    const __m256i C = _mm256_setr_epi32(cosRow[0], cosRow[0], cosRow[1], cosRow[1], cosRow[0], cosRow[0], cosRow[1],
                                        cosRow[1]);
    const __m256i S = _mm256_setr_epi32(sinRow[0], sinRow[0], sinRow[1], sinRow[1], sinRow[0], sinRow[0], sinRow[1],
                                        sinRow[1]);
    const __m256i M = _mm256_sub_epi32(_mm256_setzero_si256(), S);
    for (int g = 0; g < 512; g += 8) {
      const __m256i X0 = Load8(z + 2 * g), X1 = Load8(z + 2 * g + 8);  // [u0 u1 | v0 v1] of two groups
      Butterflies8(_mm256_permute2x128_si256(X0, X1, 0x20), _mm256_permute2x128_si256(X0, X1, 0x31), C, M, shift,
                   &A, &B);
      Store8(z + 2 * g, _mm256_permute2x128_si256(A, B, 0x20));
      Store8(z + 2 * g + 8, _mm256_permute2x128_si256(A, B, 0x31));
      peak = WithPeaks(peak, A, B);
    }
  } else {
    // Each twiddle twice: [c j, c j, c j+1, c j+1, ...].
    const __m256i twice = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    for (int g = 0; g < 512; g += 2 * h) {
      int32_t* u = z + 2 * g;
      int32_t* v = z + 2 * (g + h);
      for (int j = 0; j < h; j += 4) {
        const __m256i c4 = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cosRow + j)));
        const __m256i s4 = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sinRow + j)));
        const __m256i C = _mm256_permutevar8x32_epi32(c4, twice);
        const __m256i M = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_permutevar8x32_epi32(s4, twice));
        Butterflies8(Load8(u + 2 * j), Load8(v + 2 * j), C, M, shift, &A, &B);
        Store8(u + 2 * j, A);
        Store8(v + 2 * j, B);
        peak = WithPeaks(peak, A, B);
      }
    }
  }
  __m128i p = _mm_max_epi32(_mm256_castsi256_si128(peak), _mm256_extracti128_si256(peak, 1));
  p = _mm_max_epi32(p, _mm_shuffle_epi32(p, _MM_SHUFFLE(1, 0, 3, 2)));
  p = _mm_max_epi32(p, _mm_shuffle_epi32(p, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(p);
}

namespace {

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

// A jump of k steps in every lane.
struct JumpLanes {
  __m256i mul, add;
};
inline JumpLanes Lanes(const Jump& j) {
  return {_mm256_set1_epi32(static_cast<int32_t>(j.mul)), _mm256_set1_epi32(static_cast<int32_t>(j.add))};
}
inline __m256i Advance(__m256i x, const JumpLanes& j) { return _mm256_add_epi32(_mm256_mullo_epi32(x, j.mul), j.add); }

// States x_(first + stride l) for lanes l = 0..7, x_0 = seed.
inline __m256i States(uint32_t seed, int first, int stride) {
  alignas(32) uint32_t v[8];
  uint32_t x = seed;
  int at = 0;
  for (int l = 0; l < 8; ++l) {
    for (; at < first + stride * l; ++at) x = x * 1664525u + 1013904223u;
    v[l] = x;
  }
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(v));
}

inline uint32_t LastLane(__m256i v) {
  return static_cast<uint32_t>(_mm256_extract_epi32(v, 7));
}

// Arithmetic right shift of the 64-bit lanes by per-lane counts below 64.
inline __m256i ShiftRight64(__m256i p, __m256i count) {
  const __m256i sign = _mm256_cmpgt_epi64(_mm256_setzero_si256(), p);
  return _mm256_xor_si256(_mm256_srlv_epi64(_mm256_xor_si256(p, sign), count), sign);
}

// Low 32 bits of (v x m) >> shift in every lane (64-bit products).
inline __m256i MulShift(__m256i v, __m256i m, __m256i shift) {
  const __m256i low = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i even = ShiftRight64(_mm256_mul_epi32(v, m), _mm256_and_si256(shift, low));
  const __m256i odd = ShiftRight64(_mm256_mul_epi32(_mm256_srli_epi64(v, 32), _mm256_srli_epi64(m, 32)),
                                   _mm256_srli_epi64(shift, 32));
  return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
}

}  // namespace

// Eight lines a step; the generator's states for them come four (or two)
// interleaved vectors at a time, each lane jumping ahead by a whole step's
// draws.
void DequantStereo_avx2(int32_t (*lines)[1024], const int32_t (*stepMant)[1024],
                                  const int32_t (*stepExp)[1024], const int32_t* noiseGain, int postHit,
                                  uint32_t* seed) {
  int32_t* L = lines[0];
  int32_t* R = lines[1];
  const __m256i zero = _mm256_setzero_si256();
  auto plain = [&](int i) {
    const __m256i a = Load8(L + i), b = Load8(R + i);
    Store8(L + i, MulShift(_mm256_add_epi32(a, b), Load8(stepMant[0] + i), _mm256_sub_epi32(zero, Load8(stepExp[0] + i))));
    Store8(R + i, MulShift(_mm256_sub_epi32(a, b), Load8(stepMant[1] + i), _mm256_sub_epi32(zero, Load8(stepExp[1] + i))));
  };
  for (int i = 0; i < 256; i += 8) plain(i);
  for (int i = 704; i < 1024; i += 8) plain(i);

  static const Jump one(1), block(32);
  const JumpLanes step = Lanes(one), next = Lanes(block);
  const __m256i word = _mm256_set1_epi32(0xFFFF);
  const __m256i bias = _mm256_set1_epi32(65536);
  const __m256i half = _mm256_set1_epi32(8192);
  const __m256i seven = _mm256_set1_epi32(7);
  const __m256i withB = postHit ? _mm256_set1_epi32(-1) : zero;
  // Lane l of q1 holds the first of line l's four draws.
  __m256i q1 = States(*seed, 1, 4);
  __m256i q4 = q1;
  for (int i = 256; i < 704; i += 8) {
    const __m256i q2 = Advance(q1, step);
    const __m256i q3 = Advance(q2, step);
    q4 = Advance(q3, step);
    const __m256i nl = _mm256_sub_epi32(_mm256_add_epi32(_mm256_and_si256(q1, word), _mm256_and_si256(q2, word)), bias);
    const __m256i nr = _mm256_sub_epi32(_mm256_add_epi32(_mm256_and_si256(q3, word), _mm256_and_si256(q4, word)), bias);
    const __m256i gain = Load8(noiseGain + i);
    const __m256i noiseL = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(nl, gain), half), 14);
    const __m256i noiseR = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(nr, gain), half), 14);
    const __m256i a128 = _mm256_slli_epi32(Load8(L + i), 7);
    const __m256i b128 = _mm256_and_si256(_mm256_slli_epi32(Load8(R + i), 7), withB);
    const __m256i vl = _mm256_add_epi32(_mm256_add_epi32(a128, b128), noiseL);
    const __m256i vr = _mm256_add_epi32(_mm256_sub_epi32(a128, b128), noiseR);
    Store8(L + i, MulShift(vl, Load8(stepMant[0] + i), _mm256_sub_epi32(seven, Load8(stepExp[0] + i))));
    Store8(R + i, MulShift(vr, Load8(stepMant[1] + i), _mm256_sub_epi32(seven, Load8(stepExp[1] + i))));
    q1 = Advance(q1, next);
  }
  *seed = LastLane(q4);
}

void HighBandMix_avx2(int32_t* lines, const int32_t* env, int32_t A, int32_t B, uint32_t* seed) {
  static const Jump one(1), block(16);
  const JumpLanes step = Lanes(one), next = Lanes(block);
  const __m256i word = _mm256_set1_epi32(0xFFFF);
  const __m256i bias = _mm256_set1_epi32(32768);
  const __m256i a25 = _mm256_set1_epi32(WrapMul(25, A));
  const __m256i aOff = _mm256_set1_epi32(WrapMul(-819200, A));
  const __m256i b = _mm256_set1_epi32(B);
  __m256i q1 = States(*seed, 1, 2);
  __m256i q2 = q1;
  for (int i = 704; i < 1024; i += 8) {
    q2 = Advance(q1, step);
    const __m256i n = _mm256_sub_epi32(_mm256_add_epi32(_mm256_and_si256(q1, word), _mm256_and_si256(q2, word)), bias);
    const __m256i tn = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(n, a25), aOff), 14);
    const __m256i kept = _mm256_srai_epi32(_mm256_mullo_epi32(Load8(lines + i), b), 6);
    const __m256i added = _mm256_srai_epi32(_mm256_mullo_epi32(tn, Load8(env + i - 576)), 11);
    Store8(lines + i, _mm256_add_epi32(kept, added));
    q1 = Advance(q1, next);
  }
  *seed = LastLane(q2);
}

namespace {

// Upper 32 bits of the signed products of all eight lanes.
inline __m256i Hi8(__m256i a, __m256i b) {
  const __m256i even = HiEven8(a, b);
  const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  return _mm256_blend_epi32(even, odd, 0xAA);
}
inline __m256i Reverse8(__m256i a) {
  return _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}
inline __m256i Neg8(__m256i a) { return _mm256_sub_epi32(_mm256_setzero_si256(), a); }
// The even (odd) entries of sixteen consecutive words a, b.
inline void Split8(__m256i a, __m256i b, __m256i* evens, __m256i* odds) {
  const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i pa = _mm256_permutevar8x32_epi32(a, order), pb = _mm256_permutevar8x32_epi32(b, order);
  *evens = _mm256_permute2x128_si256(pa, pb, 0x20);
  *odds = _mm256_permute2x128_si256(pa, pb, 0x31);
}
// Stores e0 o0 e1 o1 ... e7 o7 at p.
inline void StoreInterleaved(int32_t* p, __m256i e, __m256i o) {
  const __m256i lo = _mm256_unpacklo_epi32(e, o), hi = _mm256_unpackhi_epi32(e, o);
  Store8(p, _mm256_permute2x128_si256(lo, hi, 0x20));
  Store8(p + 8, _mm256_permute2x128_si256(lo, hi, 0x31));
}

}  // namespace

// Eight sub-bands per step.
void QmfAnalysisSums_avx2(int32_t* const* rows, const int32_t* P, int32_t* work) {
  for (int k = 0; k < 32; k += 8) {
    __m256i even = _mm256_setzero_si256();
    __m256i odd = _mm256_setzero_si256();
    for (int r = 0; r < 10; r += 2) {
      even = _mm256_add_epi32(even, Hi8(Load8(rows[r] + k), Load8(P + 32 * r + k)));
      odd = _mm256_add_epi32(odd, Hi8(Load8(rows[r + 1] + k), Load8(P + 32 * (r + 1) + k)));
    }
    Store8(work + k, even);
    Store8(work + 32 + k, odd);
  }
}

void QmfSynthesisSums_avx2(int32_t* const* rows, const int32_t* P, int32_t* out) {
  const __m256i round = _mm256_set1_epi32(4096);
  for (int k = 0; k < 32; k += 8) {
    __m256i s = _mm256_setzero_si256();
    for (int r = 0; r < 10; ++r) s = _mm256_add_epi32(s, Hi8(Load8(rows[r] + k + 32 * (r & 1)), Load8(P + 32 * r + k)));
    Store8(out + k, _mm256_srai_epi32(_mm256_add_epi32(s, round), 13));
  }
}

// Eight values of n per step.
void PreTwiddle_avx2(const int32_t* x, const int32_t* cosT, const int32_t* sinT, int32_t* z) {
  for (int n = 0; n < 512; n += 8) {
    __m256i a, unused, b;
    Split8(Load8(x + 2 * n), Load8(x + 2 * n + 8), &a, &unused);  // x[2n + 2j]
    Split8(Load8(x + 1008 - 2 * n), Load8(x + 1016 - 2 * n), &unused, &b);
    b = Reverse8(b);  // x[1023 - 2n - 2j]
    const __m256i cn = Load8(cosT + n);
    const __m256i sn = Neg8(Load8(sinT + n));
    const __m256i re = _mm256_sub_epi32(Hi8(a, cn), Hi8(b, sn));
    const __m256i im = _mm256_add_epi32(Hi8(a, sn), Hi8(b, cn));
    StoreInterleaved(z + 2 * n, re, im);
  }
}

// Eight values of n per step into two halves, then interleaved into x.
void PostTwiddle_avx2(const int32_t* z, int k, const int32_t* cosT, const int32_t* sinT, int32_t* x) {
  alignas(32) int32_t even[512], odd[512];  // x[2n] and x[1023 - 2n]
  const __m128i shift = _mm_cvtsi32_si128(k);
  for (int n = 0; n < 512; n += 8) {
    __m256i re, im;
    Split8(_mm256_sll_epi32(Load8(z + 2 * n), shift), _mm256_sll_epi32(Load8(z + 2 * n + 8), shift), &re, &im);
    const __m256i cn = Load8(cosT + n), sn = Load8(sinT + n);
    Store8(even + n, _mm256_add_epi32(Hi8(re, cn), Hi8(im, sn)));
    Store8(odd + n, _mm256_sub_epi32(Hi8(re, sn), Hi8(im, cn)));
  }
  // x[2n + 2j] = even[n + j], x[2n + 2j + 1] = odd[511 - n - j].
  for (int n = 0; n < 512; n += 8) StoreInterleaved(x + 2 * n, Load8(even + n), Reverse8(Load8(odd + 504 - n)));
}

void OverlapAdd_avx2(const int32_t* cur, const int32_t* prev, const int32_t (*window)[512], int32_t* out) {
  const __m256i round = _mm256_set1_epi32(1024);
  for (int n = 0; n < 512; n += 8) {
    const __m256i lo = _mm256_sub_epi32(Hi8(Load8(cur + 512 + n), Load8(window[0] + n)),
                                        Hi8(Reverse8(Load8(prev + 504 - n)), Load8(window[2] + n)));
    const __m256i hi = _mm256_sub_epi32(Neg8(Hi8(Reverse8(Load8(cur + 1016 - n)), Load8(window[1] + n))),
                                        Hi8(Load8(prev + n), Load8(window[3] + n)));
    Store8(out + n, _mm256_srai_epi32(_mm256_add_epi32(lo, round), 11));
    Store8(out + 512 + n, _mm256_srai_epi32(_mm256_add_epi32(hi, round), 11));
  }
}

}  // namespace kest
KEST_ISA_END
#endif
