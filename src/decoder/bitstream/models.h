// Adaptive probability models of the block coder, shared by the decoding and
// the encoding direction: the BitModel with its adaptation-rate tables, the
// fixed-rate probability and the learned mixing weight.
//
// Probabilities are 15-bit values p in 1..32767 giving the chance of a 0 bit
// as p / 32768.
#pragma once

#include <cstdint>

namespace kest {

// 15-bit probability of a 0 bit and its use count.
struct BitModel {
  uint16_t p;
  uint16_t count;
};
static_assert(sizeof(BitModel) == 4);

inline constexpr int kTTableCount = 32;

// Builds one adaptation-rate table at t (pointer to entry 0; entry -1 must be
// writable): t[-1] = n, t[0] = limit - 1, t[1 .. limit - 1] the rates with
// bit 15 set on every entry below the last. Returns limit - 1.
uint16_t Init_TTable(uint16_t* t, uint32_t n, uint32_t limit);

// The 32 rate tables and the CRC table, built once and read-only afterwards.
struct CoderTables {
  const uint16_t* t[kTTableCount];  // pointer to entry 0 of each TTable
  uint16_t limits[kTTableCount];    // limit - 1 of each table, as the builder returned
  const uint32_t* crc;
};
const CoderTables& GetCoderTables();

// (n, limit) pairs of the 32 tables, in table order.
struct TTableParam {
  uint32_t n;
  uint32_t limit;
};
inline constexpr TTableParam kTTableParams[kTTableCount] = {
    {999, 5000}, {800, 5000}, {700, 4096}, {600, 4096}, {550, 4096}, {512, 3200}, {450, 2750},
    {400, 2400}, {350, 2050}, {300, 2000}, {250, 1400}, {200, 1050}, {175, 950},  {150, 800},
    {120, 600},  {100, 460},  {80, 450},   {64, 300},   {45, 200},   {40, 200},   {34, 200},
    {28, 128},   {24, 128},   {20, 100},   {15, 100},   {10, 100},   {8, 100},    {6, 100},
    {5, 100},    {4, 100},    {3, 100},    {2, 100},
};
// Entry 0 of table `table` as Init_TTable writes it: the count limit.
inline constexpr uint32_t TTableCountLimit(int table) { return kTTableParams[table].limit - 1u; }

inline uint32_t ClampP(int32_t p) {
  return p < 1 ? 1u : (p > 32767 ? 32767u : static_cast<uint32_t>(p));
}

// Adapts m after a decision that gave bit, with rate table t and margin K:
// the probability of 0 moves towards (32768 - K) / 32768 after a 0 and towards
// K / 32768 after a 1.
// countLimit is t[0]; callers that know the table give it as a constant.
inline void AdaptBitModel(BitModel& m, const uint16_t* t, uint32_t countLimit, int bit, uint32_t K) {
  uint32_t count = m.count + 1u;
  if (count > countLimit) count = countLimit;
  m.count = static_cast<uint16_t>(count);
  const uint32_t r = t[count] & 0x7FFFu;
  const uint32_t rk = (r * K) >> 15;
  const uint32_t keep = (((32768u - r) * m.p) + 32767u) >> 15;
  const uint32_t sum = keep + (bit ? rk : r - rk);
  m.p = static_cast<uint16_t>(sum < 1 ? 1u : (sum > 32767u ? 32767u : sum));
}
inline void AdaptBitModel(BitModel& m, const uint16_t* t, int bit, uint32_t K) { AdaptBitModel(m, t, t[0], bit, K); }

// Fixed-rate probability: after a 0 it moves towards 32768 - margin, after a
// 1 towards margin, by rate / 32768 of the distance.
inline uint16_t AdaptFixed(uint16_t p, int bit, int32_t rate, int32_t margin) {
  const int32_t target = bit ? margin : 32768 - margin;
  const int32_t pi = p;
  const int32_t next = pi - (((pi - target) * rate) >> 15);
  return static_cast<uint16_t>(ClampP(next));
}

// Mixing: p1 + w (p2 - p1) / 32768 with w in 0..32768.
inline int32_t Mix(int32_t p1, int32_t p2, int32_t w) { return p1 + ((w * (p2 - p1)) >> 15); }

// Weight learning of a mix of base and base + diff: when |diff| exceeds the
// threshold, w moves towards the weight that would have given y.
inline uint16_t LearnWeight(uint16_t w, int32_t base, int32_t diff, int32_t threshold, int32_t y,
                            int32_t rate) {
  if (diff <= threshold && diff >= -threshold) return w;
  const int32_t t = ((y - base) * 32768) / diff;
  const int32_t wi = w;
  int32_t next = wi + (((t - wi) * rate) >> 15);
  if (next < 0) next = 0;
  if (next > 32768) next = 32768;
  return static_cast<uint16_t>(next);
}

// Stores clamp(value, 1, 32767) into count entries.
void c_init(uint16_t* array, uint32_t count, int32_t value);

// ---- Rules of the model sets, as the descriptions of the value and hit
// models give them ----

// A BitModel set: its rate table, its margin K, and its start probability
// and count (entry 0 of the rate table clamped to 1..startCountMax; with 1,
// every model of the set starts at count 1).
struct BitModelRule {
  int table;
  uint32_t K;
  uint16_t startP;
  uint16_t startCountMax;
};
// A fixed-rate probability: after a 0 it moves towards 32768 - margin, after
// a 1 towards margin.
struct FixedRule {
  int32_t rate;
  int32_t margin;
};
// A learned weight: it learns when the distance it weighs lies outside
// -threshold..threshold, towards the weight that would have given y[bit].
struct WeightRule {
  int32_t threshold;
  int32_t y[2];  // by the decision: [0] after a 0, [1] after a 1
  int32_t rate;
};

// The model a BitModel set of rule starts from.
inline BitModel StartModel(const BitModelRule& rule, const CoderTables& t) {
  const uint16_t first = t.t[rule.table][0];
  const uint16_t count = first < 1 ? 1 : (first > rule.startCountMax ? rule.startCountMax : first);
  return BitModel{rule.startP, count};
}
// Two rules that adapt models of one set give it one start.
constexpr bool SameStart(const BitModelRule& a, const BitModelRule& b) {
  return a.startP == b.startP && a.startCountMax == b.startCountMax;
}

// |lastValue| as the contexts of the value models read it; every context
// term of it lies far below the cap.
constexpr int RunL(uint32_t magnitudeOfLastValue) {
  return static_cast<int>(magnitudeOfLastValue < (1u << 30) ? magnitudeOfLastValue : (1u << 30));
}

}  // namespace kest
