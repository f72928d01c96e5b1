// Device nodes for tests of outputs that are devices: a node of the null
// or full device made inside the test's own folder, never the system's
// /dev/null itself (a program that wrongly replaced its output with a file
// would otherwise replace the system's device when the tests run as root).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

namespace testdevice {

// Makes a node of the device (major, minor) at `path` that can be opened
// for writing; false where that cannot be (no privilege to make nodes, or a
// folder whose file system does not open them).
inline bool MakeNode(const std::string& path, unsigned major, unsigned minor) {
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0) return false;
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  unlink(path.c_str());
  return false;
}
inline bool MakeNull(const std::string& path) { return MakeNode(path, 1, 3); }
inline bool MakeFull(const std::string& path) { return MakeNode(path, 1, 7); }

}  // namespace testdevice
