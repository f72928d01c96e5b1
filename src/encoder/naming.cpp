#include "encoder/naming.h"

#include <cstdio>
#include <filesystem>

#include "platform/module_version.h"

// KEST_PROGRAM_MODULEDIR, the folder of the installed program's libraries
// relative to the program's folder, comes from the build's install layout.

namespace kest {

namespace {

std::string LexicalFolder(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

}  // namespace

size_t LastDotCut(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  const size_t fileStart = slash == std::string::npos ? 0 : slash + 1;
  for (size_t i = name.size(); i-- > fileStart + 1;) {
    if (name[i] == '.') return i;
  }
  return name.size();
}

std::string BaseName(const std::string& path) { return path.substr(0, LastDotCut(path)); }

std::string DerivedName(const std::string& base, const char* suffix) { return base + suffix; }

void DecorateOutputName(std::string& name) {
  name.resize(LastDotCut(name));
  const std::vector<std::string> modules = plat::EnumProcessModules();
  if (!modules.empty()) {
    const std::string programDir = plat::PathRemoveFileSpec(plat::GetProgramPath());
    // The program's path is its real one (the loader expands $ORIGIN from
    // it too), so ".." here climbs out of the real folder.
    const std::string libraryDir = LexicalFolder(programDir + "/" KEST_PROGRAM_MODULEDIR);
    std::printf("Found:\n");
    for (const std::string& module : modules) {
      const std::string moduleDir = plat::PathRemoveFileSpec(module);
      if (moduleDir != programDir && LexicalFolder(moduleDir) != libraryDir) continue;
      const auto version = plat::ReadModuleVersion(module);
      if (!version) continue;
      if (!version->description.empty()) std::printf("%s\n", version->description.c_str());
      if (!version->fileVersion.empty()) name += "_" + version->internalName + version->fileVersion;
    }
  }
  name += ".kest";
}

}  // namespace kest
