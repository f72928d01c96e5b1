// The inner loops of the decoder's fixed-point signal path, each in a plain
// form (the reference) and in faster forms for the CPU at hand (x86/). The
// table that chooses among them is decoder_forms.h; tests/checkasm compares
// every form the CPU runs with the plain one, bit for bit.
//
// FFT stage: one radix-2 stage of the block-floating-point FFT (512 complex
// values, re then im) with the peak search of its outputs. Every input value
// is first shifted left by k (the shift the previous stage's peak asked
// for) and halved; a butterfly gives (u + v) / 2 and (u - v) w at a quarter
// of the textbook scale, w = cos - i sin from the stage's twiddles, given as
// h pairs (cos, -sin). Returns the largest v ^ (v >> 31) over the outputs,
// at least 16384.
//
// QMF analysis sums: for k = 0..31, work[k] = the sum over the even rows r
// of Hi(rows[r][k], P[32 r + k]) and work[32 + k] the same over the odd
// rows (ten rows, 32-bit wrapping sums).
//
// QMF synthesis sums: for k = 0..31, out[k] = (the sum over the ten rows of
// Hi(rows[r][k + 32 (r & 1)], P[32 r + k]) + 4096) >> 13.
//
// Pre-twiddle: z[2n] + i z[2n + 1] = (x[2n] + i x[1023 - 2n]) (cos - i sin)
// at half scale, n = 0..511. Post-twiddle of the FFT's output in
// bit-reversed order, with the denormalisation: re + i im = z[2r] +
// i z[2r + 1], r = order[n], each shifted left by k; x[2n] = Hi(re, cos) +
// Hi(im, sin) and x[1023 - 2n] = Hi(re, sin) - Hi(im, cos); then every x
// times 2^shift: for shift > 0 saturated to +-(0x7FFFFFFF >> shift) and
// shifted left, for shift < 0 shifted right, 0 when |shift| >= 32.
//
// Overlap-add: out[n] = (Hi(cur[512 + n], w0[n]) - Hi(prev[511 - n], w2[n])
// + 1024) >> 11 and out[512 + n] = (-Hi(cur[1023 - n], w1[n]) -
// Hi(prev[n], w3[n]) + 1024) >> 11, n = 0..511.
//
// Stereo reconstruction of a dequantised frame (after the replication of the
// high band): with a = lines[0][i] and b = lines[1][i], lines 0..255 and
// 704..1023 become (a + b) and (a - b) times their steps; lines 256..703, in
// increasing order, take four generator steps each (left's noise sample
// first) and become (128 a + 128 b + noise) and (128 a - 128 b + noise)
// (without postHit: 128 a + noise for both) times their steps >> 7. The
// generator word in *seed moves on by 1792 steps.
//
// High-band mix of one channel: lines 704..1023 in increasing order, two
// generator steps (r1, r2) each: t = ((r1 + r2 - 32768) 25 A - 819200 A) >>
// 14 and lines[i] = ((lines[i] B) >> 6) + ((t env[i - 576]) >> 11), all in
// wrapping 32-bit arithmetic. The generator moves on by 640 steps.
//
// Noise gains: for each line i of 256..703 the count c of non-zero q[j] over
// the 32 lines j = w .. w + 31, w = clamp(i - 15, 256, 672), gives
// gain[i] = 0, 1, 2, 4 for c = 0..3 and 8 from 4 on.
//
// High-band envelope: for each line i of 704..1023, env[i - 576] = the sum,
// modulo 2^32, of the magnitudes |lines[j]| over j = e - 63 .. e with
// e = min(i, 991) + 32, as a signed word shifted right by 6.
//
// Stereo output: the soft limiter (limiter.h) with `curve` of left[i] and
// right[i] into pcm[2i] and pcm[2i + 1], i = 0..1023.
//
// Plain hit gains of one row of sub-band samples: for the bands j = 2..31,
// with gain = gains[min(|grid[j]|, 911)] and the Q5 factor f = ((w (gain -
// 32) + 128) >> 8) + 32 (wrapping), x[j] = (x[j] << 5) / f (truncated) for
// grid[j] > 0, else (f x[j] + 16) >> 5 (wrapping). x[0], x[1] stay. The
// gains are at least 32 and the weights never negative, so f >= 32.
//
// QMF DCT-IV (32 points, using the mirror symmetry of the cosines c[k][m] =
// cos(pi k (2m + 1) / 64) in Q31): out[0] = the low 32 bits of the sum of
// x[m] + x[31 - m]; out[k] = RoundFrac15 of the sum over m < 16 of
// floor((x[m] +- x[31 - m]) c[k][m] / 2^16), + for even k and - for odd k.
// QMF inverse: with E and O the sums over m of floor(in[k] c[k][m] / 2^16)
// for the even k >= 2 and the odd k, y[m] = in[0] + RoundFrac15(2 (E + O))
// and y[31 - m] = in[0] + RoundFrac15(2 (E - O)), m < 16.
#pragma once

