// A file written under a temporary name in the folder of its final name and
// moved over the final name only once it is whole, so that an earlier file
// of that name stays as it was until then, and a file that is dropped (a
// failure, a refusal, a stopped pass) leaves nothing behind.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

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

}  // namespace kest
