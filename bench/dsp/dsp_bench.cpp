// Speed of the library's transforms, each as a ratio against the plain
// 512-point FFT measured in the same run (the baseline = 1.0).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "dsp/complex_mdct.h"
#include "dsp/fft.h"
#include "dsp/kbf32.h"
#include "dsp/qmf.h"

namespace {

using Clock = std::chrono::steady_clock;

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
  const std::vector<float> noise = Noise(1 << 16, 1u);
  std::vector<complex_t> buf(512);
  for (int i = 0; i < 512; ++i) buf[i] = complex_t(noise[2 * i], noise[2 * i + 1]);

  volatile float sink = 0;
  const double base = PerCall(4000, [&](int) {
    simp_furie(buf.data(), 9, 1);
    simp_furie(buf.data(), 9, 0);
    sink = buf[3].re;
  }) / 2;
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

  auto kbf = std::make_unique<KBF32>();
  complex_t csub[32];
  const double kbfSlot = PerCall(20000, [&](int i) {
    kbf->KBF32_analysis(csub, &noise[(32 * i) & 0xffe0]);
    sink = csub[5].re;
  });

  std::unique_ptr<complex_mdct> mdct = complex_mdct::Create();
  if (!mdct) return 1;
  mdct->Init();
  float spectrum[1024];
  const double frame = PerCall(500, [&](int i) {
    mdct->ForvardMdct(&noise[(1024 * i) & 0xfc00], &noise[(1024 * i + 4096) & 0xfc00], spectrum,
                      -1, -1, nullptr, 0);
    sink = spectrum[7];
  });
  const double hitFrame = PerCall(100, [&](int i) {
    mdct->ForvardMdct(&noise[(1024 * i) & 0xfc00], &noise[(1024 * i + 4096) & 0xfc00], spectrum,
                      i % 4 == 0 ? 9 : -1, -1, nullptr, 0);
    sink = spectrum[7];
  });

  std::printf("baseline: simp_furie 512 points           1.00\n");
  std::printf("fftsse_ex 512 points                       %.2f\n", table / base);
  std::printf("QMF analysis + synthesis, one slot         %.2f\n", qmfSlot / base);
  std::printf("complex bank analysis, one slot            %.2f\n", kbfSlot / base);
  std::printf("ForvardMdct, frame without hit             %.2f\n", frame / base);
  std::printf("ForvardMdct, one correction every 4 frames %.2f\n", hitFrame / base);
  return 0;
}
