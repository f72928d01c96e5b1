/*
 * Stages a file under a random temporary name beside its final name and moves it into place by
 * rename. Alternatively, an exchange leaves the earlier file under the temporary name for later
 * removal. Each failing step records a message through Fail and returns false, and Drop removes
 * any unpublished temporary file. EarlierFileRemoval unlinks such leftovers inline or on one
 * thread, keeping only the first failure.
 */
#include "encoder/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

namespace kest {

bool StagedFile::Fail(const char* operation, int error, const char* after) {
  // For example "Cannot move out.kest into place: No such file or directory".
  problem_ = std::string(operation) + " " + final_ + after + ": " + std::strerror(error);
  return false;
}

bool StagedFile::Create(const std::string& finalName, bool diskFull) {
  // Dropping first removes the temporary file of an earlier Create that was never published.
  Drop();
  final_ = finalName;
  published_ = false;
  problem_.clear();
  // A name of its own in the final name's folder (so the move stays within
  // one file system); the mode leaves the permissions to the umask, as a
  // file created under the final name would get.
  std::random_device seed;
  std::mt19937 gen(seed());
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char suffix[24];
    // The suffix is 24 random bits as six hex digits, e.g. ".tmp-00a3f1". A taken name (EEXIST) is
    // retried up to 100 times; any other error stops at once.
    std::snprintf(suffix, sizeof suffix, ".tmp-%06x", unsigned(gen() & 0xFFFFFFu));
    temp_ = finalName + suffix;
    fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int error = errno;
    temp_.clear();
    return Fail("Cannot create", error);
  }
  // The empty temporary file stays on disk under temp_, so Drop still removes it.
  if (diskFull) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full >= 0) {
      ::close(fd);
      fd = full;
    }
  }
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    const int error = errno;
    ::close(fd);
    ::unlink(temp_.c_str());
    temp_.clear();
    return Fail("Cannot create", error);
  }
  return true;
}

bool StagedFile::Write(const void* data, size_t n) {
  if (!file_) return Fail("Cannot write", EBADF);
  if (std::fwrite(data, 1, n, file_) != n) return Fail("Cannot write", errno);
  return true;
}

bool StagedFile::Seek(uint64_t position) {
  if (!file_) return Fail("Cannot write", EBADF);
  if (fseeko(file_, off_t(position), SEEK_SET) != 0) return Fail("Cannot write", errno);
  return true;
}

bool StagedFile::WriteFailed() { return Fail("Cannot write", errno); }

bool StagedFile::Flush(bool sync) {
  if (!file_) return Fail("Cannot write", EBADF);
  if (std::fflush(file_) != 0) return Fail("Cannot write", errno);
  // A file that cannot be synced (EINVAL: not a regular file) has nothing
  // more to push.
  if (sync && ::fsync(::fileno(file_)) != 0 && errno != EINVAL) return Fail("Cannot write", errno);
  return true;
}

bool StagedFile::Finish(bool sync) { return Flush(sync) && Close(); }

bool StagedFile::Close() {
  if (!file_) return true;
  FILE* f = file_;
  // file_ is cleared before fclose, so Drop does not close a stream whose close already failed.
  file_ = nullptr;
  if (std::fclose(f) != 0) return Fail("Cannot close", errno);
  return true;
}

bool StagedFile::Publish() {
  if (temp_.empty()) return Fail("Cannot move", ENOENT, " into place");
  if (std::rename(temp_.c_str(), final_.c_str()) != 0) return Fail("Cannot move", errno, " into place");
  published_ = true;
  temp_.clear();
  return true;
}

bool StagedFile::PublishKeepingEarlier(std::string& earlier) {
  earlier.clear();
  if (temp_.empty()) return Fail("Cannot move", ENOENT, " into place");
  struct stat st {};
  // With no earlier file, or one that is not regular, the plain rename applies; a symlink is then
  // replaced itself, not its target.
  if (::lstat(final_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Publish();
  if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, final_.c_str(), RENAME_EXCHANGE) != 0) {
    // A file system without the trade, or an earlier file that went
    // meanwhile: the plain move.
    if (errno == EINVAL || errno == ENOSYS || errno == ENOENT) return Publish();
    return Fail("Cannot move", errno, " into place");
  }
  published_ = true;
  // After the exchange temp_ names the earlier file. Clearing the moved-from string leaves Drop
  // nothing to unlink.
  earlier = std::move(temp_);
  temp_.clear();
  return true;
}

void StagedFile::Drop() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  if (!published_ && !temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

void EarlierFileRemoval::Start(std::vector<std::string> names, bool threaded) {
  // Joining any earlier thread first means thread_ is never assigned while joinable, which would
  // terminate the program.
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
    // ENOENT counts as removed; only the first failure is kept in problem_.
    if (name.empty() || ::unlink(name.c_str()) == 0 || errno == ENOENT) continue;
    if (problem_.empty()) problem_ = "Cannot remove " + name + ", an earlier run's file: " + std::strerror(errno);
  }
  names_.clear();
}

}  // namespace kest
