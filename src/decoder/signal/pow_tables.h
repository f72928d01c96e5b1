// Dequantisation step tables and the band layout of the spectrum.
#pragma once

#include <cstdint>

namespace kest {

constexpr int kPowBands = 29;
constexpr int kPowIndices = 8192;
// Index at which a row's step equals the set's base step.
constexpr int kPowIndexOffset = 4090;

// Two sets (0: one channel, 1: stereo), each a mantissa and an exponent
// table. Entry (m, e) is the step m x 2^e, e in -32..0.
struct PowTables {
  int32_t mant[2][kPowBands][kPowIndices];
  int32_t exp[2][kPowBands][kPowIndices];
};

constexpr int kPowSetMono = 0;
constexpr int kPowSetStereo = 1;

// Band b covers lines BandEdges[b] .. BandEdges[b + 1] - 1.
extern const int32_t BandEdges[31];

// One entry of the tables, (m, e) of set `set`, band b, index i, computed
// when first asked for and kept (the same values the tables hold). For
// callers that need a few entries per frame: touches no table memory beyond
// the entries used. Thread-safe.
void PowStep(int set, int b, int i, int32_t* mant, int32_t* expo);

// Builds the tables once (later calls do nothing); thread-safe.
void dsp_generate_pow_table();
// The tables, built on first use; read-only.
const PowTables& GetPowTables();

}  // namespace kest
