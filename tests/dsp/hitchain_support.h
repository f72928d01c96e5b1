// Helpers of the hit-chain tests: prepared transform objects, signals, and
// hit data coded from a given gain grid.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/dsp_test_signal.h"

#include "decoder/bitstream/hit_tree.h"
#include "decoder/bitstream/records.h"
#include "dsp/complex_mdct.h"

namespace kest::test {

constexpr int kFrame = 1024;

inline std::unique_ptr<complex_mdct> Prepared() {
  std::unique_ptr<complex_mdct> m = complex_mdct::Create();
  if (m) m->Init();
  return m;
}

// White noise in -amplitude..amplitude.
inline std::vector<float> Noise(size_t count, uint32_t seed, float amplitude) {
  return WhiteNoise(count, seed, amplitude);
}

// A stream of frames of noise.
inline std::vector<std::vector<float>> NoiseFrames(int frames, uint32_t seed, float amplitude) {
  std::vector<std::vector<float>> f;
  for (int k = 0; k < frames; ++k) f.push_back(Noise(kFrame, seed + 7919u * k, amplitude));
  return f;
}

// Codes a grid (cells within -240..240) into streams.
inline void CodeGrid(const int32_t (&grid)[8][32], uint8_t* flags, int8_t* values) {
  static HitLevelRecord rec;  // large; the tests run single-threaded
  static DspHitTreeProc tree;
  std::memset(&rec, 0, sizeof rec);
  std::memcpy(rec.grid, grid, sizeof rec.grid);
  tree.CompressBlok(&rec);
  std::memcpy(flags, rec.flags, sizeof rec.flags);
  std::memcpy(values, rec.values, sizeof rec.values);
}

// Expands a part's streams into a grid.
inline void ExpandPart(const uint8_t* flags, const int8_t* values, int32_t (&grid)[8][32]) {
  static HitLevelRecord rec;
  static DspHitTreeProc tree;
  std::memset(&rec, 0, sizeof rec);
  std::memcpy(rec.flags, flags, sizeof rec.flags);
  std::memcpy(rec.values, values, sizeof rec.values);
  tree.DecompressBlok(&rec);
  std::memcpy(grid, rec.grid, sizeof grid);
}

// Hit data with one part (or two) whose grid is one value everywhere.
inline HitData UniformHit(int slot1, int32_t cell1, int slot2 = -1, int32_t cell2 = 0) {
  HitData h;
  std::memset(&h, 0, sizeof h);
  int32_t grid[8][32];
  for (auto& row : grid)
    for (int32_t& v : row) v = cell1;
  h.hasPart1 = 1;
  h.slot1 = slot1;
  CodeGrid(grid, h.flags1, h.values1);
  if (slot2 >= 0) {
    for (auto& row : grid)
      for (int32_t& v : row) v = cell2;
    h.hasPart2 = 1;
    h.slot2 = slot2;
    CodeGrid(grid, h.flags2, h.values2);
  }
  return h;
}

inline HitData NoHit() {
  HitData h;
  std::memset(&h, 0, sizeof h);
  return h;
}

inline double RelativeError(const float* a, const float* b, int from, int to) {
  double err = 0, energy = 0;
  for (int i = from; i < to; ++i) {
    err += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    energy += double(b[i]) * b[i];
  }
  return energy > 0 ? std::sqrt(err / energy) : std::sqrt(err);
}

inline bool SameSamples(const float* a, const float* b, int from, int to) {
  return std::memcmp(a + from, b + from, sizeof(float) * (to - from)) == 0;
}

}  // namespace kest::test
