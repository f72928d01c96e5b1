// The analysis FFT unit's SSE2 routines. CalcFFTD: one complex double per
// register (double_fft_simd.h). Conv_dd2f: two magnitudes at a
// time. FFT_f2mag: the two in a row. All match the plain routines bit for
// bit.
#if defined(__x86_64__)
#include <emmintrin.h>

#include "analysis/double_fft.h"
#include "analysis/x86/double_fft_simd.h"
#include "analysis/x86/double_lanes_sse2.h"

namespace kest {

void CalcFFTD_sse2(double* data, int n) { simd::CalcFftd<DoubleLanes128, DoubleLanes128>(data, n); }

void FFT_f2mag_sse2(const float* in, double* work, float* mag, int n) {
  if (n < 2 || !ReorderReal(in, work, n)) return;
  CalcFFTD_sse2(work, n);
  Conv_dd2f_sse2(work, mag, n / 2);
}

void Conv_dd2f_sse2(const double* in, float* out, int count) {
  int j = 0;
  for (; j + 2 <= count; j += 2) {
    const __m128d a = _mm_loadu_pd(in + 2 * j);      // re0 im0
    const __m128d b = _mm_loadu_pd(in + 2 * j + 2);  // re1 im1
    const __m128d sa = _mm_mul_pd(a, a);
    const __m128d sb = _mm_mul_pd(b, b);
    // (re0^2 + im0^2, re1^2 + im1^2); the square root is correctly rounded
    // in both versions.
    const __m128d energy = _mm_add_pd(_mm_unpacklo_pd(sa, sb), _mm_unpackhi_pd(sa, sb));
    const __m128 magnitude = _mm_cvtpd_ps(_mm_sqrt_pd(energy));
    _mm_storel_pi(reinterpret_cast<__m64*>(out + j), magnitude);
  }
  if (j < count) Conv_dd2f_c(in + 2 * j, out + j, count - j);
}

}  // namespace kest
#endif
