#include "dsp/kbf32.h"

#include <cmath>
#include <cstring>

#include "dsp/dsp_forms.h"
#include "dsp/dsp_tables.h"
#include "dsp/fft.h"

namespace kest {
namespace {

struct KbfTables {
  complex_t twiddle[64];
  complex_t halfTwiddle[64];
};

const KbfTables& Tables() {
  static const KbfTables tables = [] {
    KbfTables t{};
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < 64; ++i) {
      const double a = pi * i / 64.0;
      const double h = pi * (i + 0.5) / 64.0;
      t.twiddle[i] = complex_t(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
      t.halfTwiddle[i] =
          complex_t(static_cast<float>(-std::cos(h)), static_cast<float>(-std::sin(h)));
    }
    return t;
  }();
  return tables;
}

// The 64-point inverse FFT of both steps.
void InverseFft64(complex_t* x) { fftsse_ex(x, 6, 0, FftTableBlock(fft_backw_table(), 6)); }

}  // namespace

const complex_t* KbfTwiddle() { return Tables().twiddle; }
const complex_t* KbfHalfTwiddle() { return Tables().halfTwiddle; }

int KBF_spk_init() {
  Tables();
  KbfWindow();
  InitFftTables();
  return 0;
}

KBF32::KBF32() : ana{}, syn{} { KBF_spk_init(); }

void KBF32::KBF32_analysis(complex_t* out, const float* in) {
  ChosenDspForms().kbfAnalysis(ana, out, in);
}

void KbfAnalysis_c(float* ana, complex_t* out, const float* in) {
  const float* const p = QmfPrototype();  // the even window coefficients: p[m] = c[2m]
  const complex_t* const tw = KbfTwiddle();
  const complex_t* const half = KbfHalfTwiddle();

  std::memmove(ana + 32, ana, sizeof(float) * 288);
  for (int k = 0; k < 32; ++k) ana[k] = in[31 - k];

  // Window with the even prototype coefficients and fold five 64-sample runs.
  float u[64];
  for (int j = 0; j < 64; ++j) u[j] = 0.0f;
  for (int b = 0; b < 5; ++b) {
    for (int j = 0; j < 64; ++j) {
      const int m = 64 * b + j;
      u[j] += ana[m] * p[m];
    }
  }

  // out[k] = -2 sum_j u[j] exp(j pi (2k + 1)(2j + 1)/128) through a 64-point
  // inverse FFT between the two twiddles.
  complex_t g[64];
  for (int j = 0; j < 64; ++j) g[j] = half[j] * (2.0f * u[j]);
  InverseFft64(g);
  for (int k = 0; k < 32; ++k) out[k] = (tw[k] * g[k]) * 64.0f;
}

void KBF32::KBF32_synthesis(const complex_t* in, float* out) {
  const float* const c = KbfWindow();
  const complex_t* const tw = KbfTwiddle();
  const complex_t* const half = KbfHalfTwiddle();

  for (int m = 639; m >= 64; --m) syn[m] = syn[m - 64];

  // syn[n] = -(1/64) Re sum_k in[k] exp(j pi (2k + 1)(2n + 1)/128).
  complex_t h[64];
  for (int k = 0; k < 32; ++k) h[k] = in[k] * tw[k];
  for (int k = 32; k < 64; ++k) h[k] = complex_t();
  InverseFft64(h);
  for (int n = 0; n < 64; ++n) syn[n] = (h[n] * half[n]).re;

  // Gather the window's input from alternate half-rows and window it.
  float z[320];
  for (int b = 0; b < 5; ++b) {
    for (int k = 0; k < 32; ++k) {
      z[64 * b + k] = syn[128 * b + k] * c[2 * (64 * b + k)];
      z[64 * b + 32 + k] = syn[128 * b + 96 + k] * c[2 * (64 * b + 32 + k)];
    }
  }
  for (int k = 0; k < 32; ++k) {
    float s = 0.0f;
    for (int b = 0; b < 10; ++b) s += z[32 * b + k];
    out[k] = -s;
  }
}

}  // namespace kest
