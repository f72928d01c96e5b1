// The checker of every routine form: each slot of the five tables of forms
// (bitstream_forms.h, decoder_forms.h, dsp_forms.h, analysis_forms.h, kernel_forms.h) has a
// check here that runs the plain form and a faster one on the same inputs
// and compares everything they leave behind, byte for byte: the return
// value, every output buffer with guard words on both sides (a form that
// writes past its output differs there), and every piece of state it
// updates. One run checks every form of every level the processor has; a
// table slot without a check fails the run, so a new slot cannot go
// unchecked. With --bench each form is also timed against the plain one.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/cpu_features.h"
#include "support/mixed_values.h"

namespace kest::checkasm {

using test::MixedScaleValue;
using test::TestRng;

// printf-style text, for the description of a case.
std::string Describe(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A buffer of n values with kGuard guard values on each side, all filled
// with one pattern: the plain form's and the fast form's copies start equal,
// and Same compares them whole, guards included.
template <typename T>
class Guarded {
 public:
  static constexpr size_t kGuard = 64;
  Guarded(size_t n, T fill) : all_(n + 2 * kGuard, fill), n_(n) {}
  // A buffer holding `values`, guards filled with `fill`.
  Guarded(const std::vector<T>& values, T fill) : Guarded(values.size(), fill) {
    std::copy(values.begin(), values.end(), data());
  }
  T* data() { return all_.data() + kGuard; }
  const T* data() const { return all_.data() + kGuard; }
  T& operator[](size_t i) { return data()[i]; }
  size_t size() const { return n_; }
  const std::vector<T>& whole() const { return all_; }

 private:
  std::vector<T> all_;
  size_t n_;
};

// What one form's check reports to: the case in hand, the first difference
// from the plain form, and in timing mode the speed of both forms.
class Check {
 public:
  Check(std::string where, uint32_t seed, bool bench) : rng(seed), where_(std::move(where)), bench_(bench) {}

  TestRng rng;

  // Describes the case now run, for the report of a difference.
  void Case(std::string text) {
    caseText_ = std::move(text);
    ++cases_;
  }
  // True until a difference is found: the loops of a check run while Ok().
  bool Ok() const { return !failed_; }
  int cases() const { return cases_; }

  // Byte-for-byte comparison of count values; the first difference is
  // reported with the case.
  template <typename T>
  bool Same(const char* what, const T* want, const T* got, size_t count, ptrdiff_t firstIndex = 0) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (failed_) return false;
    for (size_t i = 0; i < count; ++i)
      if (std::memcmp(&want[i], &got[i], sizeof(T)) != 0) {
        Fail(what, static_cast<ptrdiff_t>(i) + firstIndex, count, firstIndex, Hex(&want[i], sizeof(T)),
             Hex(&got[i], sizeof(T)));
        return false;
      }
    return true;
  }
  template <typename T>
  bool Same(const char* what, const std::vector<T>& want, const std::vector<T>& got) {
    if (want.size() != got.size()) {
      Fail(what, -1, 0, 0, std::to_string(want.size()) + " values", std::to_string(got.size()) + " values");
      return false;
    }
    return Same(what, want.data(), got.data(), want.size());
  }
  template <typename T>
  bool Same(const char* what, const Guarded<T>& want, const Guarded<T>& got) {
    return Same(what, want.whole().data(), got.whole().data(), want.whole().size(),
                -static_cast<ptrdiff_t>(Guarded<T>::kGuard));
  }
  // One value (a return value, a generator word, a field of a state).
  template <typename T>
  bool SameValue(const char* what, const T& want, const T& got) {
    return Same(what, &want, &got, 1);
  }

  bool benchmarking() const { return bench_; }
  // Timing mode: the time of call(plain) and of call(fast), each the median
  // of several rounds, printed with their ratio. Nothing in check mode.
  template <typename Fn, typename Call>
  void Bench(Fn plain, Fn fast, Call&& call) {
    if (!bench_) return;
    const double tPlain = TimePerCall([&] { call(plain); });
    const double tFast = TimePerCall([&] { call(fast); });
    PrintBench(tPlain, tFast);
  }

  const std::string& where() const { return where_; }

 private:
  static std::string Hex(const void* p, size_t bytes);
  void Fail(const char* what, ptrdiff_t index, size_t count, ptrdiff_t firstIndex, const std::string& want,
            const std::string& got);
  template <typename Body>
  static double TimePerCall(Body&& body);
  void PrintBench(double plainNs, double fastNs) const;

  std::string where_;
  std::string caseText_;
  bool bench_;
  bool failed_ = false;
  int cases_ = 0;
};

// One slot of a table and its check, which compares plain.slot with
// fast.slot.
template <typename Table>
struct Slot {
  const char* name;
  size_t offset;
  void (*check)(Check& c, const Table& plain, const Table& fast);
};
#define KEST_SLOT(Table, member, fn) \
  ::kest::checkasm::Slot<Table> { #member, offsetof(Table, member), fn }

struct Options {
  bool bench = false;
  bool list = false;
  bool planted = false;              // run the checker's own test instead
  std::vector<std::string>* failed = nullptr;  // when set, receives the names of the forms that differ
  uint32_t seed = 0x6b657374u;
  std::string filter;                // only slots whose "table.slot" name contains it
  std::vector<std::string> without;  // "table.slot" names left out of the registry
};

// Input words for fixed-point routines in wrapping arithmetic, where every
// 32-bit input is fair.
inline constexpr int32_t kEdgeWords[] = {0,     -1,     1,       INT32_MIN, INT32_MAX, INT32_MIN + 1, INT32_MAX - 1,
                                  32767, -32768, 32768,   -32769,    65535,     -65536,        0x40000000,
                                  127,   -127,   128,     -128};

// One word: of `bits` significant bits (sign included), or one of the
// extremes now and then.
inline int32_t Word(TestRng& rng, int bits) {
  if (rng.Below(16) == 0) return kEdgeWords[rng.Below(std::size(kEdgeWords))];
  return static_cast<int32_t>(rng.Next()) >> (32 - bits);
}

// n words for round `round`: most rounds random words of a width that goes
// round 1..32 bits; round 0 all zero, round 1 all INT32_MAX, round 2 all
// INT32_MIN, round 3 alternating extremes.
inline std::vector<int32_t> Words(TestRng& rng, size_t n, int round) {
  std::vector<int32_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    switch (round) {
      case 0: v[i] = 0; break;
      case 1: v[i] = INT32_MAX; break;
      case 2: v[i] = INT32_MIN; break;
      case 3: v[i] = i % 2 ? INT32_MIN : INT32_MAX; break;
      default: v[i] = Word(rng, 1 + round % 32);
    }
  }
  return v;
}

// The runs of the five tables (one file each): the number of failures
// (forms that differ, slots without a check or with two, empty slots).
int RunBitstreamChecks(const Options& o);
int RunDecoderChecks(const Options& o);
int RunDspChecks(const Options& o);
int RunAnalysisChecks(const Options& o);
int RunKernelChecks(const Options& o);
// The checker's own test (planted_faults.cpp): a table whose forms carry
// three planted faults beside one right form. True when the run finds
// exactly the three, each in its slot.
bool RunPlantedFaults(Options o);

// ---- shared by the runs ----

// Reports a registry fault of a table (printed, counted by the caller).
void ReportTable(const char* table, const std::string& text);
// Prints one form's result line.
void ReportForm(const Check& c);
// A seed of its own for every slot and level, from the run's seed.
uint32_t SlotSeed(uint32_t seed, const std::string& name, plat::Isa isa);
bool Wanted(const Options& o, const std::string& name);
bool Left(const Options& o, const std::string& name);

template <typename Body>
double Check::TimePerCall(Body&& body) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 3; ++i) body();
  // Enough calls per round for about 2 ms, then the median of 9 rounds.
  long calls = 1;
  for (;;) {
    const auto t0 = Clock::now();
    for (long i = 0; i < calls; ++i) body();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (ns > 2e6 || calls >= (1l << 24)) break;
    calls *= 2;
  }
  std::vector<double> rounds;
  for (int r = 0; r < 9; ++r) {
    const auto t0 = Clock::now();
    for (long i = 0; i < calls; ++i) body();
    rounds.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(calls));
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

