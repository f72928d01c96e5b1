#include "dsp/qmf.h"

#include <cmath>

#include "dsp/dsp_tables.h"

namespace kest {
namespace {

// cos(pi k (2m + 1)/64) for k, m = 0..31, computed in double precision.
struct DctCosTable {
  float c[32][32];
};

const DctCosTable& DctCos() {
  static const DctCosTable table = [] {
    DctCosTable t{};
    const double pi = 3.14159265358979323846;
    for (int k = 0; k < 32; ++k) {
      for (int m = 0; m < 32; ++m) {
        t.c[k][m] = static_cast<float>(std::cos(pi * k * (2 * m + 1) / 64.0));
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

DspFloatDctQMF::DspFloatDctQMF()
    : hist32{}, hist64{}, work{}, out{}, in{}, ptr32{}, ptr64{} {
  ResetRowTables();
  // Build the shared tables now, before the first transform needs them.
  DctCos();
  QmfPrototype();
}

void DspFloatDctQMF::Reset() {
  for (auto& row : hist32) {
    for (float& v : row) v = 0.0f;
  }
  for (auto& row : hist64) {
    for (float& v : row) v = 0.0f;
  }
}

void DspFloatDctQMF::ResetRowTables() {
  for (int r = 0; r < 10; ++r) {
    ptr32[r] = hist32[r];
    ptr64[r] = hist64[r];
  }
}

void DspFloatDctQMF::RotateBuf(float** ptr) {
  float* const t = ptr[8];
  for (int k = 9; k >= 1; --k) ptr[k] = ptr[k - 1];
  ptr[0] = t;
}

void DspFloatDctQMF::DCTIV(const float* x) {
  const DctCosTable& t = DctCos();
  for (int k = 0; k < 32; ++k) {
    float sum = 0.0f;
    for (int m = 0; m < 32; ++m) sum += x[m] * t.c[k][m];
    in[k] = sum;
  }
}

void DspFloatDctQMF::IDCTIV(float* y) {
  const DctCosTable& t = DctCos();
  for (int m = 0; m < 32; ++m) {
    float sum = 0.0f;
    for (int k = 1; k < 32; ++k) sum += in[k] * t.c[k][m];
    out[m] = in[0] + 2.0f * sum;
  }
  for (int m = 0; m < 32; ++m) y[m] = out[m];
}

void DspFloatDctQMF::Analysis(float* outSamples, const float* inSamples) {
  const float* const p = QmfPrototype();

  RotateBuf(ptr32);
  float* const newest = ptr32[0];
  for (int k = 0; k < 32; ++k) newest[k] = inSamples[31 - k];

  for (int k = 0; k < 32; ++k) {
    float even = 0.0f;
    float odd = 0.0f;
    for (int r = 0; r < 10; r += 2) {
      even += ptr32[r][k] * p[32 * r + k];
      odd += ptr32[r + 1][k] * p[32 * (r + 1) + k];
    }
    work[k] = even;
    work[32 + k] = odd;
  }

  in[0] = 2.0f * work[16];
  for (int m = 1; m <= 16; ++m) in[m] = work[16 - m] + work[16 + m];
  for (int m = 17; m < 32; ++m) in[m] = work[16 + m] - work[80 - m];

  IDCTIV(outSamples);
}

void DspFloatDctQMF::Synthesis(const float* inSubbands, float* outSamples) {
  const float* const p = QmfPrototype();

  RotateBuf(ptr64);
  DCTIV(inSubbands);
  const float* const d = in;
  float* const v = ptr64[0];
  for (int n = 0; n < 16; ++n) v[n] = -d[n + 16];
  v[16] = 0.0f;
  for (int n = 17; n <= 48; ++n) v[n] = d[48 - n];
  for (int n = 49; n < 64; ++n) v[n] = d[n - 48];

  for (int k = 0; k < 32; ++k) {
    float s = 0.0f;
    for (int r = 0; r < 10; ++r) s += ptr64[r][k + 32 * (r & 1)] * p[32 * r + k];
    outSamples[k] = s * 0.03125f;
  }
}

}  // namespace kest
