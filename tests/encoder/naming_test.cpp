#include "encoder/naming.h"

#include <gtest/gtest.h>

#include "platform/module_version.h"

using namespace kest;

namespace {

TEST(Naming, BaseNameIsCutAtTheLastDot) {
  const struct {
    const char* path;
    const char* base;
  } cases[] = {{"song.wav", "song"},
               {"a.b.c", "a.b"},
               {"noext", "noext"},
               {".hidden", ".hidden"},
               {"dir.d/file", "dir.d/file"},  // a '.' in a folder name does not count
               {"dir.d/file.wav", "dir.d/file"},
               {"a.b/c.d/x.y.wav", "a.b/c.d/x.y"},
               {"dir.d/.hidden", "dir.d/.hidden"},  // nor one that starts the file name
               {"dir.d/.hidden.wav", "dir.d/.hidden"},
               {"/x/y.aiff", "/x/y"},
               {"", ""},
               {"trailing.", "trailing"},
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
      {"dir.v1/out", "dir.v1/out.kest"},  // a '.' in a folder name does not count
      {"dir.v1/.out", "dir.v1/.out.kest"},
      {"/tmp/a.b/song.x.wav", "/tmp/a.b/song.x.kest"},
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
