/*
 * Implements the filter, pin and enumerator bases of filter.h. A graph drives the filter's Stop,
 * Pause and Run, which pass each change to every connected pin as Inactive, Active or Run; the
 * output pin's Active commits the allocator it negotiated and Inactive decommits it. A connection
 * starts at Connect, goes through AgreeMediaType and TryMediaTypes to AttemptConnection, and ends
 * in the peer's ReceiveConnection; both sides run the hooks CheckConnect, CheckMediaType,
 * SetMediaType and CompleteConnect, and call BreakConnect on every failure. The output pin's
 * CompleteConnect then agrees an allocator with the input pin through GetAllocator and
 * NotifyAllocator. Pins take the filter's lock and count their references on the filter, and the
 * enumerators walk GetPin or GetMediaType by index.
 */
#include "platform/dshow/filter.h"

#include <new>

// ---- CBaseFilter ----------------------------------------------------------

CBaseFilter::CBaseFilter(const char* objectName, IUnknown* outer, CCritSec* lock, REFCLSID clsid,
                         HRESULT* hr)
    : CUnknown(objectName, outer), m_pLock(lock), m_clsid(clsid) {
  if (hr) *hr = S_OK;
}

CBaseFilter::~CBaseFilter() {
  if (m_pClock) m_pClock->Release();
}

HRESULT CBaseFilter::NonDelegatingQueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IBaseFilter) return GetInterface(static_cast<IBaseFilter*>(this), object);
  if (iid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter*>(this), object);
  if (iid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), object);
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

HRESULT CBaseFilter::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = m_clsid;
  return S_OK;
}

HRESULT CBaseFilter::Stop() {
  CAutoLock lock(m_pLock);
  HRESULT hr = S_OK;
  // Pins are deactivated only when leaving paused or running, and the loop does not stop at a
  // failure: every connected pin gets Inactive, the first failure is returned, and the state
  // becomes stopped regardless.
  if (m_State != State_Stopped) {
    for (int i = 0, n = GetPinCount(); i < n; ++i) {
      CBasePin* pin = GetPin(i);
      if (pin && pin->IsConnected()) {
        HRESULT r = pin->Inactive();
        if (FAILED(r) && SUCCEEDED(hr)) hr = r;
      }
    }
  }
  m_State = State_Stopped;
  return hr;
}

