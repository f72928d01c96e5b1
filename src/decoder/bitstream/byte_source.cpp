/*
 * Implements the byte sources: the slow path shared by every TakeByte, a file reader that serves
 * bytes through a 4 KB window refilled by positioned reads, and a memory reader whose whole buffer
 * is the window. In the file reader pos_ marks where the window ends, so Tell subtracts the unread
 * window bytes and Seek drops the window. A clone duplicates the descriptor but keeps a position
 * of its own.
 */
#include "decoder/bitstream/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kest {

// Refills the window and takes its first byte; a source with no window falls back to a one-byte
// Read.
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
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  // A pipe fails lseek; such a file is read with plain read and can neither seek nor be cloned.
  seekable_ = lseek(fd_, 0, SEEK_CUR) >= 0;
  pos_ = 0;
  return true;
}

void FileByteSource::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  pos_ = 0;
  winCur_ = winEnd_ = nullptr;
}

std::unique_ptr<ByteSource> FileByteSource::Clone() const {
  if (fd_ < 0 || !seekable_) return nullptr;
  auto c = std::make_unique<FileByteSource>();
  c->fd_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (c->fd_ < 0) return nullptr;
  // The clone keeps pos_ at 0 and an empty window, so it stands at the start of the file.
  c->seekable_ = true;
  return c;
}

size_t FileByteSource::ReadAt(uint8_t* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    // EINTR retries; an error or end of file stops the loop with the bytes read so far, and pos_
    // advances by each chunk.
    const ssize_t r = seekable_ ? pread(fd_, dst + got, n - got, static_cast<off_t>(pos_))
                                : read(fd_, dst + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
    pos_ += r;
  }
  return got;
}

bool FileByteSource::FillWindow() {
  if (fd_ < 0) return false;
  const size_t got = ReadAt(buf_, sizeof buf_);
  winCur_ = buf_;
  winEnd_ = buf_ + got;
  return got > 0;
}

bool FileByteSource::IsSameFile(const std::string& path) const {
  struct stat mine {}, other {};
  if (fd_ < 0 || fstat(fd_, &mine) != 0 || stat(path.c_str(), &other) != 0) return false;
  return mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

bool FileByteSource::IsSameFile(int fd) const {
  struct stat mine {}, other {};
  if (fd_ < 0 || fstat(fd_, &mine) != 0 || fstat(fd, &other) != 0) return false;
  return mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

size_t FileByteSource::Read(void* dst, size_t n) {
  if (fd_ < 0 || n == 0) return 0;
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
    if (!FillWindow()) return fromWindow;
    const size_t more = std::min(n - fromWindow, Buffered());
    std::memcpy(d + fromWindow, winCur_, more);
    winCur_ += more;
    return fromWindow + more;
  }
  return fromWindow + ReadAt(d + fromWindow, n - fromWindow);
}

bool FileByteSource::Seek(int64_t offset, Origin origin) {
  if (fd_ < 0 || !seekable_) return false;
  int64_t base = 0;
  if (origin == Origin::kCurrent) {
    // Relative to the position of the bytes taken, not of the bytes read
    // ahead into the window.
    base = Tell();
  } else if (origin == Origin::kEnd) {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return false;
    base = static_cast<int64_t>(st.st_size);
  }
  // Refuses a negative base, a sum past INT64_MAX and a target before the start; a target past the
  // end is accepted, and reads from it come back short.
  if (base < 0 || (offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return false;
  pos_ = base + offset;
  winCur_ = winEnd_ = nullptr;
  return true;
}

int64_t FileByteSource::Tell() const {
  if (fd_ < 0) return -1;
  // pos_ is the file position after the window, so pos_ 4096 with 96 bytes still unread gives
  // 4000.
  return pos_ - static_cast<int64_t>(Buffered());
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
  // Unlike the file reader, this one also refuses a target past the buffer's end.
  if (offset > 0 && base > INT64_MAX - offset) return false;
  const int64_t target = base + offset;
  if (target < 0 || target > static_cast<int64_t>(size_)) return false;
  SetPos(static_cast<size_t>(target));
  return true;
}

}  // namespace kest
