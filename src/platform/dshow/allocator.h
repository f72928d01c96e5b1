// Media samples and the memory allocator that hands them out. A caller of
// GetBuffer waits until a sample is free or the allocator is decommitted;
// a sample goes back to its allocator when its last reference is released.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/dshow/interfaces.h"
#include "platform/dshow/unknown.h"

class CMemAllocator;

class CMediaSample final : public IMediaSample {
 public:
  CMediaSample(CMemAllocator* allocator, BYTE* block, BYTE* buffer, LONG size);
  ~CMediaSample();
  CMediaSample(const CMediaSample&) = delete;
  CMediaSample& operator=(const CMediaSample&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;  // the last release returns the sample to its allocator

  HRESULT GetPointer(BYTE** buffer) override;
  LONG GetSize() override;
  HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override;
  HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override;
  HRESULT IsSyncPoint() override;
  HRESULT SetSyncPoint(BOOL sync) override;
  HRESULT IsPreroll() override;
  HRESULT SetPreroll(BOOL preroll) override;
  LONG GetActualDataLength() override;
  HRESULT SetActualDataLength(LONG length) override;
  HRESULT GetMediaType(AM_MEDIA_TYPE** mt) override;
  HRESULT SetMediaType(AM_MEDIA_TYPE* mt) override;
  HRESULT IsDiscontinuity() override;
  HRESULT SetDiscontinuity(BOOL discontinuity) override;
  HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end) override;
  HRESULT SetMediaTime(LONGLONG* start, LONGLONG* end) override;

 private:
  friend class CMemAllocator;
  enum : DWORD {
    kSyncPoint = 1,
    kPreroll = 2,
    kDiscontinuity = 4,
    kTypeChanged = 8,
    kTimeValid = 16,
    kStopValid = 32,
    kMediaTimeValid = 64,
  };
  void ResetProperties();

  CMemAllocator* allocator_;
  BYTE* block_;   // the allocation (prefix included)
  BYTE* buffer_;  // the data area after the prefix
  LONG size_;
  LONG actual_;
  DWORD flags_ = 0;
  REFERENCE_TIME start_ = 0;
  REFERENCE_TIME end_ = 0;
  LONGLONG mediaStart_ = 0;
  LONGLONG mediaEnd_ = 0;
  AM_MEDIA_TYPE* mediaType_ = nullptr;
  std::atomic<LONG> ref_{0};
};

class CMemAllocator : public CUnknown, public IMemAllocator {
 public:
  CMemAllocator(const char* name, IUnknown* outer, HRESULT* hr);
  ~CMemAllocator() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;

  // Fixes the number, size, alignment and prefix of the buffers; refused
  // while committed or while samples are out.
  HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
  HRESULT GetProperties(ALLOCATOR_PROPERTIES* props) override;
  // Allocates the buffers (if not yet there) and lets GetBuffer hand them
  // out; VFW_E_SIZENOTSET until at least one buffer of at least one byte is
  // set.
  HRESULT Commit() override;
  // Wakes every waiting GetBuffer (they fail with VFW_E_NOT_COMMITTED); the
  // buffers are freed once every sample has come back.
  HRESULT Decommit() override;
  // Waits for a free sample unless AM_GBF_NOWAIT is given (VFW_E_TIMEOUT).
  HRESULT GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end,
                    DWORD flags) override;
  HRESULT ReleaseBuffer(IMediaSample* sample) override;

  // Samples that are handed out and not yet back (for tests).
  LONG OutstandingSamples();
  // Calls of GetBuffer asleep for a free sample (for tests).
  LONG WaitingForBuffers();

 protected:
  // May narrow a request (a subclass that grants less than asked); called
  // under the allocator's lock.
  virtual void AdjustProperties(ALLOCATOR_PROPERTIES* props) { (void)props; }

 private:
  void FreeBuffersLocked();

  std::mutex lock_;
  std::condition_variable freed_;
  ALLOCATOR_PROPERTIES props_{0, 0, 1, 0};
  bool propsSet_ = false;
  bool committed_ = false;
  LONG waiting_ = 0;
  std::vector<CMediaSample*> all_;
  std::vector<CMediaSample*> free_;
};
