/*
 * A DirectShow filter that decodes a Kest byte stream into 16-bit stereo 44100 Hz PCM. The input
 * pin takes an IAsyncReader from its upstream peer in CheckConnect and opens the decoder stream
 * over it in CompleteConnect. A worker thread, driven by the commands in ThreadProc, decodes one
 * frame per media sample and delivers it through the output pin. The output pin answers media type
 * and allocator negotiation, and exposes IMediaSeeking; a reposition flushes downstream, pauses
 * the worker, moves the stream to a block start and restarts it. The filter's m_Lock guards the
 * state these paths share.
 */
#include "filter/decoder_filter.h"

#include <cstring>
#include <new>

namespace kestfilter {

// ---- Input pin --------------------------------------------------------------

CDecoderInputPin::CDecoderInputPin(CDecoderFilter* filter, CCritSec* lock, HRESULT* hr)
    : CBaseInputPin("Kest decoder input pin", filter, lock, hr, u"Input"), m_pDecoder(filter) {}

CDecoderInputPin::~CDecoderInputPin() {
  // The thread uses the stream and the source: it ends before they go.
  StopThread();
  m_pStream.reset();
  ReleaseSource();
}

// CallWorker waits for the worker's Reply, which it gives only from GetRequest, so the worker must
// first leave Stream. Setting m_bAbort makes Stream return at its next loop check; Close then
// waits for the thread to end.
void CDecoderInputPin::StopThread() {
  if (!ThreadExists()) return;
  m_bAbort = 1;
  CallWorker(kCmdExit);
  Close();
}

// The stream is detached before the source it reads from goes. m_pReader holds the reference that
// QueryInterface added, so it is released here.
void CDecoderInputPin::ReleaseSource() {
  if (m_pStream) DetachStream(*m_pStream);
  m_pSource.reset();
  if (m_pReader) m_pReader->Release();
  m_pReader = nullptr;
}

HRESULT CDecoderInputPin::CheckMediaType(const CMediaType* mt) {
  if (mt && mt->majortype == MEDIATYPE_Stream && mt->subtype == MEDIASUBTYPE_Kest) return S_OK;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

// An earlier source is dropped first, so a reconnect starts clean. If CreateStreamSource fails,
// its hr is returned and the reader stays held until the next ReleaseSource.
HRESULT CDecoderInputPin::CheckConnect(IPin* peer) {
  HRESULT hr = CBasePin::CheckConnect(peer);
  if (FAILED(hr)) return hr;
  ReleaseSource();
  IAsyncReader* reader = nullptr;
  hr = peer->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&reader));
  if (FAILED(hr) || !reader) return E_NOINTERFACE;
  m_pReader = reader;
  m_pSource = CreateStreamSource(reader, &hr);
  return m_pSource ? S_OK : hr;
}

// The stream's duration sets the output pin's seeking positions. Those positions are shared with
// the seeking calls, hence the filter lock.
HRESULT CDecoderInputPin::CompleteConnect(IPin* peer) {
  HRESULT hr = CBaseInputPin::CompleteConnect(peer);
  if (FAILED(hr)) return hr;
  m_pStream.reset();
  m_pStream = OpenStream(m_pSource.get());
  if (!m_pStream) return E_FAIL;
  CAutoLock lock(&m_pDecoder->m_Lock);
  m_pDecoder->m_pOutput->ResetPositions(DurationTime(m_pStream->duration));
  return S_OK;
}

// Only the reader and source are dropped here; the stream object stays until the next
// CompleteConnect or the destructor.
HRESULT CDecoderInputPin::BreakConnect() {
  CBaseInputPin::BreakConnect();
  ReleaseSource();
  return S_OK;
}

// S_FALSE when the filter is already active, and nothing to do for an unconnected pin. The thread
// is created once and reused; kCmdRun makes ThreadProc call Stream.
HRESULT CDecoderInputPin::Active() {
  CAutoLock lock(&m_pDecoder->m_Lock);
  if (m_pDecoder->IsActive()) return S_FALSE;
  if (!IsConnected()) return S_OK;
  if (!ThreadExists() && !Create()) return E_FAIL;
  CallWorker(kCmdRun);
  return S_OK;
}

HRESULT CDecoderInputPin::Inactive() {
  StopThread();
  m_bRunTimeError = false;
  return S_OK;
}

// When CallWorker returns, the worker is back waiting in GetRequest, so no delivery is in
// progress. kCmdPause has no action of its own in ThreadProc; it only stops the streaming.
HRESULT CDecoderInputPin::BeginFlush() {
  CAutoLock lock(&m_pDecoder->m_Lock);
  m_bFlushing = true;
  if (ThreadExists()) {
    m_bAbort = 1;
    CallWorker(kCmdPause);
  }
  return S_OK;
}

