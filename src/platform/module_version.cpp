/*
 * Reads back the version strings a module carries by scanning its file for a marker followed by
 * three NUL-terminated fields, lists the modules loaded into this process (the program through
 * /proc/self/exe, shared objects through dl_iterate_phdr), and splits a path at its last slash.
 */
#include "platform/module_version.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>

namespace plat {

std::optional<ModuleVersion> ReadModuleVersion(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  // One read of the whole module (not a character at a time).
  std::string bytes(size_t(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(bytes.data(), std::streamsize(bytes.size()));
  // A short read leaves the buffer trimmed to what actually arrived, so the search below sees no
  // unread zero bytes.
  bytes.resize(size_t(in.gcount()));
  // Built from pieces so this reader's own code never holds the marker.
  std::string marker = "KESTVER";
  marker += '1';
  marker += '\0';
  size_t at = bytes.find(marker);
  if (at == std::string::npos) return std::nullopt;
  size_t p = at + marker.size();
  std::string fields[3];
  // Each field ends at the next NUL; when one lacks its terminator the whole blob counts as
  // absent.
  for (auto& f : fields) {
    size_t end = bytes.find('\0', p);
    if (end == std::string::npos) return std::nullopt;
    f = bytes.substr(p, end - p);
    p = end + 1;
  }
  return ModuleVersion{fields[0], fields[1], fields[2]};
}

std::string GetProgramPath() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return buf;
}

std::vector<std::string> EnumProcessModules() {
  std::vector<std::string> out;
  out.push_back(GetProgramPath());
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* list = static_cast<std::vector<std::string>*>(data);
        // Only absolute names are kept; entries with empty or relative names are skipped.
        if (info->dlpi_name && info->dlpi_name[0] == '/') list->push_back(info->dlpi_name);
        return 0;
      },
      &out);
  return out;
}

std::string PathRemoveFileSpec(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  // "/a/b" gives "/a", but "/b" gives "/" rather than "".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace plat