#include <cstdint>

#include "decoder/signal/limiter.h"

namespace kest {

using FftStageFn = int32_t (*)(int32_t* z, int h, int k, const int32_t* twiddles);
using QmfAnalysisSumsFn = void (*)(int32_t* const* rows, const int32_t* P, int32_t* work);
using QmfSynthesisSumsFn = void (*)(int32_t* const* rows, const int32_t* P, int32_t* out);
using PreTwiddleFn = void (*)(const int32_t* x, const int32_t* cosT, const int32_t* sinT, int32_t* z);
using PostTwiddleFn = void (*)(const int32_t* z, int k, const int32_t* order, const int32_t* cosT,
                              const int32_t* sinT, int shift, int32_t* x);
using OverlapAddFn = void (*)(const int32_t* cur, const int32_t* prev, const int32_t (*window)[512], int32_t* out);
using QmfDctFn = void (*)(const int32_t* x, int32_t* out);
using DequantStereoFn = void (*)(int32_t (*lines)[1024], const int32_t (*stepMant)[1024],
                                 const int32_t (*stepExp)[1024], const int32_t* noiseGain, int postHit,
                                 uint32_t* seed);
using HighBandMixFn = void (*)(int32_t* lines, const int32_t* env, int32_t A, int32_t B, uint32_t* seed);
using NoiseGainsFn = void (*)(const int32_t* q, int32_t* gain);
using HighBandEnvelopeFn = void (*)(const int32_t* lines, int32_t* env);
using LimitStereoFn = void (*)(const int32_t* left, const int32_t* right, const LimiterCurve& curve, int16_t* pcm);
using HitPlainRowFn = void (*)(int32_t* x, const int32_t* grid, int32_t w, const int32_t* gains);

// Product with a Q31 constant keeping 15 fractional bits, and the rounding
// of such a sum to an integer (low 32 bits).
inline int64_t MulQ31Frac(int32_t a, int32_t c) { return (static_cast<int64_t>(a) * c) >> 16; }
inline int32_t RoundFrac15(int64_t acc) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>((acc + (1 << 14)) >> 15)));
}

// The QMF bank's cosines c[k][m] in Q31, and for the wide forms the first
// 16 of every row widened to 64 bits and the same by m (byM[m][k] =
// c[k][m]). Built once.
struct QmfCosines {
  int32_t c32[32][32];
  alignas(64) int64_t c64[32][16];
  alignas(64) int64_t byM[16][32];
};
const QmfCosines& GetQmfCosines();

// The plain forms.
int32_t FftStage_c(int32_t* z, int h, int k, const int32_t* twiddles);
void QmfAnalysisSums_c(int32_t* const* rows, const int32_t* P, int32_t* work);
void QmfSynthesisSums_c(int32_t* const* rows, const int32_t* P, int32_t* out);
void PreTwiddle_c(const int32_t* x, const int32_t* cosT, const int32_t* sinT, int32_t* z);
void PostTwiddle_c(const int32_t* z, int k, const int32_t* order, const int32_t* cosT, const int32_t* sinT,
                       int shift, int32_t* x);
void OverlapAdd_c(const int32_t* cur, const int32_t* prev, const int32_t (*window)[512], int32_t* out);
void QmfDct_c(const int32_t* x, int32_t* out);
void QmfIdct_c(const int32_t* in, int32_t* y);
void DequantStereo_c(int32_t (*lines)[1024], const int32_t (*stepMant)[1024], const int32_t (*stepExp)[1024],
                     const int32_t* noiseGain, int postHit, uint32_t* seed);
void NoiseGains_c(const int32_t* q, int32_t* gain);
void HighBandEnvelope_c(const int32_t* lines, int32_t* env);
void HighBandMix_c(int32_t* lines, const int32_t* env, int32_t A, int32_t B, uint32_t* seed);
void LimitStereo_c(const int32_t* left, const int32_t* right, const LimiterCurve& curve, int16_t* pcm);
void HitPlainRow_c(int32_t* x, const int32_t* grid, int32_t w, const int32_t* gains);

