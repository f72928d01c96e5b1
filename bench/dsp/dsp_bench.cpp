// Speed of the library's transforms and of the analysis's spectra, each as a
// ratio against the plain 512-point FFT measured in the same run (the
// baseline = 1.0). Routines with fast forms are shown in their plain form and
// in the fastest form this processor runs.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "analysis/double_fft.h"
#include "analysis/lag_corr.h"
#include "dsp/complex_mdct.h"
#include "dsp/fft.h"
#include "dsp/kbf32.h"
#include "dsp/qmf.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each step advances a 32-bit state (wrapping modulo 2^32) and reads it as signed over 2^31, so
// values lie in [-1, 1); a fixed seed gives the same input on every run.
std::vector<float> Noise(size_t count, uint32_t seed) {
  std::vector<float> v(count);
  for (float& s : v) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<float>(static_cast<int32_t>(seed)) / 2147483648.0f;
  }
  return v;
}

// Seconds per call of f, best of five runs of `calls` calls.
template <typename F>
double PerCall(int calls, F&& f) {
  // Taking the fastest of five runs drops runs slowed by other work on the machine.
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) f(i);
    const double s = std::chrono::duration<double>(Clock::now() - start).count() / calls;
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main() {
  using namespace kest;
  InitFftTables();
  // 65536 samples. Slot offsets (32 * i) & 0xffe0 stay multiples of 32 up to 65504, so a 32-sample
  // read never passes the end; i = 2048 wraps back to offset 0.
  const std::vector<float> noise = Noise(1 << 16, 1u);
  std::vector<complex_t> buf(512);
  // The 512 complex points take their real and imaginary parts from the first 1024 noise values,
  // in pairs.
  for (int i = 0; i < 512; ++i) buf[i] = complex_t(noise[2 * i], noise[2 * i + 1]);

  // Writing each result to a volatile keeps the compiler from dropping the timed work.
  volatile float sink = 0;
  // Each call runs a transform of 2^9 = 512 points with direction 1 and then 0, on the same
  // buffer, so half the time per call is one transform.
  const double base = PerCall(4000, [&](int) {
    simp_furie_c(buf.data(), 9, 1);
    simp_furie_c(buf.data(), 9, 0);
    sink = buf[3].re;
  }) / 2;
  const double furieFast = PerCall(4000, [&](int) {
    simp_furie(buf.data(), 9, 1);
    simp_furie(buf.data(), 9, 0);
    sink = buf[3].re;
  }) / 2;
  // The order-9 table blocks are fetched outside the timed loops, so only the transforms are
  // timed.
  const float* forw = FftTableBlock(fft_forw_table(), 9);
  const float* backw = FftTableBlock(fft_backw_table(), 9);
  const double table = PerCall(4000, [&](int) {
    fftsse_ex(buf.data(), 9, 1, forw);
    fftsse_ex(buf.data(), 9, 0, backw);
    sink = buf[3].re;
  }) / 2;

  auto qmf = std::make_unique<DspFloatDctQMF>();
  float sub[32], out[32];
  const double qmfSlot = PerCall(20000, [&](int i) {
    qmf->Analysis(sub, &noise[(32 * i) & 0xffe0]);
    qmf->Synthesis(sub, out);
    sink = out[5];
  });
  const double qmfPlain = PerCall(20000, [&](int i) {
    QmfAnalysis_c(*qmf, sub, &noise[(32 * i) & 0xffe0]);
    QmfSynthesis_c(*qmf, sub, out);
    sink = out[5];
  });

  auto kbf = std::make_unique<KBF32>();
  complex_t csub[32];
  // Only analysis is timed for the complex bank, against the QMF's analysis plus synthesis.
  const double kbfSlot = PerCall(20000, [&](int i) {
    kbf->KBF32_analysis(csub, &noise[(32 * i) & 0xffe0]);
    sink = csub[5].re;
  });
  const double kbfPlain = PerCall(20000, [&](int i) {
    KbfAnalysis_c(kbf->ana, csub, &noise[(32 * i) & 0xffe0]);
    sink = csub[5].re;
  });

  // The classifiers' spectra: a 1024-sample window between runs of zeros,
  // 2048-point magnitudes; and the lag sums of their widest band.
  InitAnalysisFftTables();
  // The 1024 noise samples sit at indices 512 to 1535, with 512 zeros on each side.
  std::vector<float> window(2048, 0.0f);
  for (int i = 0; i < 1024; ++i) window[512 + i] = noise[i];
  double* work = AllocateFftWork(2048);
  // If the work buffer cannot be had, the bench ends with status 1 before timing anything.
  if (work == nullptr) return 1;
  std::vector<float> mag(2048);
  const double spectrumPlain = PerCall(2000, [&](int) {
    FFT_f2mag_c(window.data(), work, mag.data(), 2048);
    sink = mag[9];
  });
  const double spectrumFast = PerCall(2000, [&](int) {
    FFT_f2mag(window.data(), work, mag.data(), 2048);
    sink = mag[9];
  });
  FreeFftWork(work);
  std::vector<float> band(noise.begin(), noise.begin() + 323);
  for (float& v : band) v = v < 0 ? -v : v;
  std::vector<float> lagCurve(64);
  // The plain form yields the raw sums sxy, sxx and syy, while the fast form yields the curve
  // itself. The two rows therefore time different outputs of the same 323 × 64 work.
  const double lagPlain = PerCall(2000, [&](int) {
    double sxy[64], sxx[64], syy;
    LagSums_c(band.data(), 323, 64, sxy, sxx, &syy);
    sink = static_cast<float>(sxy[3] + syy);
  });
  const double lagFast = PerCall(2000, [&](int) {
    LagAutocorr(band.data(), 0, 323, 64, lagCurve.data());
    sink = lagCurve[3];
  });

  std::unique_ptr<complex_mdct> mdct = complex_mdct::Create();
  if (!mdct) return 1;
  mdct->Init();
  float spectrum[1024];
  // Offsets (1024 * i) & 0xfc00 are multiples of 1024 below 65536. The second pointer lies 4096
  // samples on and wraps: at i = 60 it is (61440 + 4096) & 0xfc00 = 0.
  const double frame = PerCall(500, [&](int i) {
    mdct->ForvardMdct(&noise[(1024 * i) & 0xfc00], &noise[(1024 * i + 4096) & 0xfc00], spectrum,
                      -1, -1, nullptr, 0);
    sink = spectrum[7];
  });
  // Frames with i = 0, 4, 8, … pass 9 instead of -1, so one frame in four takes the path the
  // printout calls a correction.
  const double hitFrame = PerCall(100, [&](int i) {
    mdct->ForvardMdct(&noise[(1024 * i) & 0xfc00], &noise[(1024 * i + 4096) & 0xfc00], spectrum,
                      i % 4 == 0 ? 9 : -1, -1, nullptr, 0);
    sink = spectrum[7];
  });

  // Every figure is divided by the baseline, so the baseline prints as 1.000 and smaller ratios
  // mean faster routines.
  std::printf("baseline: simp_furie 512 points, plain     1.000\n");
  std::printf("simp_furie 512 points, fastest form        %.3f\n", furieFast / base);
  std::printf("fftsse_ex 512 points                       %.3f\n", table / base);
  std::printf("QMF analysis + synthesis, one slot, plain  %.3f\n", qmfPlain / base);
  std::printf("QMF analysis + synthesis, one slot         %.3f\n", qmfSlot / base);
  std::printf("complex bank analysis, one slot, plain     %.3f\n", kbfPlain / base);
  std::printf("complex bank analysis, one slot, fastest   %.3f\n", kbfSlot / base);
  std::printf("analysis spectrum 2048 points, plain       %.3f\n", spectrumPlain / base);
  std::printf("analysis spectrum 2048 points, fastest     %.3f\n", spectrumFast / base);
  std::printf("lag sums, 323 lines x 64 lags, plain       %.3f\n", lagPlain / base);
  std::printf("lag curve, 323 lines x 64 lags, fastest    %.3f\n", lagFast / base);
  std::printf("ForvardMdct, frame without hit             %.3f\n", frame / base);
  std::printf("ForvardMdct, one correction every 4 frames %.3f\n", hitFrame / base);
  return 0;
}
