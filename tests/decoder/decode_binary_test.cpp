// The decode executable itself: exit codes of its failure paths and the
// version strings it carries. (Decoding runs in-process in the program test.)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/module_version.h"
#include "support/scratch_dir.h"

namespace {

int RunBinary(const std::string& args) {
  const std::string cmd = std::string("'") + KEST_DECODE_BINARY + "' " + args + " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DecodeBinary, ExitCodes) {
  ScratchDir dir;
  { std::ofstream(dir.sub("bad.kest")) << "not a kest file at all, far too short"; }
  struct Case { std::string args; bool ok; } cases[] = {
      {"", true},                                                     // usage text
      {"'" + dir.sub("missing.kest") + "' '" + dir.sub("o.wav") + "'", false},
      {"'" + dir.sub("bad.kest") + "' '" + dir.sub("o.wav") + "'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const int rc = RunBinary(c.args);
    if (c.ok)
      EXPECT_EQ(rc, 0);
    else
      EXPECT_GT(rc, 0);
  }
  std::ifstream out(dir.sub("o.wav"));
  EXPECT_FALSE(out.good());  // refused input creates no output
}

TEST(DecodeBinary, CarriesItsVersionStrings) {
  const auto v = plat::ReadModuleVersion(KEST_DECODE_BINARY);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->internalName, "decode");
  EXPECT_EQ(v->description, "Mobile Kest Decoder");
}

}  // namespace
