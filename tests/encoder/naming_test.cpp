#include "encoder/naming.h"

#include <gtest/gtest.h>

#include "platform/module_version.h"

using namespace kest;

namespace {

TEST(Naming, BaseNameIsCutAtTheLastDot) {
  const struct {
    const char* path;
    const char* base;
  } cases[] = {{"song.wav", "song"},       {"a.b.c", "a.b"},   {"noext", "noext"}, {".hidden", ".hidden"},
               {"dir.d/file", "dir"},      {"/x/y.aiff", "/x/y"}, {"", ""},          {"trailing.", "trailing"},
               {"..", "."}};
  for (const auto& c : cases) EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  EXPECT_EQ(DerivedName("song", kMdctSideSuffix), "song_mdct.bin");
  EXPECT_EQ(DerivedName("song", kEnvSideSuffix), "song_env.bin");
  EXPECT_EQ(DerivedName("song", kBitrateLogSuffix), "song_brt.txt");
}

// This program carries no version strings and no versioned module lies
// beside it, so only the extension changes.
TEST(Naming, WithoutVersionedModulesOnlyTheExtensionChanges) {
  ASSERT_FALSE(plat::ReadModuleVersion(plat::GetProgramPath()).has_value());
  const struct {
    const char* name;
    const char* decorated;
  } cases[] = {
      {"x.kest", "x.kest"},
      {"out", "out.kest"},
      {".kest", ".kest.kest"},         // a '.' at the start does not count
      {"dir.v1/out", "dir.kest"},      // cut in the directory: the file name goes
      {"/tmp/a.b/song.wav", "/tmp/a.b/song.kest"},
  };
  for (const auto& c : cases) {
    std::string name = c.name;
    testing::internal::CaptureStdout();
    DecorateOutputName(name);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found:\n");
    EXPECT_EQ(name, c.decorated) << c.name;
  }
}

}  // namespace