HRESULT CDecoderInputPin::EndFlush() {
  CAutoLock lock(&m_pDecoder->m_Lock);
  m_bFlushing = false;
  m_bRunTimeError = false;
  // Stream clears m_bAbort itself and starts again from the current position.
  if (ThreadExists()) CallWorker(kCmdRun);
  return S_OK;
}

DWORD CDecoderInputPin::ThreadProc() {
  for (;;) {
    const DWORD command = GetRequest();
    // The reply comes before the command is carried out, so kCmdRun returns to its caller while
    // streaming goes on. A later command is seen by CheckRequest inside Stream.
    Reply(0);
    if (command == kCmdExit) return 0;
    if (command == kCmdRun && m_pStream) Stream(*m_pStream);
  }
}

// Sample times are relative to the current position, because the new segment starts at 0 there.
void CDecoderInputPin::Stream(DecoderStream& stream) {
  m_bAbort = 0;
  CDecoderFilter* f = m_pDecoder;
  CDecoderOutputPin* out = f->m_pOutput;
  // Positions change only while this thread is paused (see the seeking).
  const LONGLONG current = out->CurrentPosition();
  out->DeliverNewSegment(0, SubMediaTime(out->StopPosition(), current), out->PlaybackRate());
  stream.frameCounter = 0;
  // A command already waiting, such as a pause or exit, ends streaming before any buffer is taken.
  if (CheckRequest(nullptr)) return;
  for (;;) {
    if (m_bAbort) return;
    // On entry at a nonzero position, streaming starts at the first frame of the block holding it.
    // With a blocksize of 10 and the position in block 3, frameCounter becomes 30. A value past
    // UINT32_MAX is held at UINT32_MAX, which reaches the end-of-stream test below.
    if (current != 0 && stream.frameCounter == 0) {
      const kest::Header& h = stream.header();
      const uint64_t first = uint64_t{h.blocksize} * BlockOfPosition(h, current);
      stream.frameCounter = first > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(first);
      stream.reinitialise = 1;
    }
    // The stream ends at its frame count, or earlier where the time line of
    // its blocks ends (DecodeNextFrame then yields nothing); time is kept
    // through damaged blocks, so the source's position says nothing of it.
    if (stream.source == nullptr || stream.frameCounter >= stream.header().framecount) {
      out->DeliverEndOfStream();
      if (stream.source) StreamSourceSeek(*stream.source, 0, 0);
      return;
    }
    IMediaSample* sample = nullptr;
    // This waits for a free buffer and fails once the allocator is decommitted, which is how a
    // stop wakes a thread blocked here.
    if (FAILED(out->GetDeliveryBuffer(&sample, nullptr, nullptr, 0)) || !sample) return;
    BYTE* data = nullptr;
    // Each sample must hold one whole decoded frame.
    if (FAILED(sample->GetPointer(&data)) || !data || sample->GetSize() < kFrameBytes) {
      sample->Release();
      return;
    }
    // The frame's time is taken from the counter as it stood before the decode.
    const uint32_t c = stream.frameCounter;
    const int n = DecodeNextFrame(stream, data);
    if (n == 0) {
      sample->Release();
      out->DeliverEndOfStream();
      return;
    }
    sample->SetActualDataLength(n);
    // Each sample spans exactly one frame's time, from frame c to frame c+1.
    REFERENCE_TIME start = SubMediaTime(FrameTime(c), current);
    REFERENCE_TIME stop = SubMediaTime(FrameTime(uint64_t{c} + 1), current);
    sample->SetTime(&start, &stop);
    sample->SetPreroll(FALSE);
    // The flag that Reseek sets is taken by exchange, so only the first sample after a seek is
    // marked.
    sample->SetDiscontinuity(m_bDiscontinuity.exchange(0) != 0);
    sample->SetSyncPoint(TRUE);
    const HRESULT hr = out->Deliver(sample);
    sample->Release();
    // A refused delivery, as while downstream flushes or stops, ends streaming; the thread then
    // returns to waiting for a command.
    if (FAILED(hr)) return;
    if (CheckRequest(nullptr)) return;
  }
}

// ---- Output pin -------------------------------------------------------------

CDecoderOutputPin::CDecoderOutputPin(CDecoderFilter* filter, CCritSec* lock, HRESULT* hr)
    : CBaseOutputPin("Kest decoder output pin", filter, lock, hr, u"Output"),
      CMediaTimeSeeking(lock, kSeekingCapabilities),
      m_pDecoder(filter) {}

