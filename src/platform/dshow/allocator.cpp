/*
 * Implements pooled media samples and the allocator that owns them. Commit allocates a fixed pool
 * of aligned blocks, each wrapped in a CMediaSample. GetBuffer hands a sample out with one
 * reference and takes a reference on the allocator. The sample's last Release clears its per-use
 * properties and returns it through ReleaseBuffer, which drops that allocator reference. all_
 * lists every sample and free_ those not handed out, both guarded by lock_, and freed_ wakes
 * waiting callers; the pool is freed only once the allocator is decommitted and every sample is
 * back.
 */
#include "platform/dshow/allocator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/dshow/mediatype.h"

// ---- CMediaSample ---------------------------------------------------------

CMediaSample::CMediaSample(CMemAllocator* allocator, BYTE* block, BYTE* buffer, LONG size)
    : allocator_(allocator), block_(block), buffer_(buffer), size_(size), actual_(size) {}

// Samples are deleted by the allocator once all are back; block_ came from posix_memalign, so free
// releases it.
CMediaSample::~CMediaSample() {
  // A media type left from SetMediaType is owned by the sample.
  if (mediaType_) DeleteMediaType(mediaType_);
  std::free(block_);
}

// Samples are not aggregated, so they answer only for themselves.
HRESULT CMediaSample::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IMediaSample || iid == IID_IUnknown) {
    *object = static_cast<IMediaSample*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// fetch_add returns the old count, so one is added to report the new count.
ULONG CMediaSample::AddRef() { return static_cast<ULONG>(ref_.fetch_add(1) + 1); }

ULONG CMediaSample::Release() {
  // A count that reaches exactly zero means the last holder has let go.
  LONG left = ref_.fetch_sub(1) - 1;
  if (left > 0) return static_cast<ULONG>(left);
  if (left < 0) {  // released once too often: keep the count sane
    ref_.store(0);
    return 0;
  }
  // Flags, times and the media type are cleared so the next holder starts blank; the data length
  // and the count are reset by GetBuffer.
  ResetProperties();
  // May free this sample (a decommitted allocator whose last sample came
  // back); nothing of it is touched afterwards.
  allocator_->ReleaseBuffer(this);
  return 0;
}

void CMediaSample::ResetProperties() {
  flags_ = 0;
  if (mediaType_) DeleteMediaType(mediaType_);
  mediaType_ = nullptr;
}

HRESULT CMediaSample::GetPointer(BYTE** buffer) {
  if (!buffer) return E_POINTER;
  *buffer = buffer_;
  return S_OK;
}

LONG CMediaSample::GetSize() { return size_; }

HRESULT CMediaSample::GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) {
  if (!start || !end) return E_POINTER;
  // Without a start time, neither time is reported.
  if (!(flags_ & kTimeValid)) return VFW_E_SAMPLE_TIME_NOT_SET;
  *start = start_;
  if (flags_ & kStopValid) {
    *end = end_;
    return S_OK;
  }
  *end = start_ + 1;
  return VFW_S_NO_STOP_TIME;
}

HRESULT CMediaSample::SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) {
  // Both validity bits are cleared first, so a start given without an end drops an earlier end.
  flags_ &= ~(kTimeValid | kStopValid);
  if (!start) return S_OK;  // no start time: the sample carries no times
  start_ = *start;
  flags_ |= kTimeValid;
  if (end) {
    end_ = *end;
    flags_ |= kStopValid;
  }
  return S_OK;
}

HRESULT CMediaSample::IsSyncPoint() { return (flags_ & kSyncPoint) ? S_OK : S_FALSE; }

HRESULT CMediaSample::SetSyncPoint(BOOL sync) {
  // Sets or clears one bit and leaves the other flags as they were.
  flags_ = sync ? (flags_ | kSyncPoint) : (flags_ & ~kSyncPoint);
  return S_OK;
}

HRESULT CMediaSample::IsPreroll() { return (flags_ & kPreroll) ? S_OK : S_FALSE; }

HRESULT CMediaSample::SetPreroll(BOOL preroll) {
  flags_ = preroll ? (flags_ | kPreroll) : (flags_ & ~kPreroll);
  return S_OK;
}

LONG CMediaSample::GetActualDataLength() { return actual_; }

HRESULT CMediaSample::SetActualDataLength(LONG length) {
  // The length must fit the data area: for size 4096, 0..4096 is accepted and 4097 is refused.
  if (length < 0 || length > size_) return VFW_E_BUFFER_OVERFLOW;
  actual_ = length;
  return S_OK;
}

