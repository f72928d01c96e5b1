// A pass-through filter module for the graph tests, built on the base
// classes the way a decoder filter is: a pull-mode input pin with a
// streaming thread (commands run, pause, exit) that reads the upstream
// IAsyncReader in chunks, and an output pin that delivers each chunk as one
// sample and answers IMediaSeeking through the base classes' media-time
// seeking (one byte per 100-ns unit). A failed read delivers 0xFF bytes, as
// a decoder's byte source would read them.
#include <atomic>
#include <cstring>
#include <new>

#include "platform/dshow/factory.h"
#include "platform/dshow/filter.h"
#include "platform/dshow/pass_filter_ids.h"
#include "platform/dshow/seeking.h"
#include "platform/dshow/thread.h"

using namespace passfilter;

namespace {

// Commands sent to the streaming thread through CallWorker; kPause only ends the current Stream
// call, so the thread then sits idle in GetRequest until kRun or kExit.
enum Command : DWORD { kRun = 1, kPause = 2, kExit = 3 };

class PassFilter;

class PassInputPin final : public CBaseInputPin, public CAMThread {
 public:
  PassInputPin(PassFilter* filter, CCritSec* lock, HRESULT* hr);
  ~PassInputPin() override;

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT CheckConnect(IPin* peer) override;
  HRESULT CompleteConnect(IPin* peer) override;
  HRESULT BreakConnect() override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

  LONGLONG Length() const { return length_; }
  // Set by the control threads and polled by Stream between chunks, so a flush or stop makes the
  // thread leave Stream; Stream clears it again on entry.
  std::atomic<bool> abort_{false};
  // Set by Reseek and taken with exchange, so only the first sample delivered after a seek carries
  // the discontinuity mark.
  std::atomic<bool> discontinuity_{false};

 protected:
  DWORD ThreadProc() override;

 private:
  void Stream();
  PassFilter* filter_;
  // Holds its own reference from CheckConnect; it is released in BreakConnect, in the destructor,
  // or before a new connection check.
  IAsyncReader* reader_ = nullptr;
  // Byte length read in CompleteConnect; with one byte per 100-ns unit it is also the stream's
  // duration.
  LONGLONG length_ = 0;
};

class PassOutputPin final : public CBaseOutputPin, public CMediaTimeSeeking {
 public:
  PassOutputPin(PassFilter* filter, CCritSec* lock, HRESULT* hr);

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;

 private:
  // Repositioning: downstream and the streaming thread flushed; playback
  // restarts at the start of the chunk that holds the position.
  void BeginReposition() override;
  void EndReposition() override;
  void Reseek(LONGLONG* current) override;

  PassFilter* filter_;
};

constexpr DWORD kCapabilities = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards |
                                AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetStopPos |
                                AM_SEEKING_CanGetDuration;

// Both pins share lock_, which guards the pin pointers, the filter state and the output pin's
// positions.
class PassFilter final : public CBaseFilter {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* hr);
  ~PassFilter() override;

  int GetPinCount() override { return 2; }
  // Index 0 is the input pin, 1 the output pin; any other index gives null.
  CBasePin* GetPin(int n) override {
    CAutoLock lock(&lock_);
    return n == 0 ? static_cast<CBasePin*>(input_) : n == 1 ? output_ : nullptr;
  }
  // Output pin first, so its allocator is committed before the streaming
  // thread starts.
  HRESULT Pause() override {
    CAutoLock lock(&lock_);
    // Pins are activated only when leaving Stopped; a pause from Running just changes the state.
    if (m_State == State_Stopped) {
      if (output_->IsConnected()) {
        HRESULT hr = output_->Active();
        if (FAILED(hr)) return hr;
      }
      if (input_->IsConnected()) {
        HRESULT hr = input_->Active();
        if (FAILED(hr)) return hr;
      }
    }
    // Set after the pins' Active calls: PassInputPin::Active returns early once IsActive is true,
    // so moving this line earlier would keep the streaming thread from starting.
    m_State = State_Paused;
    return S_OK;
  }

  CCritSec lock_;
  PassInputPin* input_ = nullptr;
  // Holds the positions and the rate too (its seeking part).
  PassOutputPin* output_ = nullptr;

 private:
  PassFilter(IUnknown* outer);
};

// ---- Input pin ----------------------------------------------------------------

PassInputPin::PassInputPin(PassFilter* filter, CCritSec* lock, HRESULT* hr)
    : CBaseInputPin("pass input", filter, lock, hr, u"Input"), filter_(filter) {}

