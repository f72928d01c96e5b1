// Stand-in for the system's asynchronous file source (CLSID_AsyncReader):
// one output pin that offers the loaded media type and answers
// IAsyncReader over a file, with read failures injected over chosen byte
// ranges.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/dshow/filter.h"

namespace graph {

class FileSourceFilter;

class FileSourcePin final : public CBasePin, public IAsyncReader {
 public:
  FileSourcePin(FileSourceFilter* filter, CCritSec* lock);

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;

  // Accepts the loaded type (its major type and subtype) only.
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT BeginFlush() override { return E_UNEXPECTED; }
  HRESULT EndFlush() override { return E_UNEXPECTED; }

  HRESULT SyncRead(LONGLONG position, LONG length, BYTE* buffer) override;
  HRESULT Length(LONGLONG* total, LONGLONG* available) override;

 private:
  FileSourceFilter* source_;
};

class FileSourceFilter final : public CBaseFilter {
 public:
  // A new source holding one reference, or null.
  static FileSourceFilter* Create();
  ~FileSourceFilter() override;

  // Opens `path` and offers `mt` (a stream of unknown subtype when null).
  HRESULT Load(const std::string& path, const AM_MEDIA_TYPE* mt);
  // Every read that touches [offset, offset + length) fails with `hr`.
  void FailReads(LONGLONG offset, LONGLONG length, HRESULT hr = E_FAIL);
  void ClearFailures();
  // Reads served so far (successful or not).
  LONG ReadCount();
  IPin* OutputPin() { return &pin_; }

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }

 private:
  friend class FileSourcePin;
  FileSourceFilter();
  HRESULT Read(LONGLONG position, LONG length, BYTE* buffer);

  struct Failure {
    LONGLONG offset;
    LONGLONG length;
    HRESULT hr;
  };
  CCritSec lock_;
  FileSourcePin pin_;
  CMediaType type_;
  int fd_ = -1;
  LONGLONG size_ = 0;
  std::mutex readLock_;  // failures and counters; reads run on streaming threads
  std::vector<Failure> failures_;
  LONG reads_ = 0;
};

}  // namespace graph
