// The decoding library's byte source over the upstream pin's IAsyncReader,
// and the publication of a stream's leading ID3v2 tag in the registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "decoder/bitstream/byte_source.h"
#include "platform/dshow/interfaces.h"

namespace kestfilter {

// Reads at a byte position of its own through IAsyncReader::SyncRead. Only a
// read that delivers every byte asked for (S_OK) succeeds and advances the
// position; anything else, a read running into the end included, fails and
// leaves the position where it was.
//
// The block coder's single bytes come from a window of up to 4 KB read ahead
// in one SyncRead (never past the stream's length). A window that cannot be
// read whole is not kept: the bytes are then asked for one at a time, as
// without a window, so every byte arrives or fails exactly as a read of its
// own would.
class StreamSource final : public kest::ByteSource {
 public:
  // The reader stays referenced by its owner (the input pin); the source
  // adds no reference.
  StreamSource(IAsyncReader* reader, int64_t length) : reader_(reader), length_(length) {}
  StreamSource(const StreamSource&) = delete;
  StreamSource& operator=(const StreamSource&) = delete;

  // n on success, 0 on failure.
  size_t Read(void* dst, size_t n) override;
  // From the start, from the current position or from the end; always
  // succeeds (a position outside the stream makes the next read fail).
  bool Seek(int64_t offset, Origin origin) override;
  // The position of the bytes taken, not of the bytes read ahead.
  int64_t Tell() const override { return position_ - Buffered(); }

  int64_t Length() const { return length_; }

 private:
  bool FillWindow() override;
  int64_t Buffered() const { return winEnd_ - winCur_; }
  // Drops the window, moving the position back to the bytes taken.
  void DropWindow();

  IAsyncReader* reader_;
  int64_t position_ = 0;  // of the next byte to read from the reader
  int64_t length_;
  uint8_t buf_[4096];
};

// A source over `reader` at position 0 with the total length the reader
// reports; null when the length cannot be had or is negative (the
// connection then fails; *hr says why).
std::unique_ptr<StreamSource> CreateStreamSource(IAsyncReader* reader, HRESULT* hr);

// Reads n bytes (1) or fails (0) without moving; the stream reading calls
// of the filter.
int StreamSourceRead(StreamSource& source, void* buffer, size_t n);
// origin 0: from the start, 1: from the current position. Returns 1.
int StreamSourceSeek(StreamSource& source, int64_t offset, int origin);

// Length in the stream of a leading ID3v2 tag from its first 10 bytes (any
// version), 0 when they do not start with "ID3".
uint32_t Id3TagSize(const uint8_t first[10]);

// Looks for a leading ID3v2 tag, writes it whole as the binary registry
// value "ID3v2" under HKEY_LOCAL_MACHINE "Software\Brannok\BK_codec" (a
// volatile key; zero bytes when there is no tag) and returns its length.
// The value holds only bytes actually read, never more than the stream
// holds. Registry failures are ignored. Leaves the source at position 0.
uint32_t PublishId3Tag(StreamSource& source);

}  // namespace kestfilter