// Stops the thread the same way Inactive does, so it never outlives the reader it reads.
PassInputPin::~PassInputPin() {
  if (ThreadExists()) {
    abort_ = true;
    CallWorker(kExit);
    Close();
  }
  if (reader_) reader_->Release();
}

HRESULT PassInputPin::CheckMediaType(const CMediaType* mt) {
  if (mt && mt->majortype == MEDIATYPE_Stream && mt->subtype == MEDIASUBTYPE_PassStream)
    return S_OK;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT PassInputPin::CheckConnect(IPin* peer) {
  HRESULT hr = CBasePin::CheckConnect(peer);
  if (FAILED(hr)) return hr;
  if (reader_) reader_->Release();
  reader_ = nullptr;
  // Only a pull-mode peer exposing IAsyncReader is accepted; any other upstream pin fails with
  // E_NOINTERFACE.
  hr = peer->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&reader_));
  if (FAILED(hr) || !reader_) {
    reader_ = nullptr;
    return E_NOINTERFACE;
  }
  return S_OK;
}

HRESULT PassInputPin::CompleteConnect(IPin*) {
  LONGLONG available = 0;
  // A negative length, or a failed Length call, refuses the connection.
  if (FAILED(reader_->Length(&length_, &available)) || length_ < 0) return E_FAIL;
  CAutoLock lock(&filter_->lock_);
  // Done under the filter lock, because the seeking part's positions are read by the streaming
  // thread and changed by seek calls.
  filter_->output_->ResetPositions(length_);
  return S_OK;
}

HRESULT PassInputPin::BreakConnect() {
  // The base result is not passed on; the reader is released either way.
  CBaseInputPin::BreakConnect();
  if (reader_) reader_->Release();
  reader_ = nullptr;
  return S_OK;
}

HRESULT PassInputPin::Active() {
  CAutoLock lock(&filter_->lock_);
  // S_FALSE means an active filter already has its thread running, so only the first pause from
  // Stopped starts streaming.
  if (filter_->IsActive()) return S_FALSE;
  if (!IsConnected()) return S_OK;
  // The thread is created here and closed in Inactive, so each stop-to-pause cycle gets a fresh
  // thread.
  if (!ThreadExists() && !Create()) return E_FAIL;
  CallWorker(kRun);
  return S_OK;
}

HRESULT PassInputPin::Inactive() {
  if (ThreadExists()) {
    abort_ = true;
    CallWorker(kExit);
    Close();
  }
  // Clears the base class's run-time error flag so the next run can report errors again.
  m_bRunTimeError = false;
  return S_OK;
}

HRESULT PassInputPin::BeginFlush() {
  CAutoLock lock(&filter_->lock_);
  m_bFlushing = true;
  if (ThreadExists()) {
    abort_ = true;
    // CallWorker waits for the thread's reply, so on return the thread has left Stream or is about
    // to, and no longer writes through the reader.
    CallWorker(kPause);
  }
  return S_OK;
}

HRESULT PassInputPin::EndFlush() {
  CAutoLock lock(&filter_->lock_);
  m_bFlushing = false;
  m_bRunTimeError = false;
  // Restarts streaming; Stream rereads the current position, which Reseek has just moved.
  if (ThreadExists()) CallWorker(kRun);
  return S_OK;
}

DWORD PassInputPin::ThreadProc() {
  for (;;) {
    DWORD command = GetRequest();
    // The reply comes before the command is carried out, so the caller of CallWorker is only held
    // until the thread picks the command up, not until streaming ends.
    Reply(0);
    if (command == kExit) return 0;
    if (command == kRun) Stream();
  }
}

