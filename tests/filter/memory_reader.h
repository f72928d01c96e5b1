// An IAsyncReader over bytes in memory for the filter's unit tests, with
// read failures over chosen byte ranges.
#pragma once

#include <cstring>
#include <vector>

#include "platform/dshow/interfaces.h"

namespace kestfilter::test {

// Serves reads from a byte vector it owns. Each SyncRead call is counted, refused ones included,
// so tests can see how many reads the filter issued. Byte ranges given to FailReads make any read
// that overlaps them fail, and FailLength makes Length fail.
class MemoryReader final : public IAsyncReader {
 public:
  explicit MemoryReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  virtual ~MemoryReader() = default;

  // Reference counts are fixed at 1 and never reach zero, so the test that creates the reader
  // decides its lifetime. QueryInterface refuses every interface.
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }

  HRESULT SyncRead(LONGLONG position, LONG length, BYTE* buffer) override {
    ++reads_;
    if (position < 0 || length < 0) return E_INVALIDARG;
    // Ranges are half-open. A failure at (100, 10) covers bytes 100 to 109: a read at 90 of length
    // 10 ends at 100 and passes, while length 11 overlaps and fails.
    for (const auto& f : failures_)
      if (position < f.first + f.second && position + length > f.first) return E_FAIL;
    const LONGLONG size = static_cast<LONGLONG>(bytes_.size());
    if (position >= size) return S_FALSE;
    // A read running past the end copies only what exists. With 100 bytes, position 90 and length
    // 20 copy 10 bytes and return S_FALSE. A read at or beyond the end copies nothing.
    const LONGLONG n = position + length > size ? size - position : length;
    std::memcpy(buffer, bytes_.data() + position, static_cast<size_t>(n));
    return n == length ? S_OK : S_FALSE;
  }
  HRESULT Length(LONGLONG* total, LONGLONG* available) override {
    if (failLength_) return E_FAIL;
    *total = static_cast<LONGLONG>(bytes_.size());
    *available = *total;
    return S_OK;
  }

  void FailReads(LONGLONG offset, LONGLONG length) { failures_.emplace_back(offset, length); }
  void FailLength() { failLength_ = true; }
  int Reads() const { return reads_; }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<std::pair<LONGLONG, LONGLONG>> failures_;
  bool failLength_ = false;
  int reads_ = 0;
};

}  // namespace kestfilter::test
