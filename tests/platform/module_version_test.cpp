/*
 * Checks that version strings are read from the running program, that plain or missing files give
 * none, and that the module list starts with the program.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/module_version.h"
#include "support/scratch_dir.h"

using namespace plat;

TEST(ModuleVersion, TheRunningProgramReportsItsOwnStrings) {
  auto v = ReadModuleVersion(GetProgramPath());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->description, "Platform layer tests");
  EXPECT_EQ(v->fileVersion, "1.2.3.4");
  EXPECT_EQ(v->internalName, "platform_test");
}

TEST(ModuleVersion, AFileWithoutVersionStringsHasNone) {
  ScratchDir dir;
  std::ofstream(dir.sub("plain")) << "no version here";
  EXPECT_FALSE(ReadModuleVersion(dir.sub("plain")).has_value());
  // A path never created also gives no value.
  EXPECT_FALSE(ReadModuleVersion(dir.sub("missing")).has_value());
}

TEST(ModuleVersion, ModuleListStartsWithTheProgramAndPathsSplit) {
  auto mods = EnumProcessModules();
  ASSERT_FALSE(mods.empty());
  EXPECT_EQ(mods[0], GetProgramPath());
  EXPECT_EQ(PathRemoveFileSpec("/a/b/c.so"), "/a/b");
  // A bare name has no folder part, so the result is empty.
  EXPECT_EQ(PathRemoveFileSpec("c.so"), "");
  // A file directly under the root keeps "/" rather than an empty string.
  EXPECT_EQ(PathRemoveFileSpec("/c"), "/");
}
