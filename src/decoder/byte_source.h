// The decoding library's input: reads a number of bytes and seeks. A file
// and a memory implementation live here; other front ends bring their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kest {

class ByteSource {
 public:
  enum class Origin { kStart, kCurrent, kEnd };
  virtual ~ByteSource() = default;
  // Reads up to n bytes into dst; returns the number read (short at the end
  // of the data or on an error).
  virtual size_t Read(void* dst, size_t n) = 0;
  // Moves the read position; false when the position is invalid or the
  // source cannot seek (the position is then unchanged).
  virtual bool Seek(int64_t offset, Origin origin) = 0;
  // Current read position from the start, or -1 when unknown.
  virtual int64_t Tell() const = 0;
};

// Reads a file opened in binary mode.
class FileByteSource final : public ByteSource {
 public:
  FileByteSource() = default;
  ~FileByteSource() override;
  FileByteSource(const FileByteSource&) = delete;
  FileByteSource& operator=(const FileByteSource&) = delete;

  bool Open(const std::string& path);
  void Close();
  bool is_open() const { return file_ != nullptr; }
  // Whether path names the open file itself (same device and inode), also
  // through another name or a link.
  bool IsSameFile(const std::string& path) const;

  size_t Read(void* dst, size_t n) override;
  bool Seek(int64_t offset, Origin origin) override;
  int64_t Tell() const override;

 private:
  std::FILE* file_ = nullptr;
};

// Reads from a buffer the caller keeps alive (or from an owned copy).
class MemoryByteSource final : public ByteSource {
 public:
  MemoryByteSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit MemoryByteSource(std::vector<uint8_t> owned)
      : owned_(std::move(owned)), data_(owned_.data()), size_(owned_.size()) {}
  MemoryByteSource(const MemoryByteSource&) = delete;
  MemoryByteSource& operator=(const MemoryByteSource&) = delete;

  size_t Read(void* dst, size_t n) override;
  bool Seek(int64_t offset, Origin origin) override;
  int64_t Tell() const override { return static_cast<int64_t>(pos_); }

 private:
  std::vector<uint8_t> owned_;
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace kest