// Checks every form of a table against its plain form, level by level up to
// the widest the processor has, each distinct form once; first the registry
// against the table: exactly one check per slot.
template <typename Table>
int RunTable(const char* table, void (*fill)(Table&, plat::Isa), const std::vector<Slot<Table>>& registry,
             const Options& o) {
  constexpr size_t kPointer = sizeof(void (*)());
  static_assert(sizeof(Table) == Table::kSlotCount * kPointer);
  int failures = 0;
  std::vector<Slot<Table>> slots;
  std::vector<int> checks(Table::kSlotCount, 0);
  for (const Slot<Table>& s : registry) {
    const std::string name = std::string(table) + "." + s.name;
    if (Left(o, name)) continue;
    const size_t index = s.offset / kPointer;
    if (s.offset % kPointer != 0 || index >= checks.size()) {
      ReportTable(table, std::string("check ") + s.name + " names no slot");
      ++failures;
      continue;
    }
    ++checks[index];
    slots.push_back(s);
  }
  for (size_t i = 0; i < checks.size(); ++i)
    if (checks[i] != 1) {
      ReportTable(table, "slot " + std::to_string(i) + " (of " + std::to_string(checks.size()) + ") has " +
                             (checks[i] == 0 ? std::string("no check") : std::to_string(checks[i]) + " checks"));
      ++failures;
    }
  auto slotOf = [](const Table& t, size_t offset) {
    void (*fn)() = nullptr;
    std::memcpy(&fn, reinterpret_cast<const char*>(&t) + offset, kPointer);
    return fn;
  };
  Table plain{};
  fill(plain, plat::Isa::kC);
  std::vector<void (*)()> checked;
  for (plat::Isa isa : plat::LevelsUpTo(plat::DetectedIsa())) {
    Table fast{};
    fill(fast, isa);
    for (size_t offset = 0; offset < sizeof(Table); offset += kPointer)
      if (slotOf(fast, offset) == nullptr) {
        ReportTable(table, std::string("slot ") + std::to_string(offset / kPointer) + " is empty at level " +
                               plat::IsaName(isa));
        ++failures;
      }
    for (const Slot<Table>& s : slots) {
      const std::string name = std::string(table) + "." + s.name;
      const auto fn = slotOf(fast, s.offset);
      if (fn == nullptr || fn == slotOf(plain, s.offset) || !Wanted(o, name)) continue;
      if (std::find(checked.begin(), checked.end(), fn) != checked.end()) continue;  // a lower level's form
      checked.push_back(fn);
      if (o.list) {
        std::printf("%s %s\n", name.c_str(), plat::IsaName(isa));
        continue;
      }
      Check c(name + " " + plat::IsaName(isa), SlotSeed(o.seed, name, isa), o.bench);
      s.check(c, plain, fast);
      ReportForm(c);
      if (!c.Ok() || c.cases() == 0) {
        ++failures;
        if (o.failed != nullptr) o.failed->push_back(name);
      }
    }
  }
  return failures;
}

}  // namespace kest::checkasm
