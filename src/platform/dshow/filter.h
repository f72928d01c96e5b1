// The base classes of filters and pins: a filter with a lock, state changes
// and pin enumeration; pins that connect by trying media types; a push-mode
// input pin; an output pin that negotiates an allocator and delivers
// samples, end of stream, flushes and new segments downstream.
#pragma once

#include <atomic>
#include <string>

#include "platform/dshow/allocator.h"
#include "platform/dshow/interfaces.h"
#include "platform/dshow/mediatype.h"
#include "platform/dshow/unknown.h"

class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter {
 public:
  // `lock` is the filter lock (owned by the derived filter); pins usually
  // share it.
  CBaseFilter(const char* objectName, IUnknown* outer, CCritSec* lock, REFCLSID clsid,
              HRESULT* hr = nullptr);
  ~CBaseFilter() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;

  // IPersist
  HRESULT GetClassID(CLSID* clsid) override;
  // IMediaFilter. Stop makes every connected pin inactive; Pause from
  // stopped makes every connected pin active (the first failure is returned
  // and the filter stays stopped); Run from stopped pauses first.
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME start) override;
  HRESULT GetState(DWORD milliseconds, FILTER_STATE* state) override;
  HRESULT SetSyncSource(IReferenceClock* clock) override;
  HRESULT GetSyncSource(IReferenceClock** clock) override;
  // IBaseFilter
  HRESULT EnumPins(IEnumPins** pins) override;
  HRESULT FindPin(LPCWSTR id, IPin** pin) override;
  HRESULT QueryFilterInfo(FILTER_INFO* info) override;
  HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
  HRESULT QueryVendorInfo(LPWSTR* vendorInfo) override;

  // The pins, by index; GetPin gives null outside 0 .. GetPinCount()-1.
  // The filter keeps the pins; no reference is added.
  virtual int GetPinCount() = 0;
  virtual CBasePin* GetPin(int n) = 0;

  bool IsStopped() const { return m_State == State_Stopped; }
  bool IsActive() const { return m_State != State_Stopped; }
  CCritSec* pStateLock() const { return m_pLock; }

 protected:
  // Written under the filter lock; read also by streaming threads.
  std::atomic<FILTER_STATE> m_State{State_Stopped};
  CCritSec* m_pLock;
  CLSID m_clsid;
  REFERENCE_TIME m_tStart = 0;
  IReferenceClock* m_pClock = nullptr;  // referenced
  IFilterGraph* m_pGraph = nullptr;     // not referenced: the graph owns the filter
  std::u16string m_pName;
};

class CBasePin : public CUnknown, public IPin, public IQualityControl {
 public:
  CBasePin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* hr,
           LPCWSTR name, PIN_DIRECTION dir);
  ~CBasePin() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;
  // A pin lives as long as its filter: its references are the filter's.
  ULONG NonDelegatingAddRef() override;
  ULONG NonDelegatingRelease() override;

  // IPin. Connect and Disconnect need the filter stopped. Connect with a
  // complete media type tries only that type; otherwise it tries the
  // receiving pin's types, then its own, each matching the partial type.
  HRESULT Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) override;
  HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  HRESULT Disconnect() override;
  HRESULT ConnectedTo(IPin** pin) override;
  HRESULT ConnectionMediaType(AM_MEDIA_TYPE* mt) override;
  HRESULT QueryPinInfo(PIN_INFO* info) override;
  HRESULT QueryDirection(PIN_DIRECTION* dir) override;
  HRESULT QueryId(LPWSTR* id) override;
  HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) override;
  HRESULT EnumMediaTypes(IEnumMediaTypes** types) override;
  HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
  HRESULT EndOfStream() override;
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  // BeginFlush and EndFlush stay for the derived pin.

  // IQualityControl: the pins pass no quality messages.
  HRESULT Notify(IBaseFilter* self, Quality q) override;
  HRESULT SetSink(IQualityControl* sink) override;

  // Connection steps for derived pins.
  virtual HRESULT CheckMediaType(const CMediaType* mt) = 0;
  virtual HRESULT SetMediaType(const CMediaType* mt);
  // Checks the peer before a connection (the base refuses a peer of the
  // same direction with VFW_E_INVALID_DIRECTION).
  virtual HRESULT CheckConnect(IPin* peer);
  // Undoes CheckConnect; called on every failed attempt and on disconnection.
  virtual HRESULT BreakConnect();
  virtual HRESULT CompleteConnect(IPin* peer);
  // The pin's own media types by position (S_OK, or VFW_S_NO_MORE_ITEMS
  // past the last); the base offers none (E_UNEXPECTED).
  virtual HRESULT GetMediaType(int position, CMediaType* mt);
  // State changes of the filter, for connected pins.
  virtual HRESULT Active();
  virtual HRESULT Inactive();
  virtual HRESULT Run(REFERENCE_TIME start);

  bool IsConnected() const { return m_Connected != nullptr; }
  IPin* GetConnected() const { return m_Connected; }
  bool IsStopped() const { return m_pFilter->IsStopped(); }
  const CMediaType& CurrentMediaType() const { return m_mt; }
  LPCWSTR Name() const { return m_pName.c_str(); }
  REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
  REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
  double CurrentRate() const { return m_dRate; }

 protected:
  HRESULT AgreeMediaType(IPin* receivePin, const CMediaType* partial);
  HRESULT TryMediaTypes(IPin* receivePin, const CMediaType* partial, IEnumMediaTypes* types);
  HRESULT AttemptConnection(IPin* receivePin, const CMediaType* mt);
  HRESULT DisconnectInternal();

  std::u16string m_pName;
  // Referenced while connected; atomic because a streaming thread checks it
  // while a graph thread may disconnect.
  std::atomic<IPin*> m_Connected{nullptr};
  PIN_DIRECTION m_dir;
  CCritSec* m_pLock;
  CBaseFilter* m_pFilter;
  IQualityControl* m_pQSink = nullptr;
  CMediaType m_mt;
  REFERENCE_TIME m_tStart = 0;
  REFERENCE_TIME m_tStop = 0x7FFFFFFFFFFFFFFFLL;
  double m_dRate = 1.0;
};

