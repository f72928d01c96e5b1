// The checker's own test: a table of four slots whose SSE2 forms carry
// planted faults (a wrong value, a word written past the output, a wrong
// piece of state) but one, which is right. The run must find exactly the
// three faults, each in its slot: a checker whose comparisons could not
// fail would find none.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "checkasm/checkasm.h"

namespace kest::checkasm {
namespace {

struct PlantedForms {
  // out[i] = 3 in[i] + 1, i < n.
  void (*wrongValue)(const int32_t* in, int32_t* out, int n);
  void (*pastTheEnd)(const int32_t* in, int32_t* out, int n);
  void (*right)(const int32_t* in, int32_t* out, int n);
  // *state += the sum of in[i], i < n, and out[i] = in[i] ^ *state before.
  void (*wrongState)(const int32_t* in, int32_t* out, int n);
  static constexpr int kSlotCount = 4;
};

uint32_t U(int32_t v) { return static_cast<uint32_t>(v); }
int32_t S(uint32_t v) { return static_cast<int32_t>(v); }

void Map_c(const int32_t* in, int32_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = S(3 * U(in[i]) + 1);
}
void MapWrong(const int32_t* in, int32_t* out, int n) {
  Map_c(in, out, n);
  if (n > 5) out[n - 5] ^= 0x100;
}
void MapPast(const int32_t* in, int32_t* out, int n) {
  Map_c(in, out, n);
  out[n] = 0;
}
// The same values another way round.
void MapRight(const int32_t* in, int32_t* out, int n) {
  for (int i = n - 1; i >= 0; --i) out[i] = S(U(in[i]) + 2 * U(in[i]) + 1);
}

// The state sits in out[n] of a buffer one longer: a form that gets it
// wrong leaves the outputs right.
void Sum_c(const int32_t* in, int32_t* out, int n) {
  uint32_t total = U(out[n]);
  for (int i = 0; i < n; ++i) {
    out[i] = S(U(in[i]) ^ U(out[n]));
    total += U(in[i]);
  }
  out[n] = S(total);
}
void SumWrong(const int32_t* in, int32_t* out, int n) {
  Sum_c(in, out, n);
  if (n > 7) out[n] = S(U(out[n]) - U(in[7]));
}

void FillPlanted(PlantedForms& f, plat::Isa isa) {
  f = {Map_c, Map_c, Map_c, Sum_c};
  if (isa >= plat::Isa::kSse2) f = {MapWrong, MapPast, MapRight, SumWrong};
}

template <void (*PlantedForms::*kSlot)(const int32_t*, int32_t*, int)>
void CheckMap(Check& c, const PlantedForms& plain, const PlantedForms& fast) {
  for (int n = 0; n <= 40 && c.Ok(); ++n) {
    c.Case(Describe("n %d", n));
    std::vector<int32_t> in(n);
    for (auto& v : in) v = static_cast<int32_t>(c.rng.Next());
    Guarded<int32_t> want(n, 0x5A5A), got(n, 0x5A5A);
    (plain.*kSlot)(in.data(), want.data(), n);
    (fast.*kSlot)(in.data(), got.data(), n);
    c.Same("out", want, got);
  }
}

void CheckSum(Check& c, const PlantedForms& plain, const PlantedForms& fast) {
  for (int n = 0; n <= 40 && c.Ok(); ++n) {
    c.Case(Describe("n %d", n));
    std::vector<int32_t> in(n), out(n + 1, 0x5A5A);
    for (auto& v : in) v = static_cast<int32_t>(c.rng.Next());
    out[n] = static_cast<int32_t>(c.rng.Next());
    Guarded<int32_t> want(out, 0x5A5A), got(out, 0x5A5A);
    plain.wrongState(in.data(), want.data(), n);
    fast.wrongState(in.data(), got.data(), n);
    c.Same("out", want.data(), got.data(), n);
    c.SameValue("state", want[n], got[n]);
  }
}

}  // namespace

bool RunPlantedFaults(Options o) {
  if (plat::DetectedIsa() < plat::Isa::kSse2) {
    std::printf("checkasm: no level beside the plain one to plant faults in\n");
    return true;
  }
  using T = PlantedForms;
  const std::vector<Slot<T>> slots = {
      KEST_SLOT(T, wrongValue, CheckMap<&T::wrongValue>),
      KEST_SLOT(T, pastTheEnd, CheckMap<&T::pastTheEnd>),
      KEST_SLOT(T, right, CheckMap<&T::right>),
      KEST_SLOT(T, wrongState, CheckSum),
  };
  std::vector<std::string> failed;
  o.failed = &failed;
  const int failures = RunTable("planted", FillPlanted, slots, o);
  const std::vector<std::string> planted = {"planted.wrongValue", "planted.pastTheEnd", "planted.wrongState"};
  const bool found = failures == 3 && failed == planted;
  std::printf("checkasm: %s\n", found ? "the 3 planted faults found, the right form passed"
                                       : "the planted faults were not found as planted");
  return found;
}

}  // namespace kest::checkasm
