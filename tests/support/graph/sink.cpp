/*
 * Records each sample, end of stream, flush and new segment that reaches its one input pin as an
 * event in a log that logLock_ guards, and wakes waiters through logged_, so tests can block until
 * expected events arrive. The filter's settings steer the pin: the types it accepts and proposes,
 * a capped allocator that upstream must use, and whether a sample stays held while paused.
 * receiveLock_ orders Receive and EndOfStream against Active, Inactive and the release of the held
 * sample.
 */
#include "support/graph/sink.h"

#include <chrono>
#include <new>

namespace graph {

namespace {

// An allocator that grants at most a given number of buffers and bytes.
class LimitedAllocator final : public CMemAllocator {
 public:
  LimitedAllocator(LONG maxBuffers, LONG maxBytes, HRESULT* hr)
      : CMemAllocator("limited allocator", nullptr, hr), maxBuffers_(maxBuffers),
        maxBytes_(maxBytes) {}

 protected:
  // Zero or a negative limit means no cap; with maxBuffers_ 2, a request for 8 buffers becomes 2.
  void AdjustProperties(ALLOCATOR_PROPERTIES* p) override {
    if (maxBuffers_ > 0 && p->cBuffers > maxBuffers_) p->cBuffers = maxBuffers_;
    if (maxBytes_ > 0 && p->cbBuffer > maxBytes_) p->cbBuffer = maxBytes_;
  }

 private:
  LONG maxBuffers_;
  LONG maxBytes_;
};

}  // namespace

SinkPin::SinkPin(SinkFilter* filter, CCritSec* lock)
    : CBaseInputPin("sink input", filter, lock, nullptr, u"In"), sink_(filter) {}

SinkPin::~SinkPin() { ReleaseHeld(); }

HRESULT SinkPin::CheckMediaType(const CMediaType* mt) {
  // An empty accepted list accepts any type; otherwise a partial match with any listed type is
  // enough.
  if (sink_->accepted_.empty()) return S_OK;
  for (const CMediaType& t : sink_->accepted_)
    if (mt->MatchesPartial(&t)) return S_OK;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT SinkPin::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  // Positions past the proposed list end enumeration with VFW_S_NO_MORE_ITEMS.
  if (static_cast<size_t>(position) >= sink_->proposed_.size()) return VFW_S_NO_MORE_ITEMS;
  return mt->Set(sink_->proposed_[static_cast<size_t>(position)]) ? S_OK : E_OUTOFMEMORY;
}

HRESULT SinkPin::GetAllocator(IMemAllocator** allocator) {
  if (!allocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  // The capped allocator is made once, on the first request after LimitAllocator, and the pin's
  // reference sits in m_pAllocator for the base class to hand out.
  if (sink_->limitAllocator_ && !m_pAllocator) {
    HRESULT hr = S_OK;
    auto* a = new (std::nothrow)
        LimitedAllocator(sink_->maxBuffers_, sink_->maxBufferBytes_, &hr);
    if (!a) return E_OUTOFMEMORY;
    a->NonDelegatingAddRef();
    m_pAllocator = a;
  }
  return CBaseInputPin::GetAllocator(allocator);
}

HRESULT SinkPin::NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) {
  CAutoLock lock(m_pLock);
  // While limiting, any allocator but the pin's own is refused, so upstream cannot bypass the
  // caps.
  if (sink_->limitAllocator_ && allocator != m_pAllocator) return E_FAIL;
  return CBaseInputPin::NotifyAllocator(allocator, readOnly);
}

void SinkPin::Record(SinkEvent event) {
  {
    std::lock_guard<std::mutex> lock(sink_->logLock_);
    sink_->events_.push_back(std::move(event));
  }
  sink_->logged_.notify_all();
}

HRESULT SinkPin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  // Held across the whole call so Inactive cannot set stopping_ or drop the held sample
  // mid-receive.
  std::lock_guard<std::mutex> lock(receiveLock_);
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  if (stopping_) return VFW_E_WRONG_STATE;
  SinkEvent e = SinkEvent::Of(SinkEvent::Sample);
  BYTE* data = nullptr;
  LONG n = sample->GetActualDataLength();
  if (SUCCEEDED(sample->GetPointer(&data)) && data && n > 0) e.bytes.assign(data, data + n);
  REFERENCE_TIME start = 0, stop = 0;
  hr = sample->GetTime(&start, &stop);
  if (SUCCEEDED(hr)) {
    e.hasTime = true;
    // Only S_OK carries a stop time; another success code records just the start.
    e.hasStop = hr == S_OK;
    e.start = start;
    e.stop = stop;
  }
  e.sync = sample->IsSyncPoint() == S_OK;
  e.preroll = sample->IsPreroll() == S_OK;
  e.discontinuity = sample->IsDiscontinuity() == S_OK;
  Record(std::move(e));
  // The AddRef keeps the sample out of its allocator until released; a newer sample replaces the
  // held one.
  if (sink_->hold_ && sink_->m_State == State_Paused) {
    sample->AddRef();
    if (held_) held_->Release();
    held_ = sample;
  }
  return S_OK;
}

HRESULT SinkPin::EndOfStream() {
  // As a renderer does, the sink ignores an end of stream that arrives
  // while it flushes or is stopped (it belongs to a stream being dropped).
  std::lock_guard<std::mutex> lock(receiveLock_);
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  if (stopping_) return VFW_E_WRONG_STATE;
  Record(SinkEvent::Of(SinkEvent::EndOfStream));
  return S_OK;
}