HRESULT CBaseFilter::Pause() {
  CAutoLock lock(m_pLock);
  // Only the step from stopped activates pins; from running, Pause just records the paused state
  // without calling the pins.
  if (m_State == State_Stopped) {
    for (int i = 0, n = GetPinCount(); i < n; ++i) {
      CBasePin* pin = GetPin(i);
      if (pin && pin->IsConnected()) {
        HRESULT hr = pin->Active();
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Paused;
  return S_OK;
}

HRESULT CBaseFilter::Run(REFERENCE_TIME start) {
  CAutoLock lock(m_pLock);
  // The start time is stored before any other step, so it is kept even if the pins then fail to
  // activate or run.
  m_tStart = start;
  if (m_State == State_Stopped) {
    // From stopped the pins are activated first, so each pin sees Active before Run; a failure
    // there returns with the filter still stopped.
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  if (m_State != State_Running) {
    for (int i = 0, n = GetPinCount(); i < n; ++i) {
      CBasePin* pin = GetPin(i);
      if (pin && pin->IsConnected()) {
        HRESULT hr = pin->Run(start);
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Running;
  return S_OK;
}

HRESULT CBaseFilter::GetState(DWORD, FILTER_STATE* state) {
  if (!state) return E_POINTER;
  *state = m_State;
  return S_OK;
}

HRESULT CBaseFilter::SetSyncSource(IReferenceClock* clock) {
  CAutoLock lock(m_pLock);
  // The new clock is referenced before the old one is released, so passing the clock already held
  // never drops its count to zero in between.
  if (clock) clock->AddRef();
  if (m_pClock) m_pClock->Release();
  m_pClock = clock;
  return S_OK;
}

HRESULT CBaseFilter::GetSyncSource(IReferenceClock** clock) {
  if (!clock) return E_POINTER;
  CAutoLock lock(m_pLock);
  *clock = m_pClock;
  if (m_pClock) m_pClock->AddRef();
  return S_OK;
}

HRESULT CBaseFilter::EnumPins(IEnumPins** pins) {
  if (!pins) return E_POINTER;
  // The enumerator starts at position 0 and references the filter for as long as it lives.
  auto* e = new (std::nothrow) CEnumPins(this, 0);
  if (!e) {
    *pins = nullptr;
    return E_OUTOFMEMORY;
  }
  return GetInterface(static_cast<IEnumPins*>(e), reinterpret_cast<void**>(pins));
}

HRESULT CBaseFilter::FindPin(LPCWSTR id, IPin** pin) {
  if (!id || !pin) return E_POINTER;
  *pin = nullptr;
  CAutoLock lock(m_pLock);
  for (int i = 0, n = GetPinCount(); i < n; ++i) {
    CBasePin* p = GetPin(i);
    // Names compare exactly, code unit by code unit, and the first pin whose name equals id wins.
    if (p && std::u16string_view(p->Name()) == std::u16string_view(id)) {
      return GetInterface(static_cast<IPin*>(p), reinterpret_cast<void**>(pin));
    }
  }
  return VFW_E_NOT_FOUND;
}

HRESULT CBaseFilter::QueryFilterInfo(FILTER_INFO* info) {
  if (!info) return E_POINTER;
  CAutoLock lock(m_pLock);
  WideCopy(info->achName, 128, m_pName.c_str());
  // The filter holds no reference to the graph, but the caller of QueryFilterInfo gets one and
  // must release it.
  info->pGraph = m_pGraph;
  if (m_pGraph) m_pGraph->AddRef();
  return S_OK;
}

HRESULT CBaseFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
  CAutoLock lock(m_pLock);
  m_pGraph = graph;
  // The name is kept only while in a graph; leaving it with a null graph clears the name even if
  // one is passed.
  m_pName = (graph && name) ? std::u16string(name) : std::u16string();
  return S_OK;
}

HRESULT CBaseFilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

// ---- CBasePin -------------------------------------------------------------

CBasePin::CBasePin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* hr,
                   LPCWSTR name, PIN_DIRECTION dir)
    : CUnknown(objectName, nullptr),
      m_pName(name ? name : u""),
      m_dir(dir),
      m_pLock(lock),
      m_pFilter(filter) {
  (void)hr;  // nothing here can fail; the caller's result stays as it is
}

CBasePin::~CBasePin() {
  // A filter is destroyed connected only when its graph forgot to
  // disconnect it; let go of the peer so it is not leaked.
  if (m_Connected) {
    m_Connected.load()->Release();
    m_Connected = nullptr;
  }
}

HRESULT CBasePin::NonDelegatingQueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IPin) return GetInterface(static_cast<IPin*>(this), object);
  if (iid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), object);
  if (iid == IID_IUnknown) return GetInterface(static_cast<IPin*>(this), object);
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

ULONG CBasePin::NonDelegatingAddRef() {
  // m_cRef keeps the pin's own count, but the value returned and the lifetime are the filter's:
  // this Release never deletes the pin.
  m_cRef.fetch_add(1);
  return m_pFilter->AddRef();
}

ULONG CBasePin::NonDelegatingRelease() {
  m_cRef.fetch_sub(1);
  return m_pFilter->Release();
}

HRESULT CBasePin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) {
  if (!receivePin) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  // A null mt leaves partial default-constructed, which AgreeMediaType then checks with
  // IsPartiallySpecified.
  CMediaType partial;
  if (mt) partial = *mt;
  return AgreeMediaType(receivePin, &partial);
}

HRESULT CBasePin::AgreeMediaType(IPin* receivePin, const CMediaType* partial) {
  // A complete type skips enumeration and is attempted alone.
  if (!partial->IsPartiallySpecified()) return AttemptConnection(receivePin, partial);
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  // The receiving pin's types first, then ours.
  for (int round = 0; round < 2; ++round) {
    IEnumMediaTypes* types = nullptr;
    HRESULT hr = round == 0 ? receivePin->EnumMediaTypes(&types) : EnumMediaTypes(&types);
    // An enumerator that cannot be had just skips its round, so a receiving pin without types
    // still lets our own be tried.
    if (FAILED(hr) || !types) continue;
    hr = TryMediaTypes(receivePin, partial, types);
    types->Release();
    if (SUCCEEDED(hr)) return S_OK;
    // The first failure that is not a plain refusal is kept across both rounds; if the receiver's
    // round yields VFW_E_NO_ACCEPTABLE_TYPES and ours yields E_FAIL, E_FAIL is returned.
    if (failure == VFW_E_NO_ACCEPTABLE_TYPES && hr != VFW_E_NO_ACCEPTABLE_TYPES) failure = hr;
  }
  return failure;
}

HRESULT CBasePin::TryMediaTypes(IPin* receivePin, const CMediaType* partial,
                                IEnumMediaTypes* types) {
  // The result is the first failure that is not a plain refusal of a type,
  // so that a connection that fails for another reason says why.
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (;;) {
    AM_MEDIA_TYPE* next = nullptr;
    ULONG fetched = 0;
    // Types are fetched one at a time; anything but S_OK with exactly one type ends the loop.
    if (types->Next(1, &next, &fetched) != S_OK || fetched != 1 || !next) break;
    CMediaType candidate(*next);
    // The candidate owns a copy, so the enumerator's type is freed at once, even when it is then
    // skipped.
    DeleteMediaType(next);
    // Types that do not fit the partial type are skipped without counting as failures.
    if (!candidate.MatchesPartial(partial)) continue;
    HRESULT hr = AttemptConnection(receivePin, &candidate);
    if (SUCCEEDED(hr)) return hr;
    // For example, if type A is refused with VFW_E_TYPE_NOT_ACCEPTED, B fails with E_OUTOFMEMORY
    // and C with E_FAIL, the result is E_OUTOFMEMORY.
    if (failure == VFW_E_NO_ACCEPTABLE_TYPES && hr != VFW_E_TYPE_NOT_ACCEPTED &&
        hr != VFW_E_INVALIDMEDIATYPE)
      failure = hr;
  }
  return failure;
}

HRESULT CBasePin::AttemptConnection(IPin* receivePin, const CMediaType* mt) {
  HRESULT hr = CheckConnect(receivePin);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(mt);
  // Any code but S_OK counts as a refusal; a success code such as S_FALSE becomes
  // VFW_E_TYPE_NOT_ACCEPTED, which TryMediaTypes treats as a plain refusal and so goes on to the
  // next type.
  if (hr != S_OK) {
    BreakConnect();
    return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
  }
  hr = SetMediaType(mt);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  // The pin is marked connected and references the peer before ReceiveConnection, so
  // CompleteConnect runs on a connected pin; every failure after this drops the reference, clears
  // the stored type and calls BreakConnect.
  m_Connected = receivePin;
  m_Connected.load()->AddRef();
  hr = receivePin->ReceiveConnection(this, mt);
  if (SUCCEEDED(hr)) {
    hr = CompleteConnect(receivePin);
    if (SUCCEEDED(hr)) return S_OK;
    // The peer had accepted, so it is told to disconnect when our own CompleteConnect fails.
    receivePin->Disconnect();
  }
  m_Connected.load()->Release();
  m_Connected = nullptr;
  m_mt = CMediaType();
  BreakConnect();
  return hr;
}

// The receiving side of AttemptConnection: the same checks and hooks, without enumeration, on the
// single type the connector offers.
HRESULT CBasePin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
  if (!connector || !mt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  HRESULT hr = CheckConnect(connector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  CMediaType type(*mt);
  // As in AttemptConnection, a success code other than S_OK is turned into
  // VFW_E_TYPE_NOT_ACCEPTED.
  hr = CheckMediaType(&type);
  if (hr != S_OK) {
    BreakConnect();
    return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
  }
  hr = SetMediaType(&type);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  m_Connected = connector;
  m_Connected.load()->AddRef();
  hr = CompleteConnect(connector);
  if (FAILED(hr)) {
    m_Connected.load()->Release();
    m_Connected = nullptr;
    m_mt = CMediaType();
    BreakConnect();
    return hr;
  }
  return S_OK;
}

HRESULT CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

HRESULT CBasePin::DisconnectInternal() {
  // Disconnecting a pin that is not connected gives S_FALSE, not an error.
  if (!m_Connected) return S_FALSE;
  // BreakConnect runs first; if it fails, the pin stays connected with its type and its reference
  // to the peer.
  HRESULT hr = BreakConnect();
  if (FAILED(hr)) return hr;
  m_Connected.load()->Release();
  m_Connected = nullptr;
  m_mt = CMediaType();
  return S_OK;
}

HRESULT CBasePin::ConnectedTo(IPin** pin) {
  if (!pin) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pin = m_Connected;
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  m_Connected.load()->AddRef();
  return S_OK;
}

HRESULT CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (!m_Connected) {
    CMediaType empty;
    *mt = empty;
    // The pointer fields are cleared so the returned empty type holds no format block or object.
    mt->pbFormat = nullptr;
    mt->cbFormat = 0;
    mt->pUnk = nullptr;
    return VFW_E_NOT_CONNECTED;
  }
  return CopyMediaType(mt, &m_mt);
}

HRESULT CBasePin::QueryPinInfo(PIN_INFO* info) {
  if (!info) return E_POINTER;
  info->pFilter = m_pFilter;
  // The caller gets its own reference to the filter in pFilter and must release it.
  m_pFilter->AddRef();
  info->dir = m_dir;
  WideCopy(info->achName, 128, m_pName.c_str());
  return S_OK;
}

HRESULT CBasePin::QueryDirection(PIN_DIRECTION* dir) {
  if (!dir) return E_POINTER;
  *dir = m_dir;
  return S_OK;
}

HRESULT CBasePin::QueryId(LPWSTR* id) {
  if (!id) return E_POINTER;
  // n counts the terminator: a pin named "In" gives n = 3, a block of 6 bytes, which the caller
  // frees with CoTaskMemFree.
  size_t n = m_pName.size() + 1;
  *id = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(WCHAR)));
  if (!*id) return E_OUTOFMEMORY;
  WideCopy(*id, n, m_pName.c_str());
  return S_OK;
}

