// The real QMF bank's analysis and synthesis steps (dsp/qmf.h) written once
// over the width of a register. Each x86/ file that uses them includes this
// header between its KEST_ISA marks (platform/isa_target.h), so that the
// templates are built for its instruction set, and instantiates them with
// its lane traits V:
//
//   T, kLanes      a register of kLanes floats (kLanes divides 16)
//   Load, Store    unaligned, kLanes floats
//   Set1, Zero, Add, Sub, Mul, Neg (sign flipped, as unary minus does)
//   Reverse(v)     lanes in reverse order
//
// The plain routines form every output as one sum taken in order of its
// terms, with the loops across the outputs innermost; here each lane holds
// one output and takes the same terms in the same order with the same
// float operations, so every value written (outputs, histories, the fields
// work, in and out) has the plain routine's bits. The reorderings between
// the sums move values without arithmetic.
//
// Everything here is a template or internal to the including file, so
// every instruction set gets its own copy. The including file includes
// dsp/qmf.h and dsp/dsp_tables.h before its marks.
#pragma once

namespace kest::qmf_simd {
namespace {

// The analysis step of QmfAnalysis_c.
template <class V>
void Analysis(DspFloatDctQMF& q, float* outSamples, const float* inSamples) {
  using T = typename V::T;
  constexpr int L = V::kLanes;
  constexpr int N = 32 / L;
  const float* const p = QmfPrototype();
  const float* const cosByK = QmfCosineByK();

  DspFloatDctQMF::RotateBuf(q.ptr32);
  float* const newest = q.ptr32[0];
  // newest[k] = inSamples[31 - k]
  for (int j = 0; j < N; ++j) V::Store(newest + L * j, V::Reverse(V::Load(inSamples + 32 - L * (j + 1))));

  // The window: even and odd rows summed apart, rows in order.
  T even[N], odd[N];
  for (int j = 0; j < N; ++j) even[j] = odd[j] = V::Zero();
  for (int r = 0; r < 10; r += 2) {
    const float* const rowEven = q.ptr32[r];
    const float* const rowOdd = q.ptr32[r + 1];
    for (int j = 0; j < N; ++j) {
      even[j] = V::Add(even[j], V::Mul(V::Load(rowEven + L * j), V::Load(p + 32 * r + L * j)));
      odd[j] = V::Add(odd[j], V::Mul(V::Load(rowOdd + L * j), V::Load(p + 32 * (r + 1) + L * j)));
    }
  }
  for (int j = 0; j < N; ++j) {
    V::Store(q.work + L * j, even[j]);
    V::Store(q.work + 32 + L * j, odd[j]);
  }

  // The transform's input: in[m] = work[16 - m] + work[16 + m] (m = 1..16),
  // work[16 + m] - work[80 - m] (m = 17..31). mirror[1 + i] = work[63 - i]
  // turns the mirrored reads into plain ones; the lane that the second run
  // forms for m = 16 reads the unused mirror[0] and is overwritten by the
  // first run.
  alignas(64) float mirror[65];
  mirror[0] = 0.0f;
  for (int j = 0; j < 64 / L; ++j) V::Store(mirror + 1 + L * j, V::Reverse(V::Load(q.work + 64 - L * (j + 1))));
  for (int j = 0; j < 16 / L; ++j)
    V::Store(q.in + 16 + L * j, V::Sub(V::Load(q.work + 32 + L * j), V::Load(mirror + L * j)));
  for (int j = 0; j < 16 / L; ++j)
    V::Store(q.in + 1 + L * j, V::Add(V::Load(mirror + 49 + L * j), V::Load(q.work + 17 + L * j)));
  q.in[0] = 2.0f * q.work[16];

  // IDCTIV: y[m] = in[0] + 2 sum_{k>=1} in[k] cos(pi k (2m + 1)/64).
  T sum[N];
  for (int j = 0; j < N; ++j) sum[j] = V::Zero();
  for (int k = 1; k < 32; ++k) {
    const T ik = V::Set1(q.in[k]);
    for (int j = 0; j < N; ++j) sum[j] = V::Add(sum[j], V::Mul(ik, V::Load(cosByK + 32 * k + L * j)));
  }
  const T in0 = V::Set1(q.in[0]);
  const T two = V::Set1(2.0f);
  for (int j = 0; j < N; ++j) {
    const T y = V::Add(in0, V::Mul(two, sum[j]));
    V::Store(q.out + L * j, y);
    V::Store(outSamples + L * j, y);
  }
}

// The synthesis step of QmfSynthesis_c.
template <class V>
void Synthesis(DspFloatDctQMF& q, const float* inSubbands, float* outSamples) {
  using T = typename V::T;
  constexpr int L = V::kLanes;
  constexpr int N = 32 / L;
  const float* const p = QmfPrototype();
  const float* const cosByM = QmfCosineByM();

  DspFloatDctQMF::RotateBuf(q.ptr64);

  // DCTIV: in[k] = sum_m x[m] cos(pi k (2m + 1)/64).
  T sum[N];
  for (int j = 0; j < N; ++j) sum[j] = V::Zero();
  for (int m = 0; m < 32; ++m) {
    const T xm = V::Set1(inSubbands[m]);
    for (int j = 0; j < N; ++j) sum[j] = V::Add(sum[j], V::Mul(xm, V::Load(cosByM + 32 * m + L * j)));
  }
  for (int j = 0; j < N; ++j) V::Store(q.in + L * j, sum[j]);

  // The newest row: v[n] = -d[n + 16] (n < 16), 0 at 16, d[48 - n] for
  // n = 17..48 and d[n - 48] for n = 48..63 (both give d[0] at 48).
  const float* const d = q.in;
  float* const v = q.ptr64[0];
  for (int j = 0; j < 16 / L; ++j) V::Store(v + L * j, V::Neg(V::Load(d + 16 + L * j)));
  for (int j = 0; j < 32 / L; ++j) V::Store(v + 17 + L * j, V::Reverse(V::Load(d + 32 - L * (j + 1))));
  for (int j = 0; j < 16 / L; ++j) V::Store(v + 48 + L * j, V::Load(d + L * j));
  v[16] = 0.0f;

  // The window over alternate half-rows, rows in order.
  for (int j = 0; j < N; ++j) sum[j] = V::Zero();
  for (int r = 0; r < 10; ++r) {
    const float* const row = q.ptr64[r] + 32 * (r & 1);
    for (int j = 0; j < N; ++j) sum[j] = V::Add(sum[j], V::Mul(V::Load(row + L * j), V::Load(p + 32 * r + L * j)));
  }
  const T scale = V::Set1(0.03125f);
  for (int j = 0; j < N; ++j) V::Store(outSamples + L * j, V::Mul(sum[j], scale));
}

}  // namespace
}  // namespace kest::qmf_simd