// The event is logged before the base flush so a waiter sees the flush begin even if the base call
// blocks.
HRESULT SinkPin::BeginFlush() {
  Record(SinkEvent::Of(SinkEvent::BeginFlush));
  HRESULT hr = CBaseInputPin::BeginFlush();
  ReleaseHeld();
  return hr;
}

HRESULT SinkPin::EndFlush() {
  Record(SinkEvent::Of(SinkEvent::EndFlush));
  return CBaseInputPin::EndFlush();
}

HRESULT SinkPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  SinkEvent e = SinkEvent::Of(SinkEvent::NewSegment);
  e.start = start;
  e.stop = stop;
  e.rate = rate;
  Record(std::move(e));
  return CBasePin::NewSegment(start, stop, rate);
}

HRESULT SinkPin::Active() {
  std::lock_guard<std::mutex> lock(receiveLock_);
  stopping_ = false;
  return S_OK;
}

HRESULT SinkPin::Inactive() {
  {
    std::lock_guard<std::mutex> lock(receiveLock_);
    // Set before the held sample goes, so a Receive racing with the stop is refused instead of
    // holding a new sample.
    stopping_ = true;
  }
  ReleaseHeld();
  // Connected to a pull-mode pin the sink has no allocator to decommit.
  HRESULT hr = CBaseInputPin::Inactive();
  return hr == VFW_E_NO_ALLOCATOR ? S_OK : hr;
}

// The pointer is taken under the lock but released after it, so the sample's Release never runs
// while receiveLock_ is held.
void SinkPin::ReleaseHeld() {
  IMediaSample* s = nullptr;
  {
    std::lock_guard<std::mutex> lock(receiveLock_);
    s = held_;
    held_ = nullptr;
  }
  if (s) s->Release();
}

bool SinkPin::HoldsSample() {
  std::lock_guard<std::mutex> lock(receiveLock_);
  return held_ != nullptr;
}

// ---- SinkFilter -------------------------------------------------------------

// A renderer has no class of its own here.
SinkFilter::SinkFilter() : CBaseFilter("sink", nullptr, &lock_, GUID_NULL), pin_(this, &lock_) {}

// Returns the filter with one reference, or null when allocation fails.
SinkFilter* SinkFilter::Create() {
  auto* f = new (std::nothrow) SinkFilter();
  if (f) f->NonDelegatingAddRef();
  return f;
}

SinkFilter::~SinkFilter() = default;

void SinkFilter::AcceptTypes(std::vector<CMediaType> types) {
  CAutoLock lock(&lock_);
  accepted_ = std::move(types);
}

void SinkFilter::ProposeTypes(std::vector<CMediaType> types) {
  CAutoLock lock(&lock_);
  proposed_ = std::move(types);
}

void SinkFilter::LimitAllocator(LONG maxBuffers, LONG maxBufferBytes) {
  CAutoLock lock(&lock_);
  limitAllocator_ = true;
  maxBuffers_ = maxBuffers;
  maxBufferBytes_ = maxBufferBytes;
}

// Turning holding off drops any sample already held.
void SinkFilter::HoldWhilePaused(bool hold) {
  hold_ = hold;
  if (!hold) pin_.ReleaseHeld();
}

HRESULT SinkFilter::Run(REFERENCE_TIME start) {
  HRESULT hr = CBaseFilter::Run(start);
  pin_.ReleaseHeld();  // a running renderer lets its paused sample go
  return hr;
}

std::vector<SinkEvent> SinkFilter::Events() {
  std::lock_guard<std::mutex> lock(logLock_);
  return events_;
}

void SinkFilter::ClearEvents() {
  std::lock_guard<std::mutex> lock(logLock_);
  events_.clear();
}

size_t SinkFilter::Count(SinkEvent::Kind kind) {
  std::lock_guard<std::mutex> lock(logLock_);
  size_t n = 0;
  for (const SinkEvent& e : events_) n += e.kind == kind;
  return n;
}

std::vector<uint8_t> SinkFilter::SampleBytes() {
  std::lock_guard<std::mutex> lock(logLock_);
  std::vector<uint8_t> out;
  for (const SinkEvent& e : events_)
    if (e.kind == SinkEvent::Sample) out.insert(out.end(), e.bytes.begin(), e.bytes.end());
  return out;
}

// done is evaluated under logLock_ at once and after each Record; false means it still failed when
// the timeout passed.
bool SinkFilter::WaitFor(const std::function<bool(const std::vector<SinkEvent>&)>& done,
                         int timeoutMs) {
  std::unique_lock<std::mutex> lock(logLock_);
  return logged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return done(events_); });
}

// E.g. count 2 waits until the log holds at least two events of that kind, including any recorded
// before the call.
bool SinkFilter::WaitForEvent(SinkEvent::Kind kind, size_t count, int timeoutMs) {
  return WaitFor(
      [&](const std::vector<SinkEvent>& events) {
        size_t n = 0;
        for (const SinkEvent& e : events) n += e.kind == kind;
        return n >= count;
      },
      timeoutMs);
}

CMediaType SinkFilter::ConnectionType() {
  CAutoLock lock(&lock_);
  // An unconnected pin gives an empty media type.
  return pin_.IsConnected() ? pin_.CurrentMediaType() : CMediaType();
}

}  // namespace graph
