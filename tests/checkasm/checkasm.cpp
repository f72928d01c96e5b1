// The checker's program: checks every form of the five tables of routine
// forms against the plain ones (see checkasm.h).
//
//   kest_checkasm [--bench] [--seed N] [--filter TEXT] [--without TABLE.SLOT] [--list]
//
// --bench also times each form against the plain one (never part of a
// pass or a failure); --planted-faults runs the checker's own test, which
// passes when it finds the faults planted in a table of its own; --filter runs only the slots whose "table.slot" name
// contains TEXT; --without leaves a slot's check out of the registry (the
// run must then fail: the slot has no check); --list names the forms that
// would be checked. The processor mask (KEST_CPU_MASK) does not narrow the
// run: every level the processor has is checked.
#include "checkasm/checkasm.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kest::checkasm {

std::string Describe(const char* format, ...) {
  char s[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(s, sizeof s, format, args);
  va_end(args);
  return s;
}

std::string Check::Hex(const void* p, size_t bytes) {
  std::string s = "0x";
  char b[3];
  // Most significant byte first (the machine is little-endian).
  for (size_t i = bytes; i-- > 0;) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(p)[i]);
    s += b;
  }
  return s;
}

void Check::Fail(const char* what, ptrdiff_t index, size_t count, ptrdiff_t firstIndex, const std::string& want,
                 const std::string& got) {
  failed_ = true;
  // Guarded buffers come with firstIndex = -guard: the output is 0..n-1.
  const ptrdiff_t n = static_cast<ptrdiff_t>(count) + 2 * firstIndex;
  // One value (count 1) or a size mismatch (index -1) has no index to name.
  std::string place = (count == 1 || index < 0) && firstIndex == 0 ? "" : " [" + std::to_string(index) + "]";
  if (firstIndex < 0 && (index < 0 || index >= n))
    place += " (a guard word: written outside the output)";
  std::fprintf(stderr, "FAIL %s: %s%s differs from the plain form: %s instead of %s\n  case: %s\n", where_.c_str(),
               what, place.c_str(), got.c_str(), want.c_str(), caseText_.c_str());
}

void Check::PrintBench(double plainNs, double fastNs) const {
  std::printf("  %-34s %11.1f ns   plain %11.1f ns   x%.2f\n", where_.c_str(), fastNs, plainNs,
              fastNs > 0 ? plainNs / fastNs : 0.0);
}

void ReportTable(const char* table, const std::string& text) {
  std::fprintf(stderr, "FAIL table %s: %s\n", table, text.c_str());
}

void ReportForm(const Check& c) {
  if (c.benchmarking()) return;  // the timing line stands for it
  if (c.cases() == 0)
    std::fprintf(stderr, "FAIL %s: its check ran no case\n", c.where().c_str());
  else
    std::printf("%s %-34s %6d cases\n", c.Ok() ? "ok  " : "FAIL", c.where().c_str(), c.cases());
}

uint32_t SlotSeed(uint32_t seed, const std::string& name, plat::Isa isa) {
  uint32_t h = seed ^ 2166136261u;
  for (char ch : name) h = (h ^ static_cast<unsigned char>(ch)) * 16777619u;
  return h ^ (static_cast<uint32_t>(isa) * 0x9E3779B9u);
}

bool Wanted(const Options& o, const std::string& name) {
  return o.filter.empty() || name.find(o.filter) != std::string::npos;
}

bool Left(const Options& o, const std::string& name) {
  for (const std::string& w : o.without)
    if (w == name) return true;
  return false;
}

}  // namespace kest::checkasm

int main(int argc, char** argv) {
  using namespace kest::checkasm;
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--bench") {
      o.bench = true;
    } else if (a == "--list") {
      o.list = true;
    } else if (a == "--planted-faults") {
      o.planted = true;
    } else if (a == "--seed" && hasValue) {
      o.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (a == "--filter" && hasValue) {
      o.filter = argv[++i];
    } else if (a == "--without" && hasValue) {
      o.without.push_back(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--bench] [--seed N] [--filter TEXT] [--without TABLE.SLOT] [--list] [--planted-faults]\n"
                   "unknown or incomplete argument: %s\n",
                   argv[0], a.c_str());
      return 2;
    }
  }
  std::printf("checkasm: levels up to %s, seed 0x%08" PRIx32 "\n", plat::IsaName(plat::DetectedIsa()), o.seed);
  if (o.planted) {
    return RunPlantedFaults(o) ? 0 : 1;
  }
  if (o.bench) std::printf("  %-34s %14s   %17s   %s\n", "form", "time per call", "plain form", "speed-up");
  const int failures = RunBitstreamChecks(o) + RunDecoderChecks(o) + RunDspChecks(o) + RunAnalysisChecks(o) + RunKernelChecks(o);
  if (failures != 0) {
    std::fprintf(stderr, "checkasm: %d failures\n", failures);
    return 1;
  }
  std::printf("checkasm: every form gives the plain form's bytes\n");
  return 0;
}
