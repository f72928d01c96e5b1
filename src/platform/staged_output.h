// An output file written under a temporary name beside its final name and
// moved over the final name only once it is whole, so that an earlier file
// of that name stays as it was until then, and a file that is dropped (a
// failure, a refusal, a stop, a signal) leaves nothing behind. Both programs
// write every output through it.
//
// - A final name that is a symbolic link is followed: the link's target is
//   replaced and the link stays. A link is followed only where the kernel's
//   protected-symlinks rule would follow it (see MayFollowLink); another
//   user's link in a shared folder such as /tmp is refused.
// - A final name that is a device, a FIFO or a socket is written where it is,
//   without a temporary file (moving a file over it would replace the
//   device with a file).
// - An earlier regular file's permission bits carry over to the new file; a
//   new name gets the permissions the umask leaves, as any created file.
// - The temporary name is "<final name>.kest-tmp-XXXXXX", shortened (with a
//   hash of the whole name) where the final name is so long that the
//   temporary one would pass the file system's name length limit.
// - While its writer lives, a temporary file holds an advisory lock
//   (flock); RemoveAbandonedTemporaries removes the temporary files of a
//   name whose writer is gone (a process that was killed).
// - Temporary files are removed when SIGINT, SIGTERM, SIGHUP or SIGPIPE ends
//   the program, or when an output's write finds that its pipe's reader has
//   gone (see InstallSignalCleanup).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/signal_cleanup.h"

namespace plat {

struct StagedOutputOptions {
  // A buffer of this many bytes for the file's writes (0: the C library's).
  size_t bufferBytes = 0;
  // For tests: what is written goes to /dev/full instead, so that writing
  // fails as on a disk without space.
  bool diskFull = false;
  // Whether a symbolic link at the name is followed (as the programs do
  // for their outputs, within MayFollowLink). Without, the name is taken
  // as it is: a link standing there is replaced, never written through
  // (files in folders that only their user may write to).
  bool followLinks = true;
};

class StagedOutput {
 public:
  StagedOutput() = default;
  ~StagedOutput() { Drop(); }
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  // Opens `name` for binary writing: a new temporary file beside the file
  // that `name` names (after links), or the device or FIFO itself. First
  // removes temporary files of the same name that no living writer holds.
  bool Create(const std::string& name, const StagedOutputOptions& options = {});
  // Writes in place to the descriptor fd (standard output), which stays
  // open; `name` stands for it in messages. Nothing is staged and no file
  // is made anywhere.
  bool CreateOnDescriptor(int fd, const std::string& name, const StagedOutputOptions& options = {});

  FILE* file() const { return file_; }
  // The name as given (used in messages).
  const std::string& name() const { return name_; }
  // The name the file can be read under now: its temporary name while it is
  // staged, else the name as given.
  const std::string& currentName() const { return temp_.empty() ? name_ : temp_; }
  // Whether the output is written in place (a device, FIFO or socket):
  // nothing is staged, and it cannot seek back or be cut to a length.
  bool inPlace() const { return inPlace_; }
  // Whether what was written can be written over: a staged file, or in
  // place a regular file that is not opened for appending (standard output
  // sent to a file).
  bool rewritable() const { return inPlace_ ? rewritableInPlace_ : file_ != nullptr; }

  // Writes n bytes; false on a short write.
  bool Write(const void* data, size_t n);
  // Moves the write position.
  bool Seek(uint64_t position);
  // The write position, -1 when it cannot be had.
  int64_t Tell() const;
  // Sets the file's length (cuts or extends with zero bytes).
  bool SetLength(uint64_t length);
  // Notes that a write through file() failed (errno tells why); false.
  bool WriteFailed();
  // Hands everything written so far to the system and, with `sync`, waits
  // until it is on the disk.
  bool Flush(bool sync = true);
  // Waits until what the system already holds of a staged file (not what
  // the C library still buffers) is on the disk, so that the wait of the
  // Flush or Finish at the end is short. May run on another thread while
  // the owner writes, up to its Finish. Returns 0 or the error of the
  // write-out: the system reports that only once, so the caller passes it
  // on (errno and WriteFailed). Nothing to do in place.
  int SyncWritten() const;
  // Flushes and closes the file; it stays staged until published.
  bool Finish(bool sync = true);
  // Moves the file over its final name (it may still be open: later writes
  // then go to the final file).
  bool Publish();
  // Moves the file into place only where no file of its final name exists;
  // otherwise drops it. `placed` tells which.
  bool PublishUnlessPresent(bool& placed);
  // The same as Publish, keeping an earlier regular file of the final name:
  // it trades places with the new file in one step and keeps the temporary
  // name (or, on a file system without the trade, is moved aside to one of
  // its own first), returned in `earlier` (empty when there was none) for
  // the caller to remove once it may, or to put back (Unplace). A plain
  // move over an earlier file would also make the file system write the
  // new file's data out and free the earlier one's there and then, on the
  // caller's time (tens of milliseconds for a large file).
  bool PublishKeepingEarlier(std::string& earlier);
  // The other steps of a set of files moved into place together
  // (StagedSet). Moves the file into place only where no file of its final
  // name exists; `placed` tells whether it was. Nothing is dropped.
  bool PlaceUnlessPresent(bool& placed);
  // Moves an earlier regular file of the final name aside, to a temporary
  // name of its own (returned in `aside`, empty when there was none).
  bool MoveEarlierAside(std::string& aside);
  // Undoes PublishKeepingEarlier or PlaceUnlessPresent: the file goes back to
  // its temporary name (staged again, removed by Drop) and the earlier file
  // `earlier` (if any) back to the final name.
  bool Unplace(const std::string& earlier);
  // Undoes MoveEarlierAside.
  bool RestoreEarlier(const std::string& aside);