CDecoderOutputPin::~CDecoderOutputPin() = default;

// IMediaSeeking and IAMMediaContent are served by this object; every other interface goes to the
// base pin.
HRESULT CDecoderOutputPin::NonDelegatingQueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), object);
  if (iid == IID_IAMMediaContent) return GetInterface(static_cast<IAMMediaContent*>(this), object);
  return CBaseOutputPin::NonDelegatingQueryInterface(iid, object);
}

// Only PCM with a WAVEFORMATEX of at least its full size is accepted, and then only the fixed
// layout that GetMediaType offers.
HRESULT CDecoderOutputPin::CheckMediaType(const CMediaType* mt) {
  if (!mt || mt->majortype != MEDIATYPE_Audio || mt->subtype != MEDIASUBTYPE_PCM ||
      mt->formattype != FORMAT_WaveFormatEx)
    return VFW_E_TYPE_NOT_ACCEPTED;
  // The frames are 16-bit stereo at 44100 Hz; nothing else describes them.
  if (!mt->pbFormat || mt->cbFormat < sizeof(WAVEFORMATEX)) return VFW_E_TYPE_NOT_ACCEPTED;
  WAVEFORMATEX wf;
  std::memcpy(&wf, mt->pbFormat, sizeof wf);
  if (wf.wFormatTag != WAVE_FORMAT_PCM || wf.nChannels != 2 || wf.nSamplesPerSec != 44100 ||
      wf.wBitsPerSample != 16 || wf.nBlockAlign != 4)
    return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

// Only one type is offered, at position 0. 176400 bytes per second is 44100 frames of 4 bytes, 2
// channels of 2 bytes each.
HRESULT CDecoderOutputPin::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  if (!mt) return E_POINTER;
  mt->SetType(&MEDIATYPE_Audio);
  mt->SetSubtype(&MEDIASUBTYPE_PCM);
  mt->SetSampleSize(2);
  mt->SetTemporalCompression(FALSE);
  mt->SetFormatType(&FORMAT_WaveFormatEx);
  BYTE* block = mt->AllocFormatBuffer(65536);
  if (!block) return E_OUTOFMEMORY;
  const WAVEFORMATEX wf{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
  std::memcpy(block, &wf, sizeof wf);
  return S_OK;
}

// One buffer of kOutputBufferBytes is asked for, and an allocator that grants fewer or smaller
// buffers is refused. With a single buffer, the worker waits in GetDeliveryBuffer until downstream
// releases the previous sample.
HRESULT CDecoderOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  if (!m_pDecoder->m_pInput->IsConnected()) return E_UNEXPECTED;
  if (!allocator || !request) return E_POINTER;
  ALLOCATOR_PROPERTIES want = *request, got{};
  want.cBuffers = 1;
  want.cbBuffer = kOutputBufferBytes;
  const HRESULT hr = allocator->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  if (got.cBuffers < want.cBuffers || got.cbBuffer < want.cbBuffer) return E_INVALIDARG;
  return S_OK;
}

// ---- Repositioning ----------------------------------------------------------

void CDecoderOutputPin::BeginReposition() {
  // Downstream is flushed first, so a Deliver or buffer wait blocking the worker returns and the
  // input pin's pause can complete.
  DeliverBeginFlush();
  m_pDecoder->m_pInput->BeginFlush();
}

// Downstream leaves flushing before the worker restarts, so the first new samples are not
// discarded.
void CDecoderOutputPin::EndReposition() {
  DeliverEndFlush();
  m_pDecoder->m_pInput->EndFlush();
}

// The position is rounded down to the start of its block. A position inside block 3 sets
// frameCounter to 3 × blocksize and moves *current to that block's start time. The next delivered
// sample is marked as a discontinuity. With no open stream, the position is left as it is.
void CDecoderOutputPin::Reseek(LONGLONG* current) {
  DecoderStream* stream = m_pDecoder->m_pInput->Stream();
  if (!stream) return;
  // A stream can be entered only at a block start.
  const kest::Header& h = stream->header();
  const uint32_t block = BlockOfPosition(h, *current);
  const uint64_t first = uint64_t{h.blocksize} * block;
  stream->frameCounter = first > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(first);
  stream->reinitialise = 1;
  *current = BlockStartTime(h, block);
  m_pDecoder->m_pInput->m_bDiscontinuity = 1;
}

// ---- IAMMediaContent --------------------------------------------------------

