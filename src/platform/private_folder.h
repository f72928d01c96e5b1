// Folders that hold one user's state where every user may create folders
// (/dev/shm): the named events and the registry. Such a folder is made by
// its user with mode 0700 and used only when it is a real directory (not a
// symbolic link) owned by the user, with no access for anyone else; one
// that another user made first, or that others may write into, is refused,
// never used: whoever can write into it could have planted links there that
// the user's programs would write through, or could set and watch the
// user's state. A folder of the user that others may only read (as earlier
// versions made them, mode 0755) holds nothing anyone else put there: its
// group and other bits are cleared, and it is used.
#pragma once

#include <string>

namespace plat {

struct FolderCheck {
  enum State { kReady, kUnavailable, kRefused };
  State state = kUnavailable;
  std::string problem;  // unless ready: names the folder and says why
  bool ready() const { return state == kReady; }
  bool refused() const { return state == kRefused; }
};

// Makes `path` (and any missing folder above it) with mode 0700 when it is
// missing, then checks it. Ready: a directory, not a link, owned by this
// process's user, that group and others may not write into (their read and
// search bits are cleared). Refused: anything else stands at `path`.
// Unavailable: it can be neither made nor looked at (the folder above it is
// missing and cannot be made, or is a file). `what` tells what the folder
// holds, for the message.
FolderCheck PreparePrivateFolder(const std::string& path, const char* what);

// The same check of a folder that already exists, without making it: false
// (with the reason in *problem) unless it is ready.
bool IsPrivateFolder(const std::string& path, const char* what, std::string* problem);

// The default folder of the per-user state `name` ("events", "registry"):
// "$XDG_RUNTIME_DIR/kest-<name>" when XDG_RUNTIME_DIR names an absolute
// path of a directory of this user that nobody else may use (the per-user
// folder the system makes at login), else "/dev/shm/kest-<name>-<uid>".
std::string DefaultStateFolder(const std::string& name);

}  // namespace plat