HRESULT CMediaSample::GetMediaType(AM_MEDIA_TYPE** mt) {
  if (!mt) return E_POINTER;
  *mt = nullptr;
  // Only a type set since the sample was handed out is reported, and the caller gets its own copy
  // to delete.
  if (!(flags_ & kTypeChanged) || !mediaType_) return S_FALSE;
  *mt = CreateMediaType(mediaType_);
  return *mt ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMediaSample::SetMediaType(AM_MEDIA_TYPE* mt) {
  // Any earlier type is dropped first, so a null argument clears the change.
  if (mediaType_) DeleteMediaType(mediaType_);
  mediaType_ = nullptr;
  flags_ &= ~kTypeChanged;
  if (!mt) return S_OK;
  mediaType_ = CreateMediaType(mt);
  // When the copy fails, the sample is left with no type and the change flag clear.
  if (!mediaType_) return E_OUTOFMEMORY;
  flags_ |= kTypeChanged;
  return S_OK;
}

HRESULT CMediaSample::IsDiscontinuity() { return (flags_ & kDiscontinuity) ? S_OK : S_FALSE; }

HRESULT CMediaSample::SetDiscontinuity(BOOL discontinuity) {
  flags_ = discontinuity ? (flags_ | kDiscontinuity) : (flags_ & ~kDiscontinuity);
  return S_OK;
}

HRESULT CMediaSample::GetMediaTime(LONGLONG* start, LONGLONG* end) {
  if (!start || !end) return E_POINTER;
  if (!(flags_ & kMediaTimeValid)) return VFW_E_MEDIA_TIME_NOT_SET;
  *start = mediaStart_;
  *end = mediaEnd_;
  return S_OK;
}

HRESULT CMediaSample::SetMediaTime(LONGLONG* start, LONGLONG* end) {
  // Either pointer being null clears the media times.
  if (!start || !end) {
    flags_ &= ~kMediaTimeValid;
    return S_OK;
  }
  mediaStart_ = *start;
  mediaEnd_ = *end;
  flags_ |= kMediaTimeValid;
  return S_OK;
}

// ---- CMemAllocator --------------------------------------------------------

CMemAllocator::CMemAllocator(const char* name, IUnknown* outer, HRESULT* hr)
    : CUnknown(name, outer) {
  // Nothing here can fail.
  if (hr) *hr = S_OK;
}

CMemAllocator::~CMemAllocator() {
  // Every outstanding sample holds a reference, so all are back here.
  for (CMediaSample* s : all_) delete s;
}

HRESULT CMemAllocator::NonDelegatingQueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  // Other interfaces, IUnknown included, get the base class's answer.
  if (iid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator*>(this), object);
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

HRESULT CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (!request || !actual) return E_POINTER;
  std::lock_guard<std::mutex> lock(lock_);
  if (committed_) return VFW_E_ALREADY_COMMITTED;
  // Every sample must be back, because the old buffers are freed below.
  if (free_.size() != all_.size()) return VFW_E_BUFFERS_OUTSTANDING;
  // The alignment must be a positive power of two: x & (x - 1) clears the lowest set bit, so 16 &
  // 15 is 0 while 24 & 23 is 16.
  if (request->cbAlign <= 0 || (request->cbAlign & (request->cbAlign - 1)) != 0)
    return VFW_E_BADALIGN;
  if (request->cBuffers < 0 || request->cbBuffer < 0 || request->cbPrefix < 0)
    return E_INVALIDARG;
  ALLOCATOR_PROPERTIES props = *request;
  // A subclass may narrow the request; the caller learns the result through actual.
  AdjustProperties(&props);
  // Buffers of the old properties (decommitted, all back) are not reused.
  FreeBuffersLocked();
  props_ = props;
  propsSet_ = true;
  *actual = props_;
  return S_OK;
}

HRESULT CMemAllocator::GetProperties(ALLOCATOR_PROPERTIES* props) {
  if (!props) return E_POINTER;
  std::lock_guard<std::mutex> lock(lock_);
  *props = props_;
  return S_OK;
}

