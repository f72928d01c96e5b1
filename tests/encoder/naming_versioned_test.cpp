#include <gtest/gtest.h>

#include "encoder/naming.h"

int kest_versioned_module_probe();

namespace {

// The program and a shared library beside it both carry version strings;
// the output name takes them in module-list order (the program first).
TEST(VersionedNaming, ModulesBesideTheProgramDecorateTheOutputName) {
  ASSERT_EQ(kest_versioned_module_probe(), 7);  // the library is loaded
  const struct {
    const char* name;
    const char* decorated;
  } cases[] = {
      {"out.kest", "out_namingtest0.5.2.1_VersionedModule1.2.3.4.kest"},
      {"/music/track", "/music/track_namingtest0.5.2.1_VersionedModule1.2.3.4.kest"},
  };
  for (const auto& c : cases) {
    std::string name = c.name;
    testing::internal::CaptureStdout();
    kest::DecorateOutputName(name);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found:\nKest naming test\nKest versioned test module\n");
    EXPECT_EQ(name, c.decorated);
  }
}

}  // namespace
