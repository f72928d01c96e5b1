/*
 * Adapts the upstream IAsyncReader to the decoding library's byte source and publishes a stream's
 * leading ID3v2 tag. StreamSource keeps its own position. Single-byte reads drain a read-ahead
 * window filled by FillWindow, and any other read or seek first drops the window so the position
 * returns to the bytes actually taken. The free functions wrap Read and Seek as 1/0 calls.
 * PublishId3Tag uses them to read the tag from position 0, and it rewinds to 0 before and after.
 */
#include "filter/stream_source.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "decoder/bitstream/container.h"
#include "filter/filter_ids.h"
#include "platform/registry.h"

namespace kestfilter {

size_t StreamSource::Read(void* dst, size_t n) {
  if (n == 0) return 0;
  // Only one-byte reads are served from the window; a larger read, or a single byte with the
  // window empty, goes straight to the reader.
  if (n == 1 && winCur_ < winEnd_) {  // the block coder's bytes, from the window
    *static_cast<uint8_t*>(dst) = *winCur_++;
    return 1;
  }
  // Dropping first makes the SyncRead start at the bytes taken: after a 4096-byte window read at 0
  // with 10 bytes taken, position_ goes back from 4096 to 10.
  DropWindow();
  // SyncRead carries a 32-bit length; positions before the start do not
  // exist.
  if (n > static_cast<size_t>(std::numeric_limits<LONG>::max()) || position_ < 0 || !reader_) return 0;
  if (reader_->SyncRead(position_, static_cast<LONG>(n), static_cast<BYTE*>(dst)) != S_OK) return 0;
  position_ += static_cast<int64_t>(n);
  return n;
}

void StreamSource::DropWindow() {
  position_ -= Buffered();
  winCur_ = winEnd_ = nullptr;
}

bool StreamSource::FillWindow() {
  DropWindow();
  if (!reader_ || position_ < 0 || position_ >= length_) return false;
  // The window stops at the stream's end: with length 10000 and position 8192 it reads 1808 bytes,
  // not 4096; the check above keeps n positive.
  const int64_t n = std::min<int64_t>(static_cast<int64_t>(sizeof buf_), length_ - position_);
  if (reader_->SyncRead(position_, static_cast<LONG>(n), buf_) != S_OK) return false;
  position_ += n;
  winCur_ = buf_;
  winEnd_ = buf_ + n;
  return true;
}

bool StreamSource::Seek(int64_t offset, Origin origin) {
  DropWindow();
  // kEnd counts from the reported length and kCurrent from the taken position left by the drop
  // above.
  int64_t base = 0;
  if (origin == Origin::kCurrent) base = position_;
  if (origin == Origin::kEnd) base = length_;
  int64_t to = 0;
  // A sum beyond the 64-bit range lands on the far end; no read succeeds
  // there either.
  if (__builtin_add_overflow(base, offset, &to))
    to = offset < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  position_ = to;
  return true;
}

std::unique_ptr<StreamSource> CreateStreamSource(IAsyncReader* reader, HRESULT* hr) {
  if (!reader) {
    *hr = E_POINTER;
    return nullptr;
  }
  LONGLONG total = 0, available = 0;
  const HRESULT r = reader->Length(&total, &available);
  // Only the total length is kept; the available count is not used.
  if (FAILED(r) || total < 0) {
    *hr = FAILED(r) ? r : E_FAIL;
    return nullptr;
  }
  std::unique_ptr<StreamSource> s(new (std::nothrow) StreamSource(reader, total));
  *hr = s ? S_OK : E_OUTOFMEMORY;
  return s;
}

int StreamSourceRead(StreamSource& source, void* buffer, size_t n) {
  // A zero-byte request counts as a failure.
  return source.Read(buffer, n) == n && n > 0 ? 1 : 0;
}

int StreamSourceSeek(StreamSource& source, int64_t offset, int origin) {
  // Any origin other than 1, 2 included, seeks from the start.
  source.Seek(offset, origin == 1 ? kest::ByteSource::Origin::kCurrent : kest::ByteSource::Origin::kStart);
  return 1;
}

uint32_t Id3TagSize(const uint8_t first[10]) {
  if (first[0] != 'I' || first[1] != 'D' || first[2] != '3') return 0;
  return kest::Id3TagLength(first);
}

uint32_t PublishId3Tag(StreamSource& source) {
  uint8_t first[10] = {};
  StreamSourceSeek(source, 0, 0);
  // A stream shorter than 10 bytes reads as zeros, which gives a tag size of 0.
  if (!StreamSourceRead(source, first, sizeof first)) std::memset(first, 0, sizeof first);
  const uint32_t tagSize = Id3TagSize(first);
  StreamSourceSeek(source, 0, 0);

  // The tag as far as the stream holds it and the reads deliver it.
  std::vector<uint8_t> tag;
  // The read is capped by the stream's length: a header declaring 150000 bytes in a 100000-byte
  // stream reads 100000 bytes, as chunks of 65536 and 34464.
  const uint64_t wanted = std::min<uint64_t>(tagSize, static_cast<uint64_t>(std::max<int64_t>(source.Length(), 0)));
  constexpr size_t kChunk = 65536;
  while (tag.size() < wanted) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(wanted - tag.size(), kChunk));
    const size_t at = tag.size();
    tag.resize(at + n);
    // A failing chunk is dropped whole, and the tag keeps only the chunks before it.
    if (!StreamSourceRead(source, tag.data() + at, n)) {
      tag.resize(at);
      break;
    }
  }
  StreamSourceSeek(source, 0, 0);

  plat::HKEY key = nullptr;
  if (plat::RegCreateKeyExA(plat::HKEY_LOCAL_MACHINE, kId3KeyPath, 0, "REG_SZ", plat::REG_OPTION_VOLATILE,
                            plat::KEY_ALL_ACCESS, nullptr, &key, nullptr) == plat::ERROR_SUCCESS) {
    // The value is written even when the tag is empty, so it replaces whatever the previously
    // opened stream stored.
    plat::RegSetValueExA(key, kId3ValueName, 0, plat::REG_BINARY, tag.data(), static_cast<uint32_t>(tag.size()));
    plat::RegCloseKey(key);
  }
  // The declared length is returned even when fewer bytes were stored.
  return tagSize;
}

}  // namespace kestfilter