HRESULT CBasePin::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  CMediaType type(*mt);
  // Any result but S_OK, errors included, is reported as S_FALSE.
  return CheckMediaType(&type) == S_OK ? S_OK : S_FALSE;
}

HRESULT CBasePin::EnumMediaTypes(IEnumMediaTypes** types) {
  if (!types) return E_POINTER;
  auto* e = new (std::nothrow) CEnumMediaTypes(this, 0);
  if (!e) {
    *types = nullptr;
    return E_OUTOFMEMORY;
  }
  return GetInterface(static_cast<IEnumMediaTypes*>(e), reinterpret_cast<void**>(types));
}

HRESULT CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

HRESULT CBasePin::EndOfStream() { return S_OK; }

HRESULT CBasePin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  // The segment is only recorded here; DeliverNewSegment calls this to keep the output pin's own
  // copy.
  m_tStart = start;
  m_tStop = stop;
  m_dRate = rate;
  return S_OK;
}

HRESULT CBasePin::Notify(IBaseFilter*, Quality) { return E_NOTIMPL; }

HRESULT CBasePin::SetSink(IQualityControl* sink) {
  CAutoLock lock(m_pLock);
  m_pQSink = sink;  // not referenced, as a quality sink is the graph's
  return S_OK;
}

HRESULT CBasePin::SetMediaType(const CMediaType* mt) {
  // Set failing means the copy of the type could not be allocated.
  return m_mt.Set(*mt) ? S_OK : E_OUTOFMEMORY;
}

