// Plain reference computations for the analysis tests: a direct DFT in long
// double and the spectral helpers built on it, written from the formulas
// rather than from the library code.
#pragma once

#include <cstdint>
#include <vector>

namespace analysis_test {

// Deterministic test signal in [-1, 1).
std::vector<float> Noise(int n, uint32_t seed);

// out[j] = sum_t in[t] e^(+2 pi i j t / n) for j = 0..bins-1, as (re, im).
std::vector<long double> DirectDft(const std::vector<float>& in, int bins);

// |DFT| of the 2048-point block with the 1024 samples at offset 512,
// optionally multiplied by the periodic raised-cosine window of 1024 first.
std::vector<double> PaddedMagnitudes(const float* samples, bool windowed);

// Normalised lag autocorrelation over [start, start + width) for 64 lags.
std::vector<double> LagCurve(const std::vector<double>& mag, int start, int width);

}  // namespace analysis_test
