#include "platform/staged_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>

namespace plat {
namespace {

constexpr char kTempTag[] = ".kest-tmp-";
constexpr size_t kTempTagLength = sizeof kTempTag - 1;
constexpr size_t kUniqueLength = 6;
constexpr char kUniqueLetters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr size_t kHashLength = 9;  // '~' and eight hex digits


// ---- names --------------------------------------------------------------

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string LeafOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

size_t NameLimit(const std::string& folder) {
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? size_t(limit) : 255;
}

uint32_t NameHash(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

std::string UniqueLetters() {
  static std::random_device device;
  static std::mutex deviceMutex;
  uint64_t bits;
  {
    std::lock_guard<std::mutex> lock(deviceMutex);
    bits = (uint64_t(device()) << 32) ^ device();
  }
  std::string s;
  for (size_t i = 0; i < kUniqueLength; ++i, bits /= 62) s += kUniqueLetters[bits % 62];
  return s;
}

bool IsUniquePart(const char* s) {
  for (size_t i = 0; i < kUniqueLength; ++i) {
    if (s[i] == '\0' || std::strchr(kUniqueLetters, s[i]) == nullptr) return false;
  }
  return s[kUniqueLength] == '\0';
}

int RenameInCurrentFolder(const char* from, const char* to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

std::atomic<RenameCall> gRenameCall{&RenameInCurrentFolder};

// Every move of a file by this layer.
int Move(const std::string& from, const std::string& to, unsigned flags = 0) {
  return gRenameCall.load()(from.c_str(), to.c_str(), flags);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` still names the file open as fd.
bool StillNamed(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && SameFile(held, named);
}

}  // namespace

// ---- names --------------------------------------------------------------

bool MayFollowLink(uid_t linkOwner, mode_t folderMode, uid_t folderOwner, uid_t follower) {
  if (linkOwner == follower) return true;
  if ((folderMode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return linkOwner == folderOwner;
}

bool FollowLinks(const std::string& name, std::string& target) {
  target.clear();
  std::string current = name;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      target = current;
      return true;
    }
    // The system follows links itself only where its protected-symlinks
    // rule allows; a link followed here must meet the same rule, else a
    // link that another user put in a shared folder (/tmp) would lead the
    // output onto any file of this user.
    const std::string folder = FolderOf(current);
    struct stat in {};
    if (::stat(folder.empty() ? "." : folder.c_str(), &in) != 0) return false;
    if (!MayFollowLink(st.st_uid, in.st_mode, in.st_uid, ::geteuid())) {
      target = current;
      errno = EACCES;
      return false;
    }
    std::vector<char> link(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
    if (n < 0) return false;
    if (size_t(n) >= link.size()) {
      errno = ENAMETOOLONG;
      return false;
    }
    const std::string to(link.data(), size_t(n));
    current = !to.empty() && to[0] == '/' ? to : FolderOf(current) + to;
  }
  errno = ELOOP;
  return false;
}

std::string TemporaryStem(const std::string& finalName) {
  const std::string folder = FolderOf(finalName);
  const std::string leaf = LeafOf(finalName);
  const size_t limit = NameLimit(folder);
  if (leaf.size() + kTempTagLength + kUniqueLength <= limit) return folder + leaf + kTempTag;
  // Too long: a shortened name that the hash of the whole name keeps apart
  // from other long names with the same start. The cut does not split a
  // UTF-8 character.
  size_t keep = limit > kTempTagLength + kUniqueLength + kHashLength
                    ? limit - kTempTagLength - kUniqueLength - kHashLength
                    : 0;
  keep = std::min(keep, leaf.size());
  while (keep > 0 && keep < leaf.size() && (static_cast<unsigned char>(leaf[keep]) & 0xC0) == 0x80) --keep;
  char hash[16];
  std::snprintf(hash, sizeof hash, "~%08x", NameHash(leaf));
  return folder + leaf.substr(0, keep) + hash + kTempTag;
}

int RemoveAbandonedTemporaries(const std::string& name) {
  std::string target;
  if (!FollowLinks(name, target)) return 0;
  return RemoveAbandonedBeside(target);
}

int RemoveAbandonedBeside(const std::string& target) {
  const std::string stem = TemporaryStem(target);
  const std::string folder = FolderOf(stem);
  const std::string leafStem = LeafOf(stem);
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return 0;
  int removed = 0;
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(dir)) {
    if (std::strncmp(e->d_name, leafStem.c_str(), leafStem.size()) != 0) continue;
    if (!IsUniquePart(e->d_name + leafStem.size())) continue;
    const std::string path = folder + e->d_name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    // A writer holds its file's lock until the file is moved into place or
    // removed; a lock that can be had belongs to nobody.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        StillNamed(fd, path) && ::unlink(path.c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

// ---- the staged output --------------------------------------------------

bool StagedOutput::Fail(const char* operation, int error, const char* after) {
  problem_ = std::string(operation) + " " + name_ + after + ": " + std::strerror(error);
  if (error == EPIPE) EndForBrokenPipe();
  return false;
}

bool StagedOutput::OpenWriter(int fd, const StagedOutputOptions& options) {
  int writeFd = options.diskFull ? ::open("/dev/full", O_WRONLY | O_CLOEXEC) : ::dup(fd);
  if (writeFd < 0) return false;
  ::fcntl(writeFd, F_SETFD, FD_CLOEXEC);
  file_ = ::fdopen(writeFd, "wb");
  if (!file_) {
    const int error = errno;
    ::close(writeFd);
    errno = error;
    return false;
  }
  if (options.bufferBytes > 0) {
    buffer_ = std::make_unique<char[]>(options.bufferBytes);
    if (std::setvbuf(file_, buffer_.get(), _IOFBF, options.bufferBytes) != 0) {
      std::fclose(file_);
      file_ = nullptr;
      errno = ENOMEM;
      return false;
    }
  }
  return true;
}

bool StagedOutput::OpenInPlace(const StagedOutputOptions& options) {
  const int fd = ::open(name_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (options.followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return Fail("Cannot create", errno);
  const bool opened = OpenOnDescriptor(fd, options);
  const int error = errno;
  ::close(fd);
  if (!opened) return Fail("Cannot create", error);
  return true;
}

bool StagedOutput::OpenOnDescriptor(int fd, const StagedOutputOptions& options) {
  if (!OpenWriter(fd, options)) return false;
  inPlace_ = true;
  // Written over only where the writes land where they are put: not on a
  // pipe or device, nor on a file whose writes all go to its end.
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  rewritableInPlace_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && (flags & O_APPEND) == 0;
  return true;
}

bool StagedOutput::CreateOnDescriptor(int fd, const std::string& name, const StagedOutputOptions& options) {
  Drop();
  name_ = name;
  placedFrom_.clear();
  published_ = false;
  inPlace_ = false;
  problem_.clear();
  if (!OpenOnDescriptor(fd, options)) return Fail("Cannot create", errno);
  return true;
}

bool StagedOutput::Create(const std::string& name, const StagedOutputOptions& options) {
  Drop();
  name_ = name;
  placedFrom_.clear();
  published_ = false;
  inPlace_ = false;
  problem_.clear();

  // Links first, so that a link the protected-symlinks rule would not
  // follow is refused whatever it leads to (a device included).
  if (!options.followLinks) {
    target_ = name;
  } else if (!FollowLinks(name, target_)) {
    if (errno != EACCES || target_.empty()) return Fail("Cannot create", errno);
    problem_ = "Cannot create " + name_ + ": not following the symbolic link " + target_ +
               ", which another user owns in a sticky folder that everyone may write to";
    target_.clear();
    return false;
  }
  // What the name leads to, the system following the links that passed
  // (links such as /dev/stdout lead on through /proc to a pipe that only
  // the system can follow); a link left there when links are not followed
  // is replaced like a missing file.
  struct stat st {};
  if ((options.followLinks ? ::stat(name.c_str(), &st) : ::lstat(name.c_str(), &st)) == 0 && !S_ISLNK(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return Fail("Cannot create", EISDIR);
    if (!S_ISREG(st.st_mode)) return OpenInPlace(options);
  }
  // An earlier file's permission bits go over to the new one.
  struct stat earlier {};
  const bool keepMode = ::lstat(target_.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode);
  RemoveAbandonedBeside(target_);

  const std::string stem = TemporaryStem(target_);
  int fd = -1;
  {
    SignalCleanupDeferred deferred;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      temp_ = stem + UniqueLetters();
      // The mode leaves the permissions to the umask, as a file created
      // under the final name would get.
      fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        break;
      }
      // Locked before anyone can take the file for abandoned; a cleaner that
      // got in between took it away, and another name is tried.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !StillNamed(fd, temp_)) {
        ::close(fd);
        fd = -1;
        continue;
      }
      if (!RemoveOnSignal(temp_)) {
        ::unlink(temp_.c_str());
        ::close(fd);
        temp_.clear();
        return Fail("Cannot create", ENFILE, " (too many files at once)");
      }
    }
    if (fd < 0) {
      const int error = errno == EEXIST || errno == 0 ? EEXIST : errno;
      temp_.clear();
      return Fail("Cannot create", error);
    }
  }
  lockFd_ = fd;
  if ((keepMode && ::fchmod(fd, earlier.st_mode & 0777) != 0) || !OpenWriter(fd, options)) {
    const int error = errno;
    Drop();
    return Fail("Cannot create", error);
  }
  return true;
}

bool StagedOutput::Write(const void* data, size_t n) {
  if (!file_) return Fail("Cannot write", EBADF);
  if (std::fwrite(data, 1, n, file_) != n) return Fail("Cannot write", errno);
  return true;
}

bool StagedOutput::Seek(uint64_t position) {
  if (!file_) return Fail("Cannot write", EBADF);
  if (fseeko(file_, off_t(position), SEEK_SET) != 0) return Fail("Cannot write", errno);
  return true;
}

int64_t StagedOutput::Tell() const { return file_ ? int64_t(ftello(file_)) : -1; }

bool StagedOutput::SetLength(uint64_t length) {
  if (!file_) return Fail("Cannot write", EBADF);
  if (std::fflush(file_) != 0 || ::ftruncate(::fileno(file_), off_t(length)) != 0) return Fail("Cannot write", errno);
  return true;
}

bool StagedOutput::WriteFailed() { return Fail("Cannot write", errno); }

bool StagedOutput::Flush(bool sync) {
  if (!file_) return Fail("Cannot write", EBADF);
  if (std::fflush(file_) != 0) return Fail("Cannot write", errno);
  // A file that cannot be synced (a device, a pipe) has nothing more to
  // push.
  if (sync && ::fsync(::fileno(file_)) != 0 && errno != EINVAL && errno != EROFS) return Fail("Cannot write", errno);
  return true;
}

namespace {
std::atomic<DataSyncCall> dataSyncCall{&::fdatasync};
}  // namespace

DataSyncCall SetDataSyncCall(DataSyncCall call) { return dataSyncCall.exchange(call ? call : &::fdatasync); }

RenameCall SetRenameCall(RenameCall call) { return gRenameCall.exchange(call ? call : &RenameInCurrentFolder); }

int StagedOutput::SyncWritten() const {
  // The lock's descriptor is the staged file's own; a failure is reported
  // once for the file, so it goes back to the caller.
  if (inPlace_ || lockFd_ < 0) return 0;
  if (dataSyncCall.load()(lockFd_) != 0 && errno != EINVAL && errno != EROFS) return errno;
  return 0;
}

bool StagedOutput::Finish(bool sync) { return Flush(sync) && Close(); }

bool StagedOutput::Close() {
  if (!file_) return true;
  FILE* f = file_;
  file_ = nullptr;
  const bool closed = std::fclose(f) == 0;
  const int error = errno;
  buffer_.reset();
  if (published_) ReleaseLock();
  if (!closed) return Fail("Cannot close", error);
  return true;
}

void StagedOutput::ReleaseLock() {
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

void StagedOutput::Placed(bool forget) {
  if (forget) KeepOnSignal(temp_);
  placedFrom_ = std::move(temp_);
  temp_.clear();
  published_ = true;
  if (!file_) ReleaseLock();
}

bool StagedOutput::Publish() {
  if (inPlace_) return true;
  if (temp_.empty()) return Fail("Cannot move", ENOENT, " into place");
  {
    SignalCleanupDeferred deferred;
    if (Move(temp_, target_) != 0) return Fail("Cannot move", errno, " into place");
    Placed(true);
  }
  return true;
}

bool StagedOutput::PlaceUnlessPresent(bool& placed) {
  placed = true;
  if (inPlace_) return true;
  if (temp_.empty()) return Fail("Cannot move", ENOENT, " into place");
  SignalCleanupDeferred deferred;
  if (Move(temp_, target_, RENAME_NOREPLACE) != 0) {
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
      // A file system without the move that refuses to replace: a link
      // under the final name fails the same way when the name is taken.
      error = ::link(temp_.c_str(), target_.c_str()) == 0 ? (::unlink(temp_.c_str()), 0) : errno;
    }
    if (error == EEXIST) {
      placed = false;
      return true;
    }
    if (error != 0) return Fail("Cannot move", error, " into place");
  }
  Placed(true);
  return true;
}

bool StagedOutput::PublishUnlessPresent(bool& placed) {
  if (!PlaceUnlessPresent(placed)) return false;
  if (!placed) Drop();
  return true;
}

bool StagedOutput::PublishKeepingEarlier(std::string& earlier) {
  earlier.clear();
  if (inPlace_) return true;
  if (temp_.empty()) return Fail("Cannot move", ENOENT, " into place");
  struct stat st {};
  if (::lstat(target_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Publish();
  SignalCleanupDeferred deferred;
  // The earlier file takes the temporary name, which a signal still
  // removes.
  if (Move(temp_, target_, RENAME_EXCHANGE) == 0) {
    earlier = temp_;
    Placed(false);
    return true;
  }
  // An earlier file that went meanwhile: the plain move.
  if (errno == ENOENT) return Publish();
  if (errno != EINVAL && errno != ENOSYS) return Fail("Cannot move", errno, " into place");
  // A file system without the trade: the earlier file goes aside first.
  std::string aside;
  if (!MoveEarlierAside(aside)) return false;
  if (Move(temp_, target_) != 0) {
    const int error = errno;
    RestoreEarlier(aside);
    return Fail("Cannot move", error, " into place");
  }
  earlier = aside;
  Placed(true);
  return true;
}

bool StagedOutput::MoveEarlierAside(std::string& aside) {
  aside.clear();
  if (inPlace_) return true;
  struct stat st {};
  if (::lstat(target_.c_str(), &st) != 0) return errno == ENOENT ? true : Fail("Cannot move the earlier", errno, " aside");
  if (!S_ISREG(st.st_mode)) return true;
  SignalCleanupDeferred deferred;
  const std::string stem = TemporaryStem(target_);
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    const std::string name = stem + UniqueLetters();
    if (Move(target_, name, RENAME_NOREPLACE) != 0) {
      error = errno;
      continue;
    }
    // Removed by a signal until it is put back, as the run's own
    // temporary files are.
    if (!RemoveOnSignal(name)) {
      Move(name, target_, RENAME_NOREPLACE);
      return Fail("Cannot move the earlier", ENFILE, " aside (too many files at once)");
    }
    aside = name;
    return true;
  }
  return Fail("Cannot move the earlier", error, " aside");
}

bool StagedOutput::RestoreEarlier(const std::string& aside) {
  if (aside.empty()) return true;
  SignalCleanupDeferred deferred;
  if (Move(aside, target_, RENAME_NOREPLACE) != 0) return Fail("Cannot put back the earlier", errno);
  KeepOnSignal(aside);
  return true;
}

bool StagedOutput::Unplace(const std::string& earlier) {
  if (inPlace_ || !published_ || placedFrom_.empty()) return true;
  SignalCleanupDeferred deferred;
  if (!earlier.empty() && earlier == placedFrom_) {
    // The two traded places: they trade back (the temporary name is still
    // one that a signal removes).
    if (Move(placedFrom_, target_, RENAME_EXCHANGE) != 0) return Fail("Cannot put back the earlier", errno);
  } else {
    if (Move(target_, placedFrom_, RENAME_NOREPLACE) != 0) return Fail("Cannot take back", errno);
    RemoveOnSignal(placedFrom_);
    if (!RestoreEarlier(earlier)) {
      temp_ = std::move(placedFrom_);
      placedFrom_.clear();
      published_ = false;
      return false;
    }
  }
  temp_ = std::move(placedFrom_);
  placedFrom_.clear();
  published_ = false;
  return true;
}

// ---- sets of outputs ----------------------------------------------------

bool StagedSet::Replace(StagedOutput& file) {
  std::string earlier;
  if (!file.PublishKeepingEarlier(earlier)) {
    problem_ = file.problem();
    return false;
  }
  steps_.push_back({&file, false, earlier});
  return true;
}

bool StagedSet::PlaceUnlessPresent(StagedOutput& file, bool& placed) {
  if (!file.PlaceUnlessPresent(placed)) {
    problem_ = file.problem();
    return false;
  }
  if (placed) steps_.push_back({&file, false, std::string()});
  return true;
}

bool StagedSet::MoveEarlierAside(StagedOutput& file) {
  std::string aside;
  if (!file.MoveEarlierAside(aside)) {
    problem_ = file.problem();
    return false;
  }
  if (!aside.empty()) steps_.push_back({&file, true, aside});
  return true;
}

bool StagedSet::Undo() {
  bool whole = true;
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    const bool back = step->aside ? step->file->RestoreEarlier(step->earlier) : step->file->Unplace(step->earlier);
    if (!back) {
      whole = false;
      problem_ += (problem_.empty() ? "" : "; ") + step->file->problem();
    }
  }
  steps_.clear();
  return whole;
}

void StagedSet::Commit(EarlierFileRemoval& removal, bool threaded) {
  std::vector<std::string> earlier;
  for (const Step& step : steps_) {
    if (!step.earlier.empty()) earlier.push_back(step.earlier);
  }
  steps_.clear();
  removal.Start(std::move(earlier), threaded);
}

void StagedOutput::Drop() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  buffer_.reset();
  if (!published_ && !temp_.empty()) {
    SignalCleanupDeferred deferred;
    ::unlink(temp_.c_str());
    KeepOnSignal(temp_);
  }
  temp_.clear();
  ReleaseLock();
}

// ---- removal of earlier files -------------------------------------------

void EarlierFileRemoval::Start(std::vector<std::string> names, bool threaded) {
  Wait();
  names_ = std::move(names);
  if (threaded) {
    try {
      thread_ = std::thread([this] { Remove(); });
      return;
    } catch (const std::system_error&) {
    }
  }
  Remove();
}

bool EarlierFileRemoval::Wait() {
  if (thread_.joinable()) thread_.join();
  return problem_.empty();
}

void EarlierFileRemoval::Remove() {
  for (const std::string& name : names_) {
    if (name.empty()) continue;
    SignalCleanupDeferred deferred;
    const bool gone = ::unlink(name.c_str()) == 0 || errno == ENOENT;
    const int error = errno;
    KeepOnSignal(name);
    if (!gone && problem_.empty()) problem_ = "Cannot remove " + name + ", an earlier run's file: " + std::strerror(error);
  }
  names_.clear();
}


}  // namespace plat