HRESULT CBasePin::CheckConnect(IPin* peer) {
  PIN_DIRECTION dir;
  HRESULT hr = peer->QueryDirection(&dir);
  if (FAILED(hr)) return hr;
  return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::BreakConnect() { return S_OK; }
HRESULT CBasePin::CompleteConnect(IPin*) { return S_OK; }
HRESULT CBasePin::GetMediaType(int, CMediaType*) { return E_UNEXPECTED; }
HRESULT CBasePin::Active() { return S_OK; }
HRESULT CBasePin::Inactive() { return S_OK; }
HRESULT CBasePin::Run(REFERENCE_TIME) { return S_OK; }

// ---- CBaseInputPin ----------------------------------------------------------

CBaseInputPin::CBaseInputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock,
                             HRESULT* hr, LPCWSTR name)
    : CBasePin(objectName, filter, lock, hr, name, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() {
  if (m_pAllocator) m_pAllocator->Release();
}

HRESULT CBaseInputPin::NonDelegatingQueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), object);
  return CBasePin::NonDelegatingQueryInterface(iid, object);
}

HRESULT CBaseInputPin::GetAllocator(IMemAllocator** allocator) {
  if (!allocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  // The allocator is made on first request and kept, with the pin's own reference from
  // NonDelegatingAddRef, until BreakConnect or the destructor; the caller gets a second reference.
  if (!m_pAllocator) {
    HRESULT hr = S_OK;
    auto* a = new (std::nothrow) CMemAllocator("input pin allocator", nullptr, &hr);
    if (!a) return E_OUTOFMEMORY;
    a->NonDelegatingAddRef();
    m_pAllocator = a;
  }
  *allocator = m_pAllocator;
  m_pAllocator->AddRef();
  return S_OK;
}

HRESULT CBaseInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) {
  if (!allocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  // Referencing before releasing keeps the allocator alive when the upstream pin passes the one
  // already held.
  allocator->AddRef();
  if (m_pAllocator) m_pAllocator->Release();
  m_pAllocator = allocator;
  m_bReadOnly = readOnly != FALSE;
  return S_OK;
}

HRESULT CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

HRESULT CBaseInputPin::CheckStreaming() {
  // The order decides the code: a pin both flushing and stopped reports S_FALSE, and a run-time
  // error is reported only when streaming is otherwise allowed.
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  if (m_bFlushing) return S_FALSE;
  if (IsStopped()) return VFW_E_WRONG_STATE;
  if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

HRESULT CBaseInputPin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  return CheckStreaming();
}

HRESULT CBaseInputPin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
  if (!samples || !processed) return E_POINTER;
  *processed = 0;
  HRESULT hr = S_OK;
  // Stops at the first result other than S_OK, S_FALSE included; with count 3 and the second
  // Receive giving S_FALSE, *processed is 1 and S_FALSE is returned. A count of 0 or less gives
  // S_OK with nothing processed.
  while (count-- > 0) {
    hr = Receive(samples[*processed]);
    if (hr != S_OK) break;
    ++*processed;
  }
  return hr;
}

