// complex_mdct's folds, twiddles and overlap-add with AVX2, eight values at a
// time: strided and mirrored reads and writes become loads and stores of
// sixteen values with their even or odd ones picked and, mirrored, put in
// reverse order. Every value takes the plain routine's float operations, so
// the results match it bit for bit.
#if defined(__x86_64__)
#include <immintrin.h>

#include "dsp/mdct_steps.h"
#include "platform/isa_target.h"

KEST_ISA_BEGIN(KEST_ISA_AVX2)

namespace kest {
namespace {

inline __m256 Load(const float* p) { return _mm256_loadu_ps(p); }
inline void Store(float* p, __m256 v) { _mm256_storeu_ps(p, v); }

// The values at even (odd) offsets of the sixteen from p, in order.
inline __m256 Evens(const float* p) {
  const __m256 picked = _mm256_shuffle_ps(Load(p), Load(p + 8), _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(picked), 0xD8));
}
inline __m256 Odds(const float* p) {
  const __m256 picked = _mm256_shuffle_ps(Load(p), Load(p + 8), _MM_SHUFFLE(3, 1, 3, 1));
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(picked), 0xD8));
}
inline __m256 Reverse(__m256 v) { return _mm256_permutevar8x32_ps(v, _mm256_set_epi32(0, 1, 2, 3, 4, 5, 6, 7)); }
// x[1023 - 2(i + k)] (or the like) for k = 0..7: the odd values of the
// sixteen that end at the first one, mirrored.
inline __m256 MirroredOdds(const float* last) { return Reverse(Odds(last - 15)); }
inline __m256 Negate(__m256 v) { return _mm256_xor_ps(v, _mm256_set1_ps(-0.0f)); }

// (a0 b0 a1 b1 ... a7 b7) at p: complex values, or even and odd values.
inline void StorePairs(float* p, __m256 a, __m256 b) {
  const __m256 lo = _mm256_unpacklo_ps(a, b);
  const __m256 hi = _mm256_unpackhi_ps(a, b);
  Store(p, _mm256_permute2f128_ps(lo, hi, 0x20));
  Store(p + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

// For i = 0..511: out[2i] = first(i), out[1023 - 2i] = second(i), eight i at
// a time, with the blocks at i and 504 - i filling each other's odd places.
template <typename Pair>
void Unfold(const complex_t* in, const float* C, const float* S, float* out, Pair pair) {
  for (int i = 0; i < 256; i += 8) {
    const int j = 504 - i;
    __m256 firstI, secondI, firstJ, secondJ;
    pair(Evens(&in[i].re), Odds(&in[i].re), Load(C + i), Load(S + i), &firstI, &secondI);
    pair(Evens(&in[j].re), Odds(&in[j].re), Load(C + j), Load(S + j), &firstJ, &secondJ);
    StorePairs(out + 2 * i, firstI, Reverse(secondJ));
    StorePairs(out + 2 * j, firstJ, Reverse(secondI));
  }
}

}  // namespace

void MdctFold_avx2(const float* xw, const float* C, const float* S, complex_t* out) {
  for (int i = 0; i < 256; i += 8) {
    const __m256 a = _mm256_sub_ps(Evens(xw + 2 * i), MirroredOdds(xw + 1023 - 2 * i));
    const __m256 b = _mm256_sub_ps(Negate(Evens(xw + 1024 + 2 * i)), MirroredOdds(xw + 2047 - 2 * i));
    const __m256 cHigh = Load(C + 256 + i);
    const __m256 sHigh = Load(S + 256 + i);
    StorePairs(&out[256 + i].re, _mm256_sub_ps(_mm256_mul_ps(Negate(a), cHigh), _mm256_mul_ps(b, sHigh)),
               _mm256_add_ps(_mm256_mul_ps(Negate(b), cHigh), _mm256_mul_ps(a, sHigh)));
    const __m256 c = _mm256_sub_ps(Negate(Evens(xw + 1536 + 2 * i)), MirroredOdds(xw + 1535 - 2 * i));
    const __m256 d = _mm256_sub_ps(MirroredOdds(xw + 511 - 2 * i), Evens(xw + 512 + 2 * i));
    const __m256 cLow = Load(C + i);
    const __m256 sLow = Load(S + i);
    StorePairs(&out[i].re, _mm256_sub_ps(_mm256_mul_ps(Negate(c), cLow), _mm256_mul_ps(d, sLow)),
               _mm256_add_ps(_mm256_mul_ps(Negate(d), cLow), _mm256_mul_ps(c, sLow)));
  }
}

void MdctUnfold_avx2(const complex_t* in, const float* C, const float* S, float* spectrum) {
  Unfold(in, C, S, spectrum, [](__m256 re, __m256 im, __m256 c, __m256 s, __m256* first, __m256* second) {
    *first = _mm256_sub_ps(_mm256_mul_ps(Negate(c), re), _mm256_mul_ps(s, im));
    *second = _mm256_sub_ps(_mm256_mul_ps(c, im), _mm256_mul_ps(s, re));
  });
}

void ImdctFold_avx2(const float* spectrum, const float* C, const float* S, complex_t* out) {
  for (int i = 0; i < 512; i += 8) {
    const __m256 odd = MirroredOdds(spectrum + 1023 - 2 * i);
    const __m256 even = Evens(spectrum + 2 * i);
    const __m256 c = Load(C + i);
    const __m256 s = Load(S + i);
    StorePairs(&out[i].re, _mm256_sub_ps(_mm256_mul_ps(odd, c), _mm256_mul_ps(even, s)),
               _mm256_add_ps(_mm256_mul_ps(odd, s), _mm256_mul_ps(even, c)));
  }
}

void ImdctUnfold_avx2(const complex_t* in, const float* C, const float* S, float* imdct) {
  Unfold(in, C, S, imdct, [](__m256 re, __m256 im, __m256 c, __m256 s, __m256* first, __m256* second) {
    *first = _mm256_add_ps(_mm256_mul_ps(re, s), _mm256_mul_ps(im, c));
    *second = _mm256_sub_ps(_mm256_mul_ps(im, s), _mm256_mul_ps(re, c));
  });
}

void ImdctOverlap_avx2(const float* imdct, const float* W, float* r4, float* r5, float* r6) {
  for (int j = 0; j < 512; j += 8) {
    Store(r4 + 512 + j, _mm256_sub_ps(Load(r4 + 512 + j), _mm256_mul_ps(Load(imdct + 512 + j), Load(W + j))));
    Store(r5 + j, _mm256_add_ps(Load(r5 + j), _mm256_mul_ps(Reverse(Load(imdct + 1016 - j)), Load(W + 512 + j))));
    Store(r5 + 512 + j, _mm256_mul_ps(Reverse(Load(imdct + 504 - j)), Load(W + 1024 + j)));
    Store(r6 + j, _mm256_mul_ps(Load(imdct + j), Load(W + 1536 + j)));
  }
}

}  // namespace kest
KEST_ISA_END
#endif
