#include "dsp/qmf.h"

#include <cmath>

#include "dsp/dsp_forms.h"
#include "dsp/dsp_tables.h"

namespace kest {
namespace {

// cos(pi k (2m + 1)/64) for k, m = 0..31, computed in double precision, in
// both orders so that the transforms can run their inner loops across the
// outputs.
struct DctCosTable {
  float c[32][32];   // [k][m]
  float cT[32][32];  // [m][k]
};

const DctCosTable& DctCos() {
  static const DctCosTable table = [] {
    DctCosTable t{};
    const double pi = 3.14159265358979323846;
    for (int k = 0; k < 32; ++k) {
      for (int m = 0; m < 32; ++m) {
        t.c[k][m] = static_cast<float>(std::cos(pi * k * (2 * m + 1) / 64.0));
        t.cT[m][k] = t.c[k][m];
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

const float* QmfCosineByK() { return &DctCos().c[0][0]; }
const float* QmfCosineByM() { return &DctCos().cT[0][0]; }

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

// The transforms and the windows below form every output as one sum taken
// in order of its terms; the loops run across the outputs innermost, which
// the compiler turns into vector code without changing any sum.
void DspFloatDctQMF::DCTIV(const float* x) {
  const DctCosTable& t = DctCos();
  float sum[32] = {};
  for (int m = 0; m < 32; ++m) {
    const float xm = x[m];
    for (int k = 0; k < 32; ++k) sum[k] += xm * t.cT[m][k];
  }
  for (int k = 0; k < 32; ++k) in[k] = sum[k];
}

void DspFloatDctQMF::IDCTIV(float* y) {
  const DctCosTable& t = DctCos();
  float sum[32] = {};
  for (int k = 1; k < 32; ++k) {
    const float ik = in[k];
    for (int m = 0; m < 32; ++m) sum[m] += ik * t.c[k][m];
  }
  for (int m = 0; m < 32; ++m) out[m] = in[0] + 2.0f * sum[m];
  for (int m = 0; m < 32; ++m) y[m] = out[m];
}

void DspFloatDctQMF::Analysis(float* outSamples, const float* inSamples) {
  ChosenDspForms().qmfAnalysis(*this, outSamples, inSamples);
}

void DspFloatDctQMF::Synthesis(const float* inSubbands, float* outSamples) {
  ChosenDspForms().qmfSynthesis(*this, inSubbands, outSamples);
}

void QmfAnalysis_c(DspFloatDctQMF& q, float* outSamples, const float* inSamples) {
  const float* const p = QmfPrototype();

  DspFloatDctQMF::RotateBuf(q.ptr32);
  float* const newest = q.ptr32[0];
  for (int k = 0; k < 32; ++k) newest[k] = inSamples[31 - k];

  float even[32] = {};
  float odd[32] = {};
  for (int r = 0; r < 10; r += 2) {
    const float* const rowEven = q.ptr32[r];
    const float* const rowOdd = q.ptr32[r + 1];
    for (int k = 0; k < 32; ++k) {
      even[k] += rowEven[k] * p[32 * r + k];
      odd[k] += rowOdd[k] * p[32 * (r + 1) + k];
    }
  }
  for (int k = 0; k < 32; ++k) {
    q.work[k] = even[k];
    q.work[32 + k] = odd[k];
  }

  q.in[0] = 2.0f * q.work[16];
  for (int m = 1; m <= 16; ++m) q.in[m] = q.work[16 - m] + q.work[16 + m];
  for (int m = 17; m < 32; ++m) q.in[m] = q.work[16 + m] - q.work[80 - m];

  q.IDCTIV(outSamples);
}

void QmfSynthesis_c(DspFloatDctQMF& q, const float* inSubbands, float* outSamples) {
  const float* const p = QmfPrototype();

  DspFloatDctQMF::RotateBuf(q.ptr64);
  q.DCTIV(inSubbands);
  const float* const d = q.in;
  float* const v = q.ptr64[0];
  for (int n = 0; n < 16; ++n) v[n] = -d[n + 16];
  v[16] = 0.0f;
  for (int n = 17; n <= 48; ++n) v[n] = d[48 - n];
  for (int n = 49; n < 64; ++n) v[n] = d[n - 48];

  float sum[32] = {};
  for (int r = 0; r < 10; ++r) {
    const float* const row = q.ptr64[r] + 32 * (r & 1);
    for (int k = 0; k < 32; ++k) sum[k] += row[k] * p[32 * r + k];
  }
  for (int k = 0; k < 32; ++k) outSamples[k] = sum[k] * 0.03125f;
}

}  // namespace kest
