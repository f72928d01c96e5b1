// A recording renderer: its input pin logs every sample (bytes, times,
// flags), new segment, flush and end of stream in one ordered log. Like a
// renderer it refuses samples and ignores an end of stream while flushing
// or stopped; those are not logged. It can
// hold the last sample while paused (as a paused renderer does), refuse or
// propose media types, and offer an allocator that grants less than asked.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/dshow/filter.h"

namespace graph {

struct SinkEvent {
  enum Kind { Sample, NewSegment, BeginFlush, EndFlush, EndOfStream };
  Kind kind = Sample;
  std::vector<uint8_t> bytes;  // Sample: the actual data
  bool hasTime = false;        // Sample: start (and stop) set
  bool hasStop = false;
  REFERENCE_TIME start = 0;  // Sample: sample times; NewSegment: segment
  REFERENCE_TIME stop = 0;
  double rate = 0;  // NewSegment
  bool sync = false;
  bool preroll = false;
  bool discontinuity = false;

  static SinkEvent Of(Kind k) {
    SinkEvent e;
    e.kind = k;
    return e;
  }
};

class SinkFilter;

class SinkPin final : public CBaseInputPin {
 public:
  SinkPin(SinkFilter* filter, CCritSec* lock);
  ~SinkPin() override;

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT GetAllocator(IMemAllocator** allocator) override;
  HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;

  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  HRESULT Active() override;
  HRESULT Inactive() override;

  void ReleaseHeld();
  bool HoldsSample();

 private:
  friend class SinkFilter;
  void Record(SinkEvent event);

  SinkFilter* sink_;
  std::mutex receiveLock_;  // orders Receive against stop and flush
  IMediaSample* held_ = nullptr;
  bool stopping_ = true;
};

class SinkFilter final : public CBaseFilter {
 public:
  // A new sink holding one reference, or null.
  static SinkFilter* Create();
  ~SinkFilter() override;

  // Configuration, before connecting.
  // Types the pin accepts (partial types match as wildcards); none: any.
  void AcceptTypes(std::vector<CMediaType> types);
  // Types the pin proposes when a connection enumerates them.
  void ProposeTypes(std::vector<CMediaType> types);
  // The pin insists on its own allocator, which grants at most these
  // numbers (0: no limit); other allocators are refused.
  void LimitAllocator(LONG maxBuffers, LONG maxBufferBytes);
  // Keep the last received sample while paused; released at run, flush
  // and stop.
  void HoldWhilePaused(bool hold);

  // Observation.
  std::vector<SinkEvent> Events();
  void ClearEvents();
  size_t Count(SinkEvent::Kind kind);
  // The bytes of all samples in order.
  std::vector<uint8_t> SampleBytes();
  // Waits until `done(events)` holds; false after `timeoutMs`.
  bool WaitFor(const std::function<bool(const std::vector<SinkEvent>&)>& done, int timeoutMs);
  bool WaitForEvent(SinkEvent::Kind kind, size_t count, int timeoutMs);
  bool HoldsSample() { return pin_.HoldsSample(); }
  void ReleaseHeld() { pin_.ReleaseHeld(); }
  IPin* InputPin() { return &pin_; }
  // The media type of the connection (GUID_NULL major when not connected).
  CMediaType ConnectionType();

  HRESULT Run(REFERENCE_TIME start) override;
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &pin_ : nullptr; }

 private:
  friend class SinkPin;
  SinkFilter();

  CCritSec lock_;
  SinkPin pin_;
  std::vector<CMediaType> accepted_;
  std::vector<CMediaType> proposed_;
  LONG maxBuffers_ = 0;
  LONG maxBufferBytes_ = 0;
  bool limitAllocator_ = false;
  std::atomic<bool> hold_{false};

  std::mutex logLock_;
  std::condition_variable logged_;
  std::vector<SinkEvent> events_;
};

}  // namespace graph