HRESULT CMemAllocator::Commit() {
  std::lock_guard<std::mutex> lock(lock_);
  // Without a buffer GetBuffer could never return.
  if (!propsSet_ || props_.cBuffers <= 0 || props_.cbBuffer <= 0) return VFW_E_SIZENOTSET;
  // A second Commit changes nothing.
  if (committed_) return S_OK;
  // Buffers can remain from an earlier commit whose samples had not all come back at Decommit;
  // those are reused.
  if (all_.empty()) {
    size_t align = static_cast<size_t>(props_.cbAlign);
    // posix_memalign needs a power of two that is a multiple of the pointer size, so smaller
    // alignments are raised to it.
    if (align < sizeof(void*)) align = sizeof(void*);
    size_t bytes = static_cast<size_t>(props_.cbPrefix) + static_cast<size_t>(props_.cbBuffer);
    // Rounds prefix plus buffer up to the alignment: prefix 0, buffer 100 and alignment 16 give
    // 112.
    bytes = (bytes + align - 1) / align * align;
    if (bytes == 0) bytes = align;
    all_.reserve(static_cast<size_t>(props_.cBuffers));
    free_.reserve(static_cast<size_t>(props_.cBuffers));
    for (LONG i = 0; i < props_.cBuffers; ++i) {
      void* block = nullptr;
      // The data area (after the prefix) is what must be aligned.
      size_t shift = static_cast<size_t>(props_.cbPrefix) % align;
      // pad moves the data area to the next aligned address after the prefix: prefix 4 and
      // alignment 16 give shift 4 and pad 12, so the data starts at offset 16.
      size_t pad = shift ? align - shift : 0;
      // The extra alignment bytes cover the pad, which is always smaller than the alignment.
      if (posix_memalign(&block, align, bytes + align) != 0) block = nullptr;
      auto* s = block ? new (std::nothrow) CMediaSample(
                            this, static_cast<BYTE*>(block),
                            static_cast<BYTE*>(block) + pad + props_.cbPrefix, props_.cbBuffer)
                      : nullptr;
      // On failure, the samples built so far are all still free, so they are deleted and nothing
      // stays committed.
      if (!s) {
        std::free(block);
        FreeBuffersLocked();
        return E_OUTOFMEMORY;
      }
      all_.push_back(s);
      free_.push_back(s);
    }
  }
  committed_ = true;
  return S_OK;
}

HRESULT CMemAllocator::Decommit() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!committed_) return S_OK;
    committed_ = false;
    // When samples are still out, the last ReleaseBuffer frees the buffers instead.
    if (free_.size() == all_.size()) FreeBuffersLocked();
  }
  // Notified after the lock is dropped; woken GetBuffer callers take the lock and see committed_
  // false.
  freed_.notify_all();
  return S_OK;
}

void CMemAllocator::FreeBuffersLocked() {
  // Samples still held elsewhere must not be deleted, so nothing is freed until every sample is
  // back.
  if (free_.size() != all_.size()) return;
  for (CMediaSample* s : all_) delete s;
  all_.clear();
  free_.clear();
}

HRESULT CMemAllocator::GetBuffer(IMediaSample** sample, REFERENCE_TIME*, REFERENCE_TIME*,
                                 DWORD flags) {
  if (!sample) return E_POINTER;
  *sample = nullptr;
  CMediaSample* s = nullptr;
  {
    std::unique_lock<std::mutex> lock(lock_);
    // The loop rechecks after every wake, whether the wake came from Decommit, a returned sample
    // or a spurious wake-up.
    for (;;) {
      if (!committed_) return VFW_E_NOT_COMMITTED;
      if (!free_.empty()) break;
      if (flags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
      // waiting_ counts sleepers for WaitingForBuffers.
      ++waiting_;
      freed_.wait(lock);
      --waiting_;
    }
    s = free_.back();
    free_.pop_back();
    // A reused sample starts with its full size as the data length and one reference for the
    // caller.
    s->actual_ = s->size_;
    s->ref_.store(1);
  }
  // An outstanding sample keeps its allocator alive.
  AddRef();
  *sample = s;
  return S_OK;
}

HRESULT CMemAllocator::ReleaseBuffer(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The sample must belong to this allocator and must not already be free, so a second return is
    // refused.
    auto it = std::find(all_.begin(), all_.end(), sample);
    if (it == all_.end() || std::find(free_.begin(), free_.end(), sample) != free_.end())
      return E_INVALIDARG;
    free_.push_back(*it);
    // After Decommit, the last sample to come back frees the pool.
    if (!committed_) FreeBuffersLocked();
  }
  freed_.notify_all();
  Release();  // the reference the sample held; may delete the allocator
  return S_OK;
}

LONG CMemAllocator::OutstandingSamples() {
  std::lock_guard<std::mutex> lock(lock_);
  // all_ never has fewer entries than free_, so the difference is never negative.
  return static_cast<LONG>(all_.size() - free_.size());
}

LONG CMemAllocator::WaitingForBuffers() {
  std::lock_guard<std::mutex> lock(lock_);
  return waiting_;
}
