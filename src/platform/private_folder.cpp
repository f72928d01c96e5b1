#include "platform/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat {
namespace {

// Makes `path` with mode 0700, and the folders above it that are missing.
// A folder that exists already (whoever made it) is left to the check.
void MakeFolders(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (::mkdir(path.c_str(), 0700) == 0 || errno != ENOENT) return;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  MakeFolders(path.substr(0, slash));
  ::mkdir(path.c_str(), 0700);
}

// Why the folder described by `st` cannot hold this user's state; empty
// when it can. A folder of this user that others may read but not write
// into can hold nothing they put there: `*tighten` then asks for its group
// and other bits to be cleared before it is used.
std::string Unfit(const struct stat& st, bool* tighten) {
  const uid_t me = ::geteuid();
  char why[160];
  *tighten = false;
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if (st.st_uid != me) {
    std::snprintf(why, sizeof why, "it belongs to uid %u, not to this user (uid %u)", unsigned(st.st_uid),
                  unsigned(me));
    return why;
  }
  if ((st.st_mode & 022) != 0) {
    std::snprintf(why, sizeof why, "others may write into it (mode %04o; it must be 0700)",
                  unsigned(st.st_mode & 07777));
    return why;
  }
  *tighten = (st.st_mode & 077) != 0;
  return {};
}

std::string Refusal(const std::string& path, const char* what, const std::string& why) {
  return "Refusing " + path + " as the folder of the " + what + ": " + why;
}

// Checks the folder at `path`, which lstat described as `st`, and clears
// the group and other bits of one of this user's that others may only read
// (as earlier versions made them); the bits are changed through the
// directory itself, opened without following links.
FolderCheck Check(const std::string& path, const char* what, const struct stat& st) {
  FolderCheck check;
  bool tighten = false;
  const std::string why = Unfit(st, &tighten);
  if (!why.empty()) {
    check.state = FolderCheck::kRefused;
    check.problem = Refusal(path, what, why);
    return check;
  }
  if (tighten) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat now {};
    const bool same = fd >= 0 && ::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
                      now.st_uid == st.st_uid && (now.st_mode & 022) == 0;
    const bool done = same && ::fchmod(fd, now.st_mode & 07700) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!done) {
      check.problem = "Cannot make " + path + ", the folder of the " + what + ", private: " +
                      (same ? std::strerror(error) : "it changed while being checked");
      check.state = same ? FolderCheck::kUnavailable : FolderCheck::kRefused;
      return check;
    }
  }
  check.state = FolderCheck::kReady;
  return check;
}

}  // namespace

bool IsPrivateFolder(const std::string& path, const char* what, std::string* problem) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (problem) *problem = "Cannot use " + path + " as the folder of the " + what + ": " + std::strerror(errno);
    return false;
  }
  const FolderCheck check = Check(path, what, st);
  if (problem) *problem = check.problem;
  return check.ready();
}

FolderCheck PreparePrivateFolder(const std::string& path, const char* what) {
  FolderCheck check;
  struct stat st {};
  // lstat, so that a link standing at the name is seen as the link.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      check.problem = "Cannot use " + path + " as the folder of the " + what + ": " + std::strerror(errno);
      return check;
    }
    MakeFolders(path);
    if (::lstat(path.c_str(), &st) != 0) {
      check.problem = "Cannot make " + path + ", the folder of the " + what + ": " + std::strerror(errno);
      return check;
    }
  }
  return Check(path, what, st);
}

std::string DefaultStateFolder(const std::string& name) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    // The system's per-user folder; it may be reached through a link, but
    // must be this user's alone.
    struct stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
      return std::string(runtime) + "/kest-" + name;
  }
  return "/dev/shm/kest-" + name + "-" + std::to_string(::geteuid());
}

}  // namespace plat
