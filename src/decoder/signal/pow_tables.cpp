#include "decoder/signal/pow_tables.h"

#include <cmath>
#include <memory>
#include <mutex>

namespace kest {

const int32_t BandEdges[31] = {0,   3,   12,  24,  36,  50,  62,  76,  96,  120, 144,
                               168, 192, 216, 231, 256, 286, 321, 359, 401, 449, 503,
                               562, 629, 704, 768, 832, 896, 960, 1024, 0};

namespace {

// Per-band quantiser step, in log2 units per index.
constexpr double kBandLogStep[kPowBands] = {0.35, 0.33, 0.31, 0.27,  0.24,  0.2,  0.2,  0.2,
                                            0.2,  0.2,  0.22, 0.24,  0.26,  0.28, 0.3,  0.2,
                                            0.21, 0.22, 0.235, 0.248, 0.26, 0.28, 0.31, 0.35,
                                            0.35, 0.39, 0.44, 0.5,   0.58};

// One entry of a row: v = k x 2^(s (i - 4090)), e = floor(log2 v) - 15 within
// -32..0, m = v x 2^-e rounded half up; m of 0 or beyond 31 bits gives a
// shift of 32.
void PowEntry(double k, double s, int i, int32_t* mant, int32_t* expo) {
  const double v = k * std::exp2(s * (i - kPowIndexOffset));
  int e = -32;
  if (v > 0.0) {
    int x = 0;
    std::frexp(v, &x);  // v = f 2^x, f in [0.5, 1): floor(log2 v) = x - 1
    e = x - 1 - 15;
    if (e < -32) e = -32;
    if (e > 0) e = 0;
  }
  const double m = std::floor(std::ldexp(v, -e) + 0.5);
  if (m <= 0.0) {
    *mant = 0;
    *expo = -32;
  } else if (m > 2147483647.0) {
    *mant = 0x7FFFFFFF;
    *expo = -32;
  } else {
    *mant = static_cast<int32_t>(m);
    *expo = e;
  }
}

const double kSetBase[2] = {0.2, 0.2 / (2.0 * std::sqrt(2.0))};

std::unique_ptr<PowTables> g_tables;
std::once_flag g_once;

void Build() {
  auto t = std::make_unique<PowTables>();
  for (int set = 0; set < 2; ++set)
    for (int b = 0; b < kPowBands; ++b)
      for (int i = 0; i < kPowIndices; ++i)
        PowEntry(kSetBase[set], kBandLogStep[b], i, &t->mant[set][b][i], &t->exp[set][b][i]);
  g_tables = std::move(t);
}

// Steps computed so far: a row of kStepSlots entries for each set and band,
// index i in entry i mod kStepSlots: bits 41..53 the index, bit 40 set, bits
// 32..39 the exponent + 64, bits 0..31 the mantissa; 0 while empty. A
// band's index moves in a narrow range from frame to frame, so look-ups
// nearly always find their entry; an entry that another index took is
// computed again (58 steps a frame, cheap beside the frame's decoding).
// Whatever indices the data holds, the rows take 116 KB (every index of
// every band would take 3.8 MB). Zero-initialised storage whose pages are
// touched only where entries are used.
constexpr int kStepSlots = 256;
uint64_t g_steps[2][kPowBands][kStepSlots];

}  // namespace

void PowStep(int set, int b, int i, int32_t* mant, int32_t* expo) {
  uint64_t* slot = &g_steps[set][b][static_cast<unsigned>(i) % kStepSlots];
  const uint64_t key = (static_cast<uint64_t>(static_cast<unsigned>(i)) << 1) | 1u;
  uint64_t v = __atomic_load_n(slot, __ATOMIC_RELAXED);
  if ((v >> 40) != key) {
    int32_t m = 0, e = 0;
    PowEntry(kSetBase[set], kBandLogStep[b], i, &m, &e);
    v = (key << 40) | (static_cast<uint64_t>(e + 64) << 32) | static_cast<uint32_t>(m);
    // A whole entry in one store: a thread that reads it meanwhile finds
    // either this index's step or another index's, which it tells apart.
    __atomic_store_n(slot, v, __ATOMIC_RELAXED);
  }
  *mant = static_cast<int32_t>(static_cast<uint32_t>(v));
  *expo = static_cast<int32_t>((v >> 32) & 0xFFu) - 64;
}

void dsp_generate_pow_table() { std::call_once(g_once, Build); }

const PowTables& GetPowTables() {
  dsp_generate_pow_table();
  return *g_tables;
}

}  // namespace kest
