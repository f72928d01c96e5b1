/*
 * Builds and serves the per-length tables of the analysis FFT: twiddles as interleaved pairs and
 * as split cosine and sine rows, the bit-reversal order, and the raised-cosine window.
 * std::call_once builds each length's table at most once. It also holds the plain butterfly,
 * reorder and magnitude routines. CalcFFTD, FFT_f2mag and Conv_dd2f dispatch to the forms in
 * ChosenAnalysisForms, and the plain forms fetch tables through the accessors, which build a
 * missing table first. FFT_f2mag_c chains ReorderReal, the plain butterflies and Conv_dd2f_c.
 */
#include "analysis/double_fft.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>

#include "analysis/analysis_forms.h"

namespace kest {
namespace {

// Each table of length n sits at offset n of its pool, so tables of
// different lengths never overlap.
double g_coefPool[2 * 2 * kAnalysisFftMaxLength];  // complex entries
// The same coefficients as separate cosine and sine rows.
alignas(64) double g_cosPool[2 * kAnalysisFftMaxLength];
// Length n's row entries sit at n + m + j for stage span m and entry j, so stage m fills indices
// m..2m-1 relative to the row start n.
alignas(64) double g_sinPool[2 * kAnalysisFftMaxLength];
// Length n's order table fills n..2n-1, so the largest length, 8192, ends at the pool's last
// entry.
int g_orderPool[2 * kAnalysisFftMaxLength];
float g_windowPool[2 * kAnalysisFftMaxLength];

// One flag per log2 length, so a length's table is built once even when first calls come from
// several threads.
std::once_flag g_coefOnce[kAnalysisFftMaxLog2 + 1];
std::once_flag g_orderOnce[kAnalysisFftMaxLog2 + 1];
std::once_flag g_windowOnce[kAnalysisFftMaxLog2 + 1];

// log2 of n when n is a power of two within range, else -1.
int LengthLog2(int n) {
  // Rejects zero, negatives, lengths above 8192 and non-powers of two; 1024 gives 10, and 1 gives
  // 0.
  if (n < 1 || n > kAnalysisFftMaxLength || (n & (n - 1)) != 0) return -1;
  int k = 0;
  while ((1 << k) < n) ++k;
  return k;
}

// The stage of span m holds cos and sin of pi j / m, j = 0..m-1, at complex offset m - 1, so the
// stages follow one another with n - 1 entries in all; for n = 8 they sit at 0, 1..2 and 3..6.
// Angles are taken in long double and rounded once to double.
void BuildCoefs(int n) {
  double* table = g_coefPool + 2 * n;
  const long double pi = std::numbers::pi_v<long double>;
  for (int m = 1; m < n; m <<= 1) {
    double* stage = table + 2 * (m - 1);
    for (int j = 0; j < m; ++j) {
      const long double angle = pi * static_cast<long double>(j) / static_cast<long double>(m);
      stage[2 * j] = static_cast<double>(std::cos(angle));
      stage[2 * j + 1] = static_cast<double>(std::sin(angle));
    }
  }
  // Stage m's entry j (at 2 (m - 1 + j) above) goes to m + j.
  for (int i = 0; i + 1 < n; ++i) {
    g_cosPool[n + 1 + i] = table[2 * i];
    g_sinPool[n + 1 + i] = table[2 * i + 1];
  }
}

void BuildOrder(int n, int k) {
  int* table = g_orderPool + n;
  for (int i = 0; i < n; ++i) {
    unsigned r = 0;
    // Reverses the low k bits of i: for n = 8 (k = 3), 1 (001) maps to 4 (100) and 3 (011) to 6
    // (110).
    for (int b = 0; b < k; ++b) r |= ((static_cast<unsigned>(i) >> b) & 1u) << (k - 1 - b);
    table[i] = static_cast<int>(r);
  }
}

void BuildWindow(int n) {
  float* table = g_windowPool + n;
  const long double pi = std::numbers::pi_v<long double>;
  // Computed for the first half and mirrored, so the window is exactly
  // symmetric: w[i] = w[n - i].
  for (int i = 0; i <= n / 2; ++i) {
    const long double x = 2.0L * pi * static_cast<long double>(i) / static_cast<long double>(n);
    table[i] = static_cast<float>(0.5L * (1.0L - std::cos(x)));
  }
  for (int i = n / 2 + 1; i < n; ++i) table[i] = table[n - i];
}

}  // namespace

void FFTInitCoefsD(int n) {
  const int k = LengthLog2(n);
  if (k < 0) return;
  std::call_once(g_coefOnce[k], BuildCoefs, n);
}

void FFTInitSort(int n) {
  const int k = LengthLog2(n);
  if (k < 0) return;
  std::call_once(g_orderOnce[k], BuildOrder, n, k);
}

void InitHumming(int n) {
  const int k = LengthLog2(n);
  // Lengths below 4 get no window.
  if (k < 2) return;
  std::call_once(g_windowOnce[k], BuildWindow, n);
}

void InitAnalysisFftTables() {
  for (int n : {2048, 1024, 64}) {
    FFTInitCoefsD(n);
    FFTInitSort(n);
    InitHumming(n);
  }
}

const double* AnalysisFftCoefs(int n) {
  if (LengthLog2(n) < 0) return nullptr;
  FFTInitCoefsD(n);
  return g_coefPool + 2 * n;
}

AnalysisFftSplitCoefs AnalysisFftSplit(int n) {
  if (LengthLog2(n) < 0) return {nullptr, nullptr};
  FFTInitCoefsD(n);
  return {g_cosPool + n, g_sinPool + n};
}

const int* AnalysisFftOrder(int n) {
  if (LengthLog2(n) < 0) return nullptr;
  FFTInitSort(n);
  return g_orderPool + n;
}

const float* AnalysisWindow(int n) {
  if (LengthLog2(n) < 2) return nullptr;
  InitHumming(n);
  return g_windowPool + n;
}

void CalcFFTD(double* data, int n) { ChosenAnalysisForms().calcFftd(data, n); }

void CalcFFTD_c(double* data, int n) {
  const double* coefs = AnalysisFftCoefs(n);
  if (coefs == nullptr) return;
  // Decimation-in-time stages: at span m each pair (p, p + m) with p mod 2m = j becomes x1 + w x2
  // and x1 - w x2, where w = e^(+i pi j / m). After the stage m = n / 2, data holds the unscaled
  // transform in natural order.
  for (int m = 1; m < n; m <<= 1) {
    const double* stage = coefs + 2 * (m - 1);
    for (int j = 0; j < m; ++j) {
      const double c = stage[2 * j];
      const double s = stage[2 * j + 1];
      for (int p = j; p < n; p += 2 * m) {
        double* x1 = data + 2 * p;
        double* x2 = data + 2 * (p + m);
        const double tr = c * x2[0] - s * x2[1];
        const double ti = s * x2[0] + c * x2[1];
        // x2 is written before x1, so both results use the old x1.
        x2[0] = x1[0] - tr;
        x2[1] = x1[1] - ti;
        x1[0] = x1[0] + tr;
        x1[1] = x1[1] + ti;
      }
    }
  }
}

bool ReorderReal(const float* in, double* out, int n) {
  const int* order = AnalysisFftOrder(n);
  if (order == nullptr) return false;
  for (int t = 0; t < n; ++t) {
    // Each sample goes to its bit-reversed slot with a zero imaginary part, which lets the
    // butterflies run in place.
    out[2 * order[t]] = static_cast<double>(in[t]);
    out[2 * order[t] + 1] = 0.0;
  }
  return true;
}

void FFT_f2dd(const float* in, double* out, int n) {
  if (ReorderReal(in, out, n)) CalcFFTD(out, n);
}

void FFT_f2mag(const float* in, double* work, float* mag, int n) {
  ChosenAnalysisForms().fftF2mag(in, work, mag, n);
}

double* AllocateFftWork(int n) {
  if (n < 1) return nullptr;
  // The size is rounded up to a multiple of 64, as std::aligned_alloc requires: n = 3 needs 48
  // bytes and gets 64.
  const size_t bytes = (sizeof(double) * 2 * static_cast<size_t>(n) + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, bytes);
  if (p != nullptr) std::memset(p, 0, bytes);
  return static_cast<double*>(p);
}

void FreeFftWork(double* work) { std::free(work); }

void FFT_f2mag_c(const float* in, double* work, float* mag, int n) {
  // At least two points are needed, as n / 2 magnitudes are returned; a real block's spectrum
  // above n / 2 mirrors the lower half.
  if (n < 2 || !ReorderReal(in, work, n)) return;
  CalcFFTD_c(work, n);
  Conv_dd2f_c(work, mag, n / 2);
}

void ApplyHamming(float* buf, int n) {
  const float* w = AnalysisWindow(n);
  if (w == nullptr) return;
  for (int i = 0; i < n; ++i) buf[i] = buf[i] * w[i];
}

void Conv_dd2f(const double* in, float* out, int count) {
  ChosenAnalysisForms().convDd2f(in, out, count);
}

void Conv_dd2f_c(const double* in, float* out, int count) {
  for (int j = 0; j < count; ++j) {
    const double re = in[2 * j];
    const double im = in[2 * j + 1];
    // The square root is taken in double and only then rounded to float.
    out[j] = static_cast<float>(std::sqrt(re * re + im * im));
  }
}

}  // namespace kest
