#include "encoder/naming.h"

#include <cstdio>

#include "platform/module_version.h"

namespace kest {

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
    std::printf("Found:\n");
    for (const std::string& module : modules) {
      if (plat::PathRemoveFileSpec(module) != programDir) continue;
      const auto version = plat::ReadModuleVersion(module);
      if (!version) continue;
      if (!version->description.empty()) std::printf("%s\n", version->description.c_str());
      if (!version->fileVersion.empty()) name += "_" + version->internalName + version->fileVersion;
    }
  }
  name += ".kest";
}

}  // namespace kest
