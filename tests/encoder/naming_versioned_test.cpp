#include <gtest/gtest.h>

#include "encoder/naming.h"

int kest_versioned_module_probe();
int kest_library_folder_module_probe();
int kest_elsewhere_module_probe();

namespace {

// The program and a shared library beside it carry version strings, and so
// do one in the program's library folder (where the installed encoder's
// libraries lie) and one in another folder. The output name takes the first
// three in module-list order (the program first); the one elsewhere does not
// count.
TEST(VersionedNaming, ModulesBesideTheProgramOrInItsLibraryFolderDecorateTheOutputName) {
  // All three libraries are loaded.
  ASSERT_EQ(kest_versioned_module_probe(), 7);
  ASSERT_EQ(kest_library_folder_module_probe(), 8);
  ASSERT_EQ(kest_elsewhere_module_probe(), 9);
  const struct {
    const char* name;
    const char* decorated;
  } cases[] = {
      {"out.kest", "out_namingtest0.5.2.1_VersionedModule1.2.3.4_LibraryModule2.0.0.1.kest"},
      {"/music/track", "/music/track_namingtest0.5.2.1_VersionedModule1.2.3.4_LibraryModule2.0.0.1.kest"},
  };
  for (const auto& c : cases) {
    std::string name = c.name;
    testing::internal::CaptureStdout();
    kest::DecorateOutputName(name);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Found:\nKest naming test\nKest versioned test module\nKest library folder test module\n");
    EXPECT_EQ(name, c.decorated);
  }
}

}  // namespace
