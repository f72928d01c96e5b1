// The decoding library's input: reads a number of bytes and seeks. A file
// and a memory implementation live here; other front ends bring their own.
// The two here can also make further readers of the same bytes, each with a
// position of its own, so that several threads can read different blocks.
//
// The block coder takes its bytes one at a time through TakeByte. A source
// that holds the bytes at its read position in memory shows them as a
// window, so that taking a byte is a pointer step with no call; the window
// is refilled at most once per 4 KB. A source without a window serves every
// byte through Read. Either way the read position (Tell) counts exactly the
// bytes taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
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
  // Another reader of the same bytes, standing at their start, with its own
  // position (for use on another thread); null when the source cannot make
  // one. The original must outlive it.
  virtual std::unique_ptr<ByteSource> Clone() const { return nullptr; }

  // Takes the byte at the read position into *b; false when there is none.
  bool TakeByte(uint8_t* b) {
    if (winCur_ < winEnd_) {
      *b = *winCur_++;
      return true;
    }
    return TakeByteSlow(b);
  }

  // The bytes at the read position that the source holds in memory. A
  // reader may look at them and take the first n with TakeWindowBytes. The
  // window is empty for a source that keeps none, or when it is used up
  // (TakeByte then fills it again).
  const uint8_t* WindowBegin() const { return winCur_; }
  const uint8_t* WindowEnd() const { return winEnd_; }
  void TakeWindowBytes(size_t n) { winCur_ += n; }

 protected:
  // Makes the window show the bytes at the read position (at least one);
  // false when there are none or the source keeps no window.
  virtual bool FillWindow() { return false; }

  // The bytes at the read position that the source holds in memory; taking
  // one advances the read position.
  const uint8_t* winCur_ = nullptr;
  const uint8_t* winEnd_ = nullptr;

 private:
  bool TakeByteSlow(uint8_t* b);
};

// Reads a file through a 4 KB window, with positioned reads, so that clones
// share the open file without sharing a position.
class FileByteSource final : public ByteSource {
 public:
  FileByteSource() = default;
  ~FileByteSource() override;
  FileByteSource(const FileByteSource&) = delete;
  FileByteSource& operator=(const FileByteSource&) = delete;

  bool Open(const std::string& path);
  void Close();
  bool is_open() const { return fd_ >= 0; }
  // Whether path names the open file itself (same device and inode), also
  // through another name or a link.
  bool IsSameFile(const std::string& path) const;
  // Whether the open descriptor fd (standard output) is the open file itself.
  bool IsSameFile(int fd) const;

  size_t Read(void* dst, size_t n) override;
  bool Seek(int64_t offset, Origin origin) override;
  int64_t Tell() const override;
  std::unique_ptr<ByteSource> Clone() const override;

 private:
  bool FillWindow() override;
  size_t Buffered() const { return static_cast<size_t>(winEnd_ - winCur_); }
  // Reads at pos_ (or, from a file that cannot seek, at its own position).
  size_t ReadAt(uint8_t* dst, size_t n);

  int fd_ = -1;
  bool seekable_ = false;
  int64_t pos_ = 0;  // file position of the window's end
  uint8_t buf_[4096];
};

// Reads from a buffer the caller keeps alive (or from an owned copy); the
// whole buffer is the window.
class MemoryByteSource final : public ByteSource {
 public:
  MemoryByteSource(const uint8_t* data, size_t size) : data_(data), size_(size) { SetPos(0); }
  explicit MemoryByteSource(std::vector<uint8_t> owned)
      : owned_(std::move(owned)), data_(owned_.data()), size_(owned_.size()) {
    SetPos(0);
  }
  MemoryByteSource(const MemoryByteSource&) = delete;
  MemoryByteSource& operator=(const MemoryByteSource&) = delete;

  size_t Read(void* dst, size_t n) override;
  bool Seek(int64_t offset, Origin origin) override;
  int64_t Tell() const override { return static_cast<int64_t>(winCur_ - data_); }
  std::unique_ptr<ByteSource> Clone() const override { return std::make_unique<MemoryByteSource>(data_, size_); }

 private:
  void SetPos(size_t pos) {
    winCur_ = data_ + pos;
    winEnd_ = data_ + size_;
  }

  std::vector<uint8_t> owned_;
  const uint8_t* data_;
  size_t size_;
};

}  // namespace kest