void PassInputPin::Stream() {
  abort_ = false;
  PassOutputPin* out = filter_->output_;
  const LONGLONG current = out->CurrentPosition();
  const LONGLONG end = out->StopPosition();
  // Sample times below count from the starting position, so the segment starts at 0 and its length
  // is the span from current to end.
  out->DeliverNewSegment(0, SubMediaTime(end, current), out->PlaybackRate());
  LONGLONG offset = current;
  // A command that came in while the segment was sent ends Stream before anything is delivered;
  // the loop in ThreadProc then takes it.
  if (CheckRequest(nullptr)) return;
  for (;;) {
    if (abort_) return;
    // Streaming stops at the file's end or the stop position, whichever is reached first, and
    // end-of-stream is sent once.
    if (offset >= length_ || offset >= end) {
      out->DeliverEndOfStream();
      return;
    }
    IMediaSample* sample = nullptr;
    if (FAILED(out->GetDeliveryBuffer(&sample, nullptr, nullptr, 0))) return;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data))) {
      sample->Release();
      return;
    }
    // The last chunk is shortened to what remains: with a length of 10000, the chunk at 8192
    // carries 1808 bytes.
    LONG n = length_ - offset < kChunk ? static_cast<LONG>(length_ - offset) : kChunk;
    // Any result other than S_OK, including a short read, fills the whole chunk with 0xFF.
    if (reader_->SyncRead(offset, n, data) != S_OK) std::memset(data, 0xFF, static_cast<size_t>(n));
    sample->SetActualDataLength(n);
    // Times count from the segment start: starting at 8192, the chunk at 12288 runs from 4096 to
    // 8192.
    REFERENCE_TIME start = offset - current;
    REFERENCE_TIME stop = offset + n - current;
    sample->SetTime(&start, &stop);
    sample->SetPreroll(FALSE);
    sample->SetDiscontinuity(discontinuity_.exchange(false));
    sample->SetSyncPoint(TRUE);
    HRESULT hr = out->Deliver(sample);
    sample->Release();
    if (FAILED(hr)) return;
    offset += n;
    // Checked after each sample so that pause or exit requests are picked up between chunks.
    if (CheckRequest(nullptr)) return;
  }
}

// ---- Output pin ---------------------------------------------------------------

PassOutputPin::PassOutputPin(PassFilter* filter, CCritSec* lock, HRESULT* hr)
    : CBaseOutputPin("pass output", filter, lock, hr, u"Output"),
      CMediaTimeSeeking(lock, kCapabilities),
      filter_(filter) {}

HRESULT PassOutputPin::NonDelegatingQueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  // IMediaSeeking comes from the CMediaTimeSeeking base; other interfaces go to the output pin's
  // base.
  if (iid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), object);
  return CBaseOutputPin::NonDelegatingQueryInterface(iid, object);
}

HRESULT PassOutputPin::CheckMediaType(const CMediaType* mt) {
  if (mt->majortype == MEDIATYPE_Audio && mt->subtype == MEDIASUBTYPE_PCM &&
      mt->formattype == FORMAT_WaveFormatEx)
    return S_OK;
  return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT PassOutputPin::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  mt->SetType(&MEDIATYPE_Audio);
  mt->SetSubtype(&MEDIASUBTYPE_PCM);
  mt->SetSampleSize(4);
  mt->SetTemporalCompression(FALSE);
  mt->SetFormatType(&FORMAT_WaveFormatEx);
  BYTE* block = mt->AllocFormatBuffer(sizeof(WAVEFORMATEX));
  if (!block) return E_OUTOFMEMORY;
  // 16-bit stereo at 44100 Hz: 4 bytes per block and 44100 × 4 = 176400 bytes per second.
  WAVEFORMATEX wf{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
  std::memcpy(block, &wf, sizeof wf);
  return S_OK;
}

HRESULT PassOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  // Buffer sizing requires the input to be connected; otherwise it fails with E_UNEXPECTED.
  if (!filter_->input_->IsConnected()) return E_UNEXPECTED;
  ALLOCATOR_PROPERTIES want = *request, got{};
  // One buffer of one chunk: Stream holds only one sample at a time and fills at most kChunk
  // bytes.
  want.cBuffers = 1;
  want.cbBuffer = kChunk;
  if (want.cbAlign <= 0) want.cbAlign = 1;
  HRESULT hr = allocator->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  // An allocator that gives fewer or smaller buffers than asked fails the connection, since Stream
  // writes up to kChunk bytes into each.
  if (got.cBuffers < want.cBuffers || got.cbBuffer < want.cbBuffer) return E_INVALIDARG;
  return S_OK;
}

void PassOutputPin::BeginReposition() {
  // Downstream is flushed before the thread is paused, so a delivery the thread is blocked in can
  // return before CallWorker waits for it.
  DeliverBeginFlush();
  filter_->input_->BeginFlush();
}

void PassOutputPin::EndReposition() {
  DeliverEndFlush();
  filter_->input_->EndFlush();
}

void PassOutputPin::Reseek(LONGLONG* current) {
  if (!filter_->input_->IsConnected()) return;
  const LONGLONG length = filter_->input_->Length();
  // Start of the last chunk: for a length of 10000, (9999 / 4096) × 4096 = 8192; for an empty
  // stream, 0.
  const LONGLONG last = length > 0 ? (length - 1) / kChunk * kChunk : 0;
  // Rounds down to the start of a chunk: 5000 becomes 4096, and a negative position becomes 0.
  const LONGLONG p = *current < 0 ? 0 : *current / kChunk * kChunk;
  *current = p > last ? last : p;
  // The first sample after the seek is marked discontinuous, because its time jumps.
  filter_->input_->discontinuity_ = true;
}

