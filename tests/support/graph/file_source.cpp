/*
 * Serves a file's bytes to a DirectShow graph through one output pin that offers IAsyncReader.
 * Load opens the file and records its size and media type, the pin's SyncRead and Length forward
 * to the filter, and Read fills buffers with pread. Tests can register byte ranges whose reads
 * fail with a chosen HRESULT and can count reads; readLock_ guards the failure list and the
 * counter.
 */
#include "support/graph/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace graph {

FileSourcePin::FileSourcePin(FileSourceFilter* filter, CCritSec* lock)
    : CBasePin("file source output", filter, lock, nullptr, u"Output", PINDIR_OUTPUT),
      source_(filter) {}

HRESULT FileSourcePin::NonDelegatingQueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IAsyncReader) return GetInterface(static_cast<IAsyncReader*>(this), object);
  return CBasePin::NonDelegatingQueryInterface(iid, object);
}

HRESULT FileSourcePin::CheckMediaType(const CMediaType* mt) {
  const CMediaType& own = source_->type_;
  if (mt->majortype != own.majortype) return VFW_E_TYPE_NOT_ACCEPTED;
  // A GUID_NULL subtype in the filter's own type accepts any subtype of the major type, as the
  // default Stream type does.
  if (own.subtype != GUID_NULL && mt->subtype != own.subtype) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT FileSourcePin::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  return mt->Set(source_->type_) ? S_OK : E_OUTOFMEMORY;
}

HRESULT FileSourcePin::SyncRead(LONGLONG position, LONG length, BYTE* buffer) {
  return source_->Read(position, length, buffer);
}

HRESULT FileSourcePin::Length(LONGLONG* total, LONGLONG* available) {
  if (!total || !available) return E_POINTER;
  *total = source_->size_;
  *available = source_->size_;
  return S_OK;
}

// Carries the class of the system file source it stands in for.
FileSourceFilter::FileSourceFilter()
    : CBaseFilter("file source", nullptr, &lock_, CLSID_AsyncReader), pin_(this, &lock_) {
  type_.SetType(&MEDIATYPE_Stream);
  type_.SetSubtype(&GUID_NULL);
}

// The filter is returned holding one reference, or null when allocation fails.
FileSourceFilter* FileSourceFilter::Create() {
  auto* f = new (std::nothrow) FileSourceFilter();
  if (f) f->NonDelegatingAddRef();
  return f;
}

FileSourceFilter::~FileSourceFilter() {
  if (fd_ >= 0) ::close(fd_);
}

HRESULT FileSourceFilter::Load(const std::string& path, const AM_MEDIA_TYPE* mt) {
  CAutoLock lock(&lock_);
  // A connected pin keeps its file and type.
  if (pin_.IsConnected()) return VFW_E_ALREADY_CONNECTED;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return E_FAIL;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return E_FAIL;
  }
  // The old descriptor closes only after the new file opened and was sized, so a failed open
  // leaves the earlier file in place.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = st.st_size;
  if (mt) {
    // On this failure the new file is already loaded while the type stays as it was.
    if (!type_.Set(*mt)) return E_OUTOFMEMORY;
  }
  return S_OK;
}

void FileSourceFilter::FailReads(LONGLONG offset, LONGLONG length, HRESULT hr) {
  std::lock_guard<std::mutex> lock(readLock_);
  failures_.push_back({offset, length, hr});
}

void FileSourceFilter::ClearFailures() {
  std::lock_guard<std::mutex> lock(readLock_);
  failures_.clear();
}

LONG FileSourceFilter::ReadCount() {
  std::lock_guard<std::mutex> lock(readLock_);
  return reads_;
}

HRESULT FileSourceFilter::Read(LONGLONG position, LONG length, BYTE* buffer) {
  if (!buffer) return E_POINTER;
  if (position < 0 || length < 0) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> lock(readLock_);
    ++reads_;
    // Half-open overlap: a 50-byte read at 100 hits a failure at offset 140 (100 < 160, 140 < 150)
    // but not one at 150.
    for (const Failure& f : failures_)
      if (position < f.offset + f.length && f.offset < position + length) return f.hr;
  }
  // Every read is counted, even one that fails or finds no file.
  if (fd_ < 0) return E_UNEXPECTED;
  LONG done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, buffer + done, static_cast<size_t>(length - done), position + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return E_FAIL;
    // End of file stops the loop: asking 100 bytes 50 before the end fills 50 and gives S_FALSE.
    if (n == 0) break;
    done += static_cast<LONG>(n);
  }
  return done == length ? S_OK : S_FALSE;
}

}  // namespace graph
