// Version strings carried inside a module's binary (description, file
// version, internal name) and the calls that find the modules of the running
// process and read those strings back from a module's file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plat {

struct ModuleVersion {
  std::string description;
  std::string fileVersion;
  std::string internalName;
};

// Reads the version strings embedded in the module file at `path`;
// nothing when the file carries none.
std::optional<ModuleVersion> ReadModuleVersion(const std::string& path);

// Paths of the modules loaded into this process: the program first, then
// the shared objects in load order.
std::vector<std::string> EnumProcessModules();

// Path of the running program.
std::string GetProgramPath();

// Directory part of a path ("" for a bare name), without the trailing '/'.
std::string PathRemoveFileSpec(const std::string& path);

}  // namespace plat

// The blob lives in its own section; the markers let the reader find it in
// the file without loading the module.
#define KEST_MODULE_VERSION(desc, ver, name)                                           \
  extern "C" {                                                                         \
  __attribute__((used, section("kest_version"))) const char kest_module_version_blob[] = \
      "KESTVER1\0" desc "\0" ver "\0" name "\0";                                       \
  }