HRESULT CDecoderOutputPin::GetTypeInfoCount(UINT*) { return E_NOTIMPL; }
// The IDispatch methods are not implemented, so the content properties are reached only through
// the interface's own methods.
HRESULT CDecoderOutputPin::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }
HRESULT CDecoderOutputPin::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }
HRESULT CDecoderOutputPin::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
  return E_NOTIMPL;
}

// The title is a fixed text; the caller owns the returned BSTR and frees it with SysFreeString.
HRESULT CDecoderOutputPin::get_Title(BSTR* value) {
  if (!value) return E_POINTER;
  *value = SysAllocString(u"Hello, world!!!");
  return *value ? S_OK : E_OUTOFMEMORY;
}

HRESULT CDecoderOutputPin::get_AuthorName(BSTR*) { return E_NOTIMPL; }
HRESULT CDecoderOutputPin::get_Rating(BSTR*) { return E_NOTIMPL; }
HRESULT CDecoderOutputPin::get_Description(BSTR*) { return E_NOTIMPL; }
HRESULT CDecoderOutputPin::get_Copyright(BSTR*) { return E_NOTIMPL; }
HRESULT CDecoderOutputPin::get_BaseURL(BSTR*) { return E_NOTIMPL; }
HRESULT CDecoderOutputPin::get_LogoURL(BSTR*) { return E_NOTIMPL; }
HRESULT CDecoderOutputPin::get_LogoIconURL(BSTR*) { return E_NOTIMPL; }
HRESULT CDecoderOutputPin::get_WatermarkURL(BSTR*) { return E_NOTIMPL; }
HRESULT CDecoderOutputPin::get_MoreInfoURL(BSTR*) { return E_NOTIMPL; }
HRESULT CDecoderOutputPin::get_MoreInfoBannerImage(BSTR*) { return E_NOTIMPL; }
HRESULT CDecoderOutputPin::get_MoreInfoBannerURL(BSTR*) { return E_NOTIMPL; }
HRESULT CDecoderOutputPin::get_MoreInfoText(BSTR*) { return E_NOTIMPL; }

// ---- Filter -----------------------------------------------------------------

CDecoderFilter::CDecoderFilter(IUnknown* outer)
    : CBaseFilter("Kest decoder filter", outer, &m_Lock, CLSID_KestAudioDecoder) {}

CDecoderFilter::~CDecoderFilter() {
  // A filter released while it streams: the thread ends before the pins it
  // delivers through go. Decommitting the output allocator first wakes a
  // thread that waits for a buffer.
  if (m_pInput && m_pInput->ThreadExists()) {
    if (m_pOutput) m_pOutput->Inactive();
    m_pInput->StopThread();
  }
  delete m_pInput;
  delete m_pOutput;
}

// Both pins report through one shared hr, so a failure in either pin's constructor reaches *hr
// while the filter is still returned. If either allocation fails, deleting the filter also deletes
// whichever pin was made.
CUnknown* CDecoderFilter::CreateInstance(IUnknown* outer, HRESULT* hr) {
  auto* f = new (std::nothrow) CDecoderFilter(outer);
  if (!f) {
    if (hr) *hr = E_OUTOFMEMORY;
    return nullptr;
  }
  HRESULT local = S_OK;
  f->m_pInput = new (std::nothrow) CDecoderInputPin(f, &f->m_Lock, &local);
  f->m_pOutput = new (std::nothrow) CDecoderOutputPin(f, &f->m_Lock, &local);
  if (!f->m_pInput || !f->m_pOutput) {
    if (hr) *hr = E_OUTOFMEMORY;
    delete f;
    return nullptr;
  }
  if (hr) *hr = local;
  return f;
}

int CDecoderFilter::GetPinCount() {
  CAutoLock lock(&m_Lock);
  return 2;
}

// Pin 0 is the input and pin 1 the output; any other index gives null.
CBasePin* CDecoderFilter::GetPin(int n) {
  CAutoLock lock(&m_Lock);
  if (n == 0) return m_pInput;
  if (n == 1) return m_pOutput;
  return nullptr;
}

// Going from stopped, the output pin is activated before the input pin, so its allocator is
// committed before the new thread asks for buffers. From running, only the state changes and the
// worker keeps streaming.
HRESULT CDecoderFilter::Pause() {
  CAutoLock lock(&m_Lock);
  if (m_State == State_Stopped) {
    if (m_pOutput->IsConnected()) {
      const HRESULT hr = m_pOutput->Active();
      if (FAILED(hr)) return hr;
    }
    if (m_pInput->IsConnected()) {
      const HRESULT hr = m_pInput->Active();
      if (FAILED(hr)) return hr;
    }
  }
  m_State = State_Paused;
  return S_OK;
}

}  // namespace kestfilter