// ---- Filter -------------------------------------------------------------------

PassFilter::PassFilter(IUnknown* outer)
    : CBaseFilter("pass filter", outer, &lock_, CLSID_PassFilter) {}

PassFilter::~PassFilter() {
  delete input_;
  delete output_;
}

CUnknown* PassFilter::CreateInstance(IUnknown* outer, HRESULT* hr) {
  auto* f = new (std::nothrow) PassFilter(outer);
  if (!f) {
    *hr = E_OUTOFMEMORY;
    return nullptr;
  }
  // Both pins use the filter's lock_; a failure reported through hr by either pin constructor is
  // not checked here, only a failed allocation.
  f->input_ = new (std::nothrow) PassInputPin(f, &f->lock_, hr);
  f->output_ = new (std::nothrow) PassOutputPin(f, &f->lock_, hr);
  if (!f->input_ || !f->output_) {
    *hr = E_OUTOFMEMORY;
    // The destructor deletes both pins, and deleting a pin that failed to allocate (null) does
    // nothing.
    delete f;
    return nullptr;
  }
  return f;
}

// ---- Module -------------------------------------------------------------------

const AMOVIESETUP_MEDIATYPE kInputTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_PassStream}};
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
// The third field marks Output as the output pin; each pin lists one media type.
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, kInputTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, kOutputTypes},
};
const AMOVIESETUP_FILTER kSetup = {&CLSID_PassFilter, u"Kest Pass-through Test Filter",
                                   MERIT_NORMAL, 2, kPins};

// Key under HKEY_CLASSES_ROOT for the stream type and subtype, used for both registration and
// removal.
std::string mediaTypeKey() {
  return "Media Type\\" + GuidToString(MEDIATYPE_Stream) + "\\" +
         GuidToString(MEDIASUBTYPE_PassStream);
}
// Key that maps the file extension to the source filter and media type.
std::string extensionKey() { return std::string("Media Type\\Extensions\\") + kExtension; }

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"Kest Pass-through Test Filter", &CLSID_PassFilter, PassFilter::CreateInstance, nullptr,
     &kSetup},
};
// Must match the number of entries in g_Templates.
int g_cTemplates = 1;

KEST_COM_EXPORT HRESULT DllRegisterServer() {
  plat::HKEY key = nullptr;
  if (plat::RegCreateKeyExA(plat::HKEY_CLASSES_ROOT, mediaTypeKey().c_str(), 0, "REG_SZ",
                            plat::REG_OPTION_NON_VOLATILE, plat::KEY_WRITE, nullptr, &key,
                            nullptr) == plat::ERROR_SUCCESS) {
    // The async reader is named as the source, and the "0" value holds the check bytes for
    // recognizing files by content.
    RegSetStringValue(key, "Source Filter", GuidToString(CLSID_AsyncReader));
    RegSetStringValue(key, "0", kCheckBytes);
    plat::RegCloseKey(key);
  }
  if (plat::RegCreateKeyExA(plat::HKEY_CLASSES_ROOT, extensionKey().c_str(), 0, "REG_SZ",
                            plat::REG_OPTION_NON_VOLATILE, plat::KEY_WRITE, nullptr, &key,
                            nullptr) == plat::ERROR_SUCCESS) {
    RegSetStringValue(key, "Source Filter", GuidToString(CLSID_AsyncReader));
    RegSetStringValue(key, "Media Type", GuidToString(MEDIATYPE_Stream));
    RegSetStringValue(key, "Subtype", GuidToString(MEDIASUBTYPE_PassStream));
    plat::RegCloseKey(key);
  }
  // Any key that can't be created is skipped; the result returned is that of registering the
  // filter template.
  return AMovieDllRegisterServer2(TRUE);
}

KEST_COM_EXPORT HRESULT DllUnregisterServer() {
  // Both keys are deleted before the filter template is unregistered, and their results are not
  // checked.
  plat::RegDeleteKeyA(plat::HKEY_CLASSES_ROOT, extensionKey().c_str());
  plat::RegDeleteKeyA(plat::HKEY_CLASSES_ROOT, mediaTypeKey().c_str());
  return AMovieDllRegisterServer2(FALSE);
}