class CBaseInputPin : public CBasePin, public IMemInputPin {
 public:
  CBaseInputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* hr,
                LPCWSTR name);
  ~CBaseInputPin() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;

  // IMemInputPin. GetAllocator makes a memory allocator when the pin has
  // none; NotifyAllocator keeps the one the upstream pin chose.
  HRESULT GetAllocator(IMemAllocator** allocator) override;
  HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;
  // The base checks only that the pin may stream now (CheckStreaming).
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) override;
  HRESULT ReceiveCanBlock() override;

  // Sets or clears the flushing flag (EndFlush also clears the run-time
  // error flag); derived pins add their own work.
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

  HRESULT BreakConnect() override;  // lets go of the allocator
  // Clears the run-time error flag and the flushing flag and decommits the
  // allocator (VFW_E_NO_ALLOCATOR when there is none).
  HRESULT Inactive() override;

  // S_OK when a sample may be received now, S_FALSE while flushing, or the
  // reason it may not.
  HRESULT CheckStreaming();
  bool IsFlushing() const { return m_bFlushing; }
  bool IsReadOnly() const { return m_bReadOnly; }

 protected:
  IMemAllocator* m_pAllocator = nullptr;
  bool m_bReadOnly = false;
  std::atomic<bool> m_bFlushing{false};
  std::atomic<bool> m_bRunTimeError{false};
};

class CBaseOutputPin : public CBasePin {
 public:
  CBaseOutputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* hr,
                 LPCWSTR name);
  ~CBaseOutputPin() override;

  // The peer must be a push-mode input pin (IMemInputPin).
  HRESULT CheckConnect(IPin* peer) override;
  HRESULT CompleteConnect(IPin* peer) override;  // negotiates the allocator
  HRESULT BreakConnect() override;

  // Takes the input pin's allocator when it offers one, else one of our
  // own (InitAllocator); DecideBufferSize sets its properties, then the
  // input pin is told which allocator it is. A failure of DecideBufferSize
  // on the input pin's allocator ends the negotiation with that failure.
  virtual HRESULT DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator);
  virtual HRESULT InitAllocator(IMemAllocator** allocator);
  virtual HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) = 0;

  // A free sample of the allocator (waits for one).
  virtual HRESULT GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start,
                                    REFERENCE_TIME* stop, DWORD flags);
  virtual HRESULT Deliver(IMediaSample* sample);
  virtual HRESULT DeliverEndOfStream();
  virtual HRESULT DeliverBeginFlush();
  virtual HRESULT DeliverEndFlush();
  virtual HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

  // Commit and decommit the allocator.
  HRESULT Active() override;
  HRESULT Inactive() override;

  // An output pin receives no stream calls.
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

 protected:
  IMemAllocator* m_pAllocator = nullptr;  // referenced
  IMemInputPin* m_pInputPin = nullptr;    // referenced while connected
};

// Pins of a filter, through GetPinCount/GetPin.
class CEnumPins final : public CUnknown, public IEnumPins {
 public:
  CEnumPins(CBaseFilter* filter, int position);
  ~CEnumPins() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;
  HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) override;
  HRESULT Skip(ULONG count) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumPins** copy) override;

 private:
  CBaseFilter* filter_;  // referenced
  int position_;
};

// Media types of a pin, through GetMediaType.
class CEnumMediaTypes final : public CUnknown, public IEnumMediaTypes {
 public:
  CEnumMediaTypes(CBasePin* pin, int position);
  ~CEnumMediaTypes() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;
  HRESULT Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override;
  HRESULT Skip(ULONG count) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumMediaTypes** copy) override;

 private:
  CBasePin* pin_;  // referenced
  int position_;
};
