/*
 * Bytes are handed out through a window [winCur_, winEnd_) that the base class reads from
 * directly. The file source fills the window from its own buffer and turns off stdio's buffering.
 * Its Tell and Seek count only the bytes already taken, not the ones read ahead. The memory source
 * reads and seeks within a region of size_ bytes.
 */
#include "decoder/byte_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace kest {

// Called when the window is empty. It refills the window and takes its first byte; if nothing can
// be filled, a one-byte Read decides.
bool ByteSource::TakeByteSlow(uint8_t* b) {
  if (FillWindow()) {
    *b = *winCur_++;
    return true;
  }
  return Read(b, 1) == 1;
}

FileByteSource::~FileByteSource() { Close(); }

bool FileByteSource::Open(const std::string& path) {
  Close();
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) return false;
  // The window is the only buffer.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  // setvbuf is only valid before the first operation on the stream, hence straight after fopen.
  return true;
}

void FileByteSource::Close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  winCur_ = winEnd_ = nullptr;
}

bool FileByteSource::FillWindow() {
  if (!file_) return false;
  // got may be short; 0 (end of file or error) leaves an empty window and returns false.
  const size_t got = std::fread(buf_, 1, sizeof buf_, file_);
  winCur_ = buf_;
  winEnd_ = buf_ + got;
  return got > 0;
}

bool FileByteSource::IsSameFile(const std::string& path) const {
  struct stat mine {}, other {};
  // Matching device and inode means another path or hard link to the open file also counts as the
  // same file.
  if (!file_ || fstat(fileno(file_), &mine) != 0 || stat(path.c_str(), &other) != 0) return false;
  return mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

size_t FileByteSource::Read(void* dst, size_t n) {
  if (!file_ || n == 0) return 0;
  uint8_t* d = static_cast<uint8_t*>(dst);
  if (n == 1 && winCur_ < winEnd_) {  // the common single byte of a wrapping source
    *d = *winCur_++;
    return 1;
  }
  const size_t fromWindow = std::min(n, Buffered());
  if (fromWindow) std::memcpy(d, winCur_, fromWindow);
  winCur_ += fromWindow;
  if (fromWindow == n) return n;
  // Small reads go through the window, large ones straight to the caller.
  if (n - fromWindow < sizeof buf_) {
    // A refill that yields nothing leaves a short count, which tells the caller the input has
    // ended.
    if (!FillWindow()) return fromWindow;
    const size_t more = std::min(n - fromWindow, Buffered());
    std::memcpy(d + fromWindow, winCur_, more);
    winCur_ += more;
    return fromWindow + more;
  }
  return fromWindow + std::fread(d + fromWindow, 1, n - fromWindow, file_);
}

bool FileByteSource::Seek(int64_t offset, Origin origin) {
  if (!file_) return false;
  if (origin == Origin::kCurrent) {
    // Relative to the position of the bytes taken, not of the bytes read
    // ahead into the window.
    const int64_t here = Tell();
    // Rejects a sum that would overflow int64_t.
    if (here < 0 || (offset > 0 && here > INT64_MAX - offset)) return false;
    offset += here;
    origin = Origin::kStart;
  }
  const int whence = origin == Origin::kStart ? SEEK_SET : SEEK_END;
  if (fseeko(file_, static_cast<off_t>(offset), whence) != 0) return false;
  // The window is emptied so the next read starts at the new position.
  winCur_ = winEnd_ = nullptr;
  return true;
}

int64_t FileByteSource::Tell() const {
  if (!file_) return -1;
  const int64_t at = static_cast<int64_t>(ftello(file_));
  // If stdio stands at 4096 after filling the window and 10 bytes are taken, 4086 are buffered, so
  // Tell gives 10.
  return at < 0 ? -1 : at - static_cast<int64_t>(Buffered());
}

size_t MemoryByteSource::Read(void* dst, size_t n) {
  const size_t left = static_cast<size_t>(winEnd_ - winCur_);
  const size_t take = n < left ? n : left;
  if (take) std::memcpy(dst, winCur_, take);
  winCur_ += take;
  return take;
}

bool MemoryByteSource::Seek(int64_t offset, Origin origin) {
  const int64_t pos = Tell();
  int64_t base = origin == Origin::kStart ? 0 : origin == Origin::kCurrent ? pos : static_cast<int64_t>(size_);
  if (offset > 0 && base > INT64_MAX - offset) return false;
  const int64_t target = base + offset;
  // The end (target == size_) is allowed; anything before 0 or past the end is rejected.
  if (target < 0 || target > static_cast<int64_t>(size_)) return false;
  SetPos(static_cast<size_t>(target));
  return true;
}

}  // namespace kest
