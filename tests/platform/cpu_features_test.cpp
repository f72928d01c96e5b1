// The choice of routine forms: the processor mask, the levels, the tables
// built once for the usable level, and the environment read by a program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/cpu_features.h"

namespace {

using plat::Isa;

// Each mask names the highest level it allows. Null or empty allows every level, and level names
// match in any letter case. A number is a bit set: bit 0 is sse2, bit 1 sse4.1, bit 2 avx2 and bit
// 3 avx512. The allowed level is the top of the unbroken run of set bits starting at bit 0. So 5
// (bits 0 and 2) stops at kSse2, 11 (bits 0, 1 and 3) stops at kSse41, and 2 (bit 1 alone) gives
// kC.
TEST(CpuMask, NamesAndBitsAllowTheirLevel) {
  struct Case {
    const char* mask;
    Isa allowed;
  };
  const Case cases[] = {
      {nullptr, Isa::kAvx512}, {"", Isa::kAvx512},
      {"c", Isa::kC},          {"sse2", Isa::kSse2},     {"sse4.1", Isa::kSse41}, {"sse41", Isa::kSse41},
      {"avx2", Isa::kAvx2},    {"avx512", Isa::kAvx512}, {"AVX2", Isa::kAvx2},    {"Sse4.1", Isa::kSse41},
      {"0", Isa::kC},          {"1", Isa::kSse2},        {"3", Isa::kSse41},      {"7", Isa::kAvx2},
      {"15", Isa::kAvx512},    {"0xf", Isa::kAvx512},    {"0x7", Isa::kAvx2},     {"4294967295", Isa::kAvx512},
      // A level counts only with every level below it.
      {"2", Isa::kC},          {"5", Isa::kSse2},        {"11", Isa::kSse41},
      // Anything else leaves the plain forms.
      {"avx", Isa::kC},        {"7x", Isa::kC},          {" 7", Isa::kC},         {"-1", Isa::kC},
      {"+7", Isa::kC},         {"avx2 ", Isa::kC},       {"99999999999999999999999", Isa::kC},
  };
  // The failure message labels the row by its mask, and a null mask is printed as "(unset)".
  for (const Case& c : cases)
    EXPECT_EQ(plat::IsaAllowedByMask(c.mask), c.allowed) << (c.mask ? c.mask : "(unset)");
}

TEST(CpuMask, UsableLevelIsTheDetectedOneLoweredByTheEnvironment) {
  // This reads the same variable the library reads, so the expectation holds whatever mask the run
  // was started with. std::min relies on Isa values being ordered from kC upward.
  const Isa allowed = plat::IsaAllowedByMask(std::getenv("KEST_CPU_MASK"));
  EXPECT_EQ(plat::UsableIsa(), std::min(plat::DetectedIsa(), allowed));
}

TEST(CpuLevels, LevelsRunFromThePlainOneUp) {
  // The levels are listed lowest first. Up to kAvx2 that is kC, kSse2, kSse41 and kAvx2, which is
  // four entries.
  const plat::IsaLevels l = plat::LevelsUpTo(Isa::kAvx2);
  ASSERT_EQ(l.count, 4);
  EXPECT_EQ(l.levels[0], Isa::kC);
  EXPECT_EQ(l.levels[3], Isa::kAvx2);
  EXPECT_EQ(plat::LevelsUpTo(Isa::kC).count, 1);
  EXPECT_EQ(plat::LevelsUpTo(Isa::kAvx512).count, plat::kIsaCount);
  EXPECT_STREQ(plat::IsaName(Isa::kSse41), "sse4.1");
}

// What the running kernel says the processor may use.
#if defined(__x86_64__)
TEST(CpuLevels, DetectedLevelMatchesTheSystemsFlags) {
  // Only the first "flags" line is read, because every core lists the same flags. rfind(..., 0) is
  // a prefix test, and the words after the colon are the flag names.
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(info, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) flags.insert(w);
    break;
  }
  // With no cpuinfo there is nothing to compare against, so the test is skipped rather than
  // failed.
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo";
  // Each level counts only when every level below it is present, mirroring the mask rule. sse2 is
  // the floor because every x86-64 processor has it, and avx512 needs all four of f, bw, dq and
  // vl.
  Isa want = Isa::kSse2;
  if (flags.count("sse4_1")) want = Isa::kSse41;
  if (want == Isa::kSse41 && flags.count("avx2")) want = Isa::kAvx2;
  if (want == Isa::kAvx2 && flags.count("avx512f") && flags.count("avx512bw") && flags.count("avx512dq") &&
      flags.count("avx512vl"))
    want = Isa::kAvx512;
  EXPECT_EQ(plat::DetectedIsa(), want);
}
#endif

struct CountingTable {
  Isa filledFor;
  int fills;
};
int g_fills = 0;
void FillCounting(CountingTable& t, Isa isa) {
  t.filledFor = isa;
  // fills records which call filled this table, and g_fills counts every call in the process.
  // Together they show whether a second fill happened.
  t.fills = ++g_fills;
}

// Both calls must return the same object, filled by exactly one call to FillCounting, and filled
// for the usable level rather than the detected one.
TEST(ChosenForms, FilledOnceForTheUsableLevel) {
  const CountingTable& a = plat::ChosenForms<CountingTable, FillCounting>();
  const CountingTable& b = plat::ChosenForms<CountingTable, FillCounting>();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.filledFor, plat::UsableIsa());
  EXPECT_EQ(a.fills, 1);
  EXPECT_EQ(g_fills, 1);
}

// A program started with the mask set uses the level it allows, never more
// than the processor has.
TEST(CpuMask, AProgramReadsTheMaskFromItsEnvironment) {
  // The helper program is run once per level name. The shell's VAR=value prefix sets the mask for
  // that child only. For example, on a processor that detects kAvx2, the mask "avx512" must print
  // c, sse2, sse4.1 and avx2, one per line. A nonzero pclose means the child failed or did not
  // exit normally.
  for (int level = 0; level < plat::kIsaCount; ++level) {
    const char* name = plat::IsaName(static_cast<Isa>(level));
    const std::string cmd = std::string("KEST_CPU_MASK=") + name + " " KEST_CPU_LEVELS_PATH;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ASSERT_EQ(pclose(p), 0) << cmd;
    std::string want;
    for (Isa isa : plat::LevelsUpTo(std::min(static_cast<Isa>(level), plat::DetectedIsa())))
      want += std::string(plat::IsaName(isa)) + "\n";
    EXPECT_EQ(out, want) << cmd;
  }
}

}  // namespace