#if defined(__x86_64__)
// SSE2 forms (the x86-64 baseline; src/decoder/x86/).
void LimitStereo_sse2(const int32_t* left, const int32_t* right, const LimiterCurve& curve, int16_t* pcm);
// SSE4.1 forms.
int32_t FftStage_sse41(int32_t* z, int h, int k, const int32_t* twiddles);
void QmfAnalysisSums_sse41(int32_t* const* rows, const int32_t* P, int32_t* work);
void QmfSynthesisSums_sse41(int32_t* const* rows, const int32_t* P, int32_t* out);
void PreTwiddle_sse41(const int32_t* x, const int32_t* cosT, const int32_t* sinT, int32_t* z);
void PostTwiddle_sse41(const int32_t* z, int k, const int32_t* order, const int32_t* cosT, const int32_t* sinT,
                       int shift, int32_t* x);
void OverlapAdd_sse41(const int32_t* cur, const int32_t* prev, const int32_t (*window)[512], int32_t* out);
void LimitStereo_sse41(const int32_t* left, const int32_t* right, const LimiterCurve& curve, int16_t* pcm);
// AVX2 forms.
int32_t FftStage_avx2(int32_t* z, int h, int k, const int32_t* twiddles);
void QmfAnalysisSums_avx2(int32_t* const* rows, const int32_t* P, int32_t* work);
void QmfSynthesisSums_avx2(int32_t* const* rows, const int32_t* P, int32_t* out);
void PreTwiddle_avx2(const int32_t* x, const int32_t* cosT, const int32_t* sinT, int32_t* z);
void PostTwiddle_avx2(const int32_t* z, int k, const int32_t* order, const int32_t* cosT, const int32_t* sinT,
                       int shift, int32_t* x);
void OverlapAdd_avx2(const int32_t* cur, const int32_t* prev, const int32_t (*window)[512], int32_t* out);
void QmfDct_avx2(const int32_t* x, int32_t* out);
void QmfIdct_avx2(const int32_t* in, int32_t* y);
void DequantStereo_avx2(int32_t (*lines)[1024], const int32_t (*stepMant)[1024], const int32_t (*stepExp)[1024],
                        const int32_t* noiseGain, int postHit, uint32_t* seed);
void NoiseGains_avx2(const int32_t* q, int32_t* gain);
void HighBandEnvelope_avx2(const int32_t* lines, int32_t* env);
void HighBandMix_avx2(int32_t* lines, const int32_t* env, int32_t A, int32_t B, uint32_t* seed);
void LimitStereo_avx2(const int32_t* left, const int32_t* right, const LimiterCurve& curve, int16_t* pcm);
void HitPlainRow_avx2(int32_t* x, const int32_t* grid, int32_t w, const int32_t* gains);
// AVX-512 forms.
int32_t FftStage_avx512(int32_t* z, int h, int k, const int32_t* twiddles);
void QmfAnalysisSums_avx512(int32_t* const* rows, const int32_t* P, int32_t* work);
void QmfSynthesisSums_avx512(int32_t* const* rows, const int32_t* P, int32_t* out);
void PreTwiddle_avx512(const int32_t* x, const int32_t* cosT, const int32_t* sinT, int32_t* z);
void PostTwiddle_avx512(const int32_t* z, int k, const int32_t* order, const int32_t* cosT, const int32_t* sinT,
                       int shift, int32_t* x);
void OverlapAdd_avx512(const int32_t* cur, const int32_t* prev, const int32_t (*window)[512], int32_t* out);
void QmfDct_avx512(const int32_t* x, int32_t* out);
void QmfIdct_avx512(const int32_t* in, int32_t* y);
void DequantStereo_avx512(int32_t (*lines)[1024], const int32_t (*stepMant)[1024], const int32_t (*stepExp)[1024],
                          const int32_t* noiseGain, int postHit, uint32_t* seed);
void NoiseGains_avx512(const int32_t* q, int32_t* gain);
void HighBandEnvelope_avx512(const int32_t* lines, int32_t* env);
void HighBandMix_avx512(int32_t* lines, const int32_t* env, int32_t A, int32_t B, uint32_t* seed);
void LimitStereo_avx512(const int32_t* left, const int32_t* right, const LimiterCurve& curve, int16_t* pcm);
void HitPlainRow_avx512(int32_t* x, const int32_t* grid, int32_t w, const int32_t* gains);
#endif

}  // namespace kest
