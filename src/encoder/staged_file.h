// A file written under a temporary name in the folder of its final name and
// moved over the final name only once it is whole, so that an earlier file
// of that name stays as it was until then, and a file that is dropped (a
// failure, a refusal, a stopped pass) leaves nothing behind.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace kest {

class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile() { Drop(); }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates a new, empty temporary file beside `finalName` and opens it for
  // binary writing. With `diskFull` set, what is written goes to /dev/full
  // instead, so that writing fails as on a disk without space (for tests).
  bool Create(const std::string& finalName, bool diskFull = false);

  FILE* file() const { return file_; }
  const std::string& finalName() const { return final_; }

  // Writes n bytes; false on a short write.
  bool Write(const void* data, size_t n);
  // Moves the write position.
  bool Seek(uint64_t position);
  // Notes that a write through file() failed (errno tells why); false.
  bool WriteFailed();
  // Hands everything written so far to the system and, with `sync`, waits
  // until it is on the disk.
  bool Flush(bool sync = true);
  // Flushes and closes the file.
  bool Finish(bool sync = true);
  // Moves the file over its final name (it may still be open: later writes
  // then go to the final file).
  bool Publish();
  // The same for a working file that was finished without waiting for the
  // disk: an earlier regular file of the final name trades places with it in
  // one step and keeps the temporary name, returned in `earlier` for the
  // caller to remove (empty when there was none). A plain move over an
  // earlier file makes the file system write the new file's data out and
  // free the earlier one's there and then, on the caller's time (tens of
  // milliseconds for a large side file).
  bool PublishKeepingEarlier(std::string& earlier);
  // Closes the file (the final one once published), checking the close.
  bool Close();
  // Closes the file and, unless it was published, removes it.
  void Drop();

  // What the last failure was, naming the file: "Cannot write <name>: <why>".
  const std::string& problem() const { return problem_; }

 private:
  bool Fail(const char* operation, int error, const char* after = "");

  std::string final_;
  std::string temp_;
  FILE* file_ = nullptr;
  bool published_ = false;
  std::string problem_;
};

// Removes files that earlier runs left behind (see
// StagedFile::PublishKeepingEarlier), on a thread of its own when asked, so
// that freeing a large file overlaps the work that follows.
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

}  // namespace kest
