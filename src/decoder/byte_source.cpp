#include "decoder/byte_source.h"

#include <sys/stat.h>

#include <cstring>

namespace kest {

FileByteSource::~FileByteSource() { Close(); }

bool FileByteSource::Open(const std::string& path) {
  Close();
  file_ = std::fopen(path.c_str(), "rb");
  return file_ != nullptr;
}

void FileByteSource::Close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

bool FileByteSource::IsSameFile(const std::string& path) const {
  struct stat mine {}, other {};
  if (!file_ || fstat(fileno(file_), &mine) != 0 || stat(path.c_str(), &other) != 0) return false;
  return mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

size_t FileByteSource::Read(void* dst, size_t n) {
  if (!file_ || n == 0) return 0;
  return std::fread(dst, 1, n, file_);
}

bool FileByteSource::Seek(int64_t offset, Origin origin) {
  if (!file_) return false;
  const int whence = origin == Origin::kStart ? SEEK_SET : origin == Origin::kCurrent ? SEEK_CUR : SEEK_END;
  return fseeko(file_, static_cast<off_t>(offset), whence) == 0;
}

int64_t FileByteSource::Tell() const {
  if (!file_) return -1;
  return static_cast<int64_t>(ftello(file_));
}

size_t MemoryByteSource::Read(void* dst, size_t n) {
  const size_t left = size_ - pos_;
  const size_t take = n < left ? n : left;
  if (take) std::memcpy(dst, data_ + pos_, take);
  pos_ += take;
  return take;
}

bool MemoryByteSource::Seek(int64_t offset, Origin origin) {
  int64_t base = origin == Origin::kStart ? 0 : origin == Origin::kCurrent ? static_cast<int64_t>(pos_)
                                                                             : static_cast<int64_t>(size_);
  if (offset > 0 && base > INT64_MAX - offset) return false;
  const int64_t target = base + offset;
  if (target < 0 || target > static_cast<int64_t>(size_)) return false;
  pos_ = static_cast<size_t>(target);
  return true;
}

}  // namespace kest