  // Closes the file (the final one once published), checking the close.
  bool Close();
  // Closes the file and, unless it was published, removes it.
  void Drop();

  // What the last failure was, naming the file: "Cannot write <name>: <why>".
  const std::string& problem() const { return problem_; }

 private:
  bool Fail(const char* operation, int error, const char* after = "");
  bool OpenInPlace(const StagedOutputOptions& options);
  bool OpenOnDescriptor(int fd, const StagedOutputOptions& options);
  bool OpenWriter(int fd, const StagedOutputOptions& options);
  void ReleaseLock();
  // Notes that the file now lies at its final name, moved from temp_.
  void Placed(bool forget);

  std::string name_;    // as given
  std::string target_;  // the file that name_ leads to (links followed)
  std::string temp_;    // the staged file, while it is one
  std::string placedFrom_;  // its temporary name, once it is placed
  FILE* file_ = nullptr;
  int lockFd_ = -1;  // the staged file, holding its writer's lock
  bool inPlace_ = false;
  bool rewritableInPlace_ = false;
  bool published_ = false;
  std::unique_ptr<char[]> buffer_;  // outlives file_
  std::string problem_;
};

// The call through which StagedOutput::SyncWritten puts a file's data on
// the disk: fdatasync unless replaced. Tests put in a call that fails (a
// write-out that the disk refused cannot be had on demand otherwise) and
// put the earlier one back; it is replaced while no output is being synced.
using DataSyncCall = int (*)(int fd);
// Makes `call` (null: fdatasync) the one SyncWritten uses; returns the one
// it used before.
DataSyncCall SetDataSyncCall(DataSyncCall call);

// The call through which StagedOutput moves files (renameat2 in the current
// folder, with its flags) unless replaced. Tests put in a call that fails for
// a name (a move that the system refuses, as for a folder that went away,
// cannot be had on demand otherwise) and put the earlier one back; it is
// replaced while no output is being moved.
using RenameCall = int (*)(const char* from, const char* to, unsigned flags);
// Makes `call` (null: renameat2) the one used; returns the one used before.
RenameCall SetRenameCall(RenameCall call);

class EarlierFileRemoval;

// Moves several staged files into place as one set, step by step. Every
// earlier regular file of their final names is kept under a temporary name
// (which a signal removes) until the set is whole; then Commit hands them to
// an EarlierFileRemoval. When a step fails, Undo puts back every step made
// so far, in reverse order: each earlier file returns to its name, and the
// new files are dropped. A set neither committed nor undone is undone when
// it goes. Signals should be held back (SignalCleanupDeferred) meanwhile.
class StagedSet {
 public:
  StagedSet() = default;
  ~StagedSet() { Undo(); }
  StagedSet(const StagedSet&) = delete;
  StagedSet& operator=(const StagedSet&) = delete;

  // Each returns false (problem() names the file and why) when the step
  // failed; the step then changed nothing.
  bool Replace(StagedOutput& file);
  bool PlaceUnlessPresent(StagedOutput& file, bool& placed);
  // Takes an earlier file of the final name away before the files it
  // speaks for are replaced; `file` then goes into place with Replace.
  bool MoveEarlierAside(StagedOutput& file);

  // Puts every step back; a step that cannot be put back is added to
  // problem(). True when all went back.
  bool Undo();
  // The set is in place: the earlier files go to `removal` (on a thread of
  // its own when `threaded`).
  void Commit(EarlierFileRemoval& removal, bool threaded);

  const std::string& problem() const { return problem_; }

 private:
  struct Step {
    StagedOutput* file;
    bool aside;           // MoveEarlierAside, else a placement
    std::string earlier;  // where the earlier file was kept
  };
  std::vector<Step> steps_;
  std::string problem_;
};

// The kernel's protected-symlinks rule: a link may be followed when the
// follower owns it, or its folder is not both sticky and writable by
// everyone, or the folder's owner owns the link too.
bool MayFollowLink(uid_t linkOwner, mode_t folderMode, uid_t folderOwner, uid_t follower);

// The file that `name` leads to: symbolic links of its last component
// followed (the file itself need not exist), each only where MayFollowLink
// allows for this process's user. False (errno set) for a loop; for a link
// that may not be followed errno is EACCES and `target` names that link.
bool FollowLinks(const std::string& name, std::string& target);

// The temporary names of a final name start with this stem (which depends
// on the folder's name length limit), followed by six letters or digits.
std::string TemporaryStem(const std::string& finalName);

// Removes the temporary files of `name` (after links) that no living writer
// holds: regular files of this user whose names are the stem and six
// letters or digits. Nothing else is touched. Returns how many went.
int RemoveAbandonedTemporaries(const std::string& name);
// The same for a name whose links are already followed (or not to be).
int RemoveAbandonedBeside(const std::string& target);

// Removes files that earlier runs left behind (see
// StagedOutput::PublishKeepingEarlier), on a thread of its own when asked,
// so that freeing a large file overlaps the work that follows.
class EarlierFileRemoval {
 public:
  EarlierFileRemoval() = default;
  ~EarlierFileRemoval() { Wait(); }
  EarlierFileRemoval(const EarlierFileRemoval&) = delete;
  EarlierFileRemoval& operator=(const EarlierFileRemoval&) = delete;

  // Removes `names` (empty names are skipped); on the caller's thread when
  // `threaded` is false or no thread can be had.
  void Start(std::vector<std::string> names, bool threaded);
  // Waits until the removal is done; false when a file could not be removed
  // (problem() names it).
  bool Wait();
  const std::string& problem() const { return problem_; }

 private:
  void Remove();

  std::vector<std::string> names_;
  std::string problem_;
  std::thread thread_;
};

}  // namespace plat