HRESULT CBaseInputPin::ReceiveCanBlock() { return S_OK; }

HRESULT CBaseInputPin::BeginFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = true;
  return S_OK;
}

HRESULT CBaseInputPin::EndFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = false;
  m_bRunTimeError = false;
  return S_OK;
}

HRESULT CBaseInputPin::BreakConnect() {
  if (m_pAllocator) {
    // The allocator is decommitted before the pin's reference to it goes.
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  return S_OK;
}

HRESULT CBaseInputPin::Inactive() {
  // The error flag is cleared before the allocator check, so it is reset even when
  // VFW_E_NO_ALLOCATOR is returned.
  m_bRunTimeError = false;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  m_bFlushing = false;
  return m_pAllocator->Decommit();
}

// ---- CBaseOutputPin ---------------------------------------------------------

CBaseOutputPin::CBaseOutputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock,
                               HRESULT* hr, LPCWSTR name)
    : CBasePin(objectName, filter, lock, hr, name, PINDIR_OUTPUT) {}

CBaseOutputPin::~CBaseOutputPin() {
  if (m_pAllocator) m_pAllocator->Release();
  if (m_pInputPin) m_pInputPin->Release();
}

HRESULT CBaseOutputPin::CheckConnect(IPin* peer) {
  HRESULT hr = CBasePin::CheckConnect(peer);
  if (FAILED(hr)) return hr;
  // A reference left by an earlier attempt is dropped before the new query, so at most one
  // IMemInputPin is held.
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  hr = peer->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
  if (FAILED(hr) || !m_pInputPin) {
    m_pInputPin = nullptr;
    // Any failure of the query is reported as E_NOINTERFACE and leaves m_pInputPin null.
    return E_NOINTERFACE;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin*) {
  // m_pInputPin was set by CheckConnect in the same attempt; the chosen allocator is written
  // straight into m_pAllocator.
  return DecideAllocator(m_pInputPin, &m_pAllocator);
}

HRESULT CBaseOutputPin::BreakConnect() {
  if (m_pAllocator) {
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** allocator) {
  HRESULT hr = S_OK;
  auto* a = new (std::nothrow) CMemAllocator("output pin allocator", nullptr, &hr);
  if (!a) return E_OUTOFMEMORY;
  // The new allocator's single reference goes to the caller through *allocator.
  a->NonDelegatingAddRef();
  *allocator = a;
  return S_OK;
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator) {
  if (!pin || !allocator) return E_POINTER;
  // An allocator already held, as from an earlier connection, is released before the slot is
  // reused.
  if (*allocator) {
    (*allocator)->Release();
    *allocator = nullptr;
  }
  ALLOCATOR_PROPERTIES props{0, 0, 0, 0};
  // Its result is ignored: props stays all zero when the input pin states no requirements.
  pin->GetAllocatorRequirements(&props);  // the input pin need not have any
  // An alignment of 0 is raised to 1 so DecideBufferSize never sees zero.
  if (props.cbAlign == 0) props.cbAlign = 1;

  HRESULT hr = pin->GetAllocator(allocator);
  // When the input pin offers no allocator, the output pin makes its own; a failure to make it
  // ends the negotiation.
  if (FAILED(hr) || !*allocator) {
    *allocator = nullptr;
    hr = InitAllocator(allocator);
    if (FAILED(hr)) return hr;
  }
  hr = DecideBufferSize(*allocator, &props);
  if (SUCCEEDED(hr)) hr = pin->NotifyAllocator(*allocator, FALSE);
  // On failure no allocator is kept and the error goes back through CompleteConnect, where
  // AttemptConnection undoes the connection.
  if (FAILED(hr)) {
    (*allocator)->Release();
    *allocator = nullptr;
    return hr;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start,
                                          REFERENCE_TIME* stop, DWORD flags) {
  if (!sample) return E_POINTER;
  *sample = nullptr;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->GetBuffer(sample, start, stop, flags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* sample) {
  // Samples go through the IMemInputPin kept since CheckConnect, not through the IPin in
  // m_Connected.
  if (!m_pInputPin) return VFW_E_NOT_CONNECTED;
  return m_pInputPin->Receive(sample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
  // The stream calls go to the peer's IPin, and without a peer they return VFW_E_NOT_CONNECTED.
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected.load()->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected.load()->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected.load()->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  // Our own copy of the segment is recorded first, then the peer gets the same values.
  CBasePin::NewSegment(start, stop, rate);
  return m_Connected.load()->NewSegment(start, stop, rate);
}

HRESULT CBaseOutputPin::Active() {
  // Active is called when the filter leaves stopped, so the allocator is committed only while
  // paused or running.
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Decommit();
}

// Stream calls flow downstream into input pins, so an output pin answers them with E_UNEXPECTED.
HRESULT CBaseOutputPin::EndOfStream() { return E_UNEXPECTED; }
HRESULT CBaseOutputPin::BeginFlush() { return E_UNEXPECTED; }
HRESULT CBaseOutputPin::EndFlush() { return E_UNEXPECTED; }

// ---- Enumerators ------------------------------------------------------------

CEnumPins::CEnumPins(CBaseFilter* filter, int position)
    : CUnknown("pin enumerator", nullptr), filter_(filter), position_(position) {
  // The filter is referenced so GetPin stays usable for the enumerator's whole life, even after
  // the caller releases the filter.
  filter_->AddRef();
}

CEnumPins::~CEnumPins() { filter_->Release(); }

HRESULT CEnumPins::NonDelegatingQueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IEnumPins) return GetInterface(static_cast<IEnumPins*>(this), object);
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

HRESULT CEnumPins::Next(ULONG count, IPin** pins, ULONG* fetched) {
  if (!pins) return E_POINTER;
  // A count of 1 may pass a null fetched; any larger count needs it.
  if (count > 1 && !fetched) return E_INVALIDARG;
  ULONG got = 0;
  while (got < count) {
    // GetPin returning null ends the walk; with three pins and position 2, Next(2) gives one pin
    // and S_FALSE.
    CBasePin* pin = filter_->GetPin(position_);
    if (!pin) break;
    ++position_;
    pins[got] = pin;
    // Each pin handed out carries a reference, which lands on the filter.
    pin->AddRef();
    ++got;
  }
  if (fetched) *fetched = got;
  return got == count ? S_OK : S_FALSE;
}

HRESULT CEnumPins::Skip(ULONG count) {
  int n = filter_->GetPinCount();
  // The sum is taken in long long so a large ULONG count cannot overflow; with three pins and
  // position 1, Skip(2) reaches 3 with S_OK, while Skip(5) stops at 3 with S_FALSE.
  if (static_cast<long long>(position_) + count > n) {
    position_ = n;
    return S_FALSE;
  }
  position_ += static_cast<int>(count);
  return S_OK;
}

HRESULT CEnumPins::Reset() {
  position_ = 0;
  return S_OK;
}

HRESULT CEnumPins::Clone(IEnumPins** copy) {
  if (!copy) return E_POINTER;
  // The clone starts where this one stands and takes its own reference to the filter.
  auto* e = new (std::nothrow) CEnumPins(filter_, position_);
  if (!e) {
    *copy = nullptr;
    return E_OUTOFMEMORY;
  }
  return GetInterface(static_cast<IEnumPins*>(e), reinterpret_cast<void**>(copy));
}

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pin, int position)
    : CUnknown("media type enumerator", nullptr), pin_(pin), position_(position) {
  // Referencing the pin goes through NonDelegatingAddRef to the filter, which keeps both alive.
  pin_->AddRef();
}

CEnumMediaTypes::~CEnumMediaTypes() { pin_->Release(); }

HRESULT CEnumMediaTypes::NonDelegatingQueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IEnumMediaTypes) return GetInterface(static_cast<IEnumMediaTypes*>(this), object);
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

HRESULT CEnumMediaTypes::Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) {
  if (!types) return E_POINTER;
  if (count > 1 && !fetched) return E_INVALIDARG;
  ULONG got = 0;
  HRESULT hr = S_OK;
  while (got < count) {
    CMediaType mt;
    // Any result but S_OK ends the list: VFW_S_NO_MORE_ITEMS past the last type, or E_UNEXPECTED
    // from the base pin, whose list is therefore empty.
    if (pin_->GetMediaType(position_, &mt) != S_OK) break;
    ++position_;
    // Each type is a new allocation the caller owns; when one cannot be made, E_OUTOFMEMORY is
    // returned with *fetched counting only the types made before it.
    types[got] = CreateMediaType(&mt);
    if (!types[got]) {
      hr = E_OUTOFMEMORY;
      break;
    }
    ++got;
  }
  if (fetched) *fetched = got;
  if (FAILED(hr)) return hr;
  return got == count ? S_OK : S_FALSE;
}

HRESULT CEnumMediaTypes::Skip(ULONG count) {
  // The number of types is not known ahead, so Skip asks GetMediaType for each one and returns
  // S_FALSE at the first missing type, with position_ left there.
  while (count-- > 0) {
    CMediaType mt;
    if (pin_->GetMediaType(position_, &mt) != S_OK) return S_FALSE;
    ++position_;
  }
  return S_OK;
}

HRESULT CEnumMediaTypes::Reset() {
  position_ = 0;
  return S_OK;
}

HRESULT CEnumMediaTypes::Clone(IEnumMediaTypes** copy) {
  if (!copy) return E_POINTER;
  // The clone starts at the same position and takes its own reference to the pin.
  auto* e = new (std::nothrow) CEnumMediaTypes(pin_, position_);
  if (!e) {
    *copy = nullptr;
    return E_OUTOFMEMORY;
  }
  return GetInterface(static_cast<IEnumMediaTypes*>(e), reinterpret_cast<void**>(copy));
}
