// The Kest audio decoder filter: a pull-mode input pin that reads the
// compressed stream through the upstream IAsyncReader and decodes it on its
// own streaming thread, and an output pin that delivers 16-bit stereo PCM at
// 44100 Hz and answers IMediaSeeking and IAMMediaContent.
#pragma once

#include <atomic>
#include <memory>

#include "filter/decoder_stream.h"
#include "filter/filter_ids.h"
#include "filter/stream_source.h"
#include "platform/dshow/filter.h"
#include "platform/dshow/thread.h"

namespace kestfilter {

class CDecoderFilter;

// Commands of the streaming thread.
enum StreamCommand : DWORD { kCmdRun = 1, kCmdPause = 2, kCmdExit = 3 };

class CDecoderInputPin final : public CBaseInputPin, public CAMThread {
 public:
  CDecoderInputPin(CDecoderFilter* filter, CCritSec* lock, HRESULT* hr);
  ~CDecoderInputPin() override;

  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT CheckConnect(IPin* peer) override;
  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* peer) override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

  // The stream of the current connection, or null.
  DecoderStream* Stream() { return IsConnected() ? m_pStream.get() : nullptr; }
  // Sends exit to the streaming thread and waits for it to end.
  void StopThread();

  std::atomic<int32_t> m_bAbort{0};
  std::atomic<int32_t> m_bDiscontinuity{0};

 protected:
  DWORD ThreadProc() override;

 private:
  // One run: a new segment, then frames until the end, an abort or a
  // waiting command.
  void Stream(DecoderStream& stream);
  // Lets go of the stream source and the reader; the stream stays but no
  // longer points at them.
  void ReleaseSource();

  CDecoderFilter* m_pDecoder;
  IAsyncReader* m_pReader = nullptr;
  std::unique_ptr<StreamSource> m_pSource;
  std::unique_ptr<DecoderStream> m_pStream;
};

class CDecoderOutputPin final : public CBaseOutputPin, public IMediaSeeking, public IAMMediaContent {
 public:
  CDecoderOutputPin(CDecoderFilter* filter, CCritSec* lock, HRESULT* hr);
  ~CDecoderOutputPin() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;

  // IMediaSeeking
  HRESULT GetCapabilities(DWORD* capabilities) override;
  HRESULT CheckCapabilities(DWORD* capabilities) override;
  HRESULT IsFormatSupported(const GUID* format) override;
  HRESULT QueryPreferredFormat(GUID* format) override;
  HRESULT GetTimeFormat(GUID* format) override;
  HRESULT IsUsingTimeFormat(const GUID* format) override;
  HRESULT SetTimeFormat(const GUID* format) override;
  HRESULT GetDuration(LONGLONG* duration) override;
  HRESULT GetStopPosition(LONGLONG* stop) override;
  HRESULT GetCurrentPosition(LONGLONG* current) override;
  HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                            const GUID* sourceFormat) override;
  HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
  HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override;
  HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  HRESULT SetRate(double rate) override;
  HRESULT GetRate(double* rate) override;
  HRESULT GetPreroll(LONGLONG* preroll) override;

  // IDispatch
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* argError) override;
  // IAMMediaContent
  HRESULT get_AuthorName(BSTR* value) override;
  HRESULT get_Title(BSTR* value) override;
  HRESULT get_Rating(BSTR* value) override;
  HRESULT get_Description(BSTR* value) override;
  HRESULT get_Copyright(BSTR* value) override;
  HRESULT get_BaseURL(BSTR* value) override;
  HRESULT get_LogoURL(BSTR* value) override;
  HRESULT get_LogoIconURL(BSTR* value) override;
  HRESULT get_WatermarkURL(BSTR* value) override;
  HRESULT get_MoreInfoURL(BSTR* value) override;
  HRESULT get_MoreInfoBannerImage(BSTR* value) override;
  HRESULT get_MoreInfoBannerURL(BSTR* value) override;
  HRESULT get_MoreInfoText(BSTR* value) override;

 private:
  // Flushes downstream and pauses the streaming thread, runs `change`, then
  // ends both flushes (the thread starts a new segment); all under the
  // filter lock.
  template <class Change>
  void Reposition(Change change);

  CDecoderFilter* m_pDecoder;
};

class CDecoderFilter final : public CBaseFilter {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* hr);
  ~CDecoderFilter() override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  // From stopped: the output pin first (its allocator is committed before
  // the streaming thread starts), then the input pin.
  HRESULT Pause() override;

  CCritSec m_Lock;
  CDecoderInputPin* m_pInput = nullptr;
  CDecoderOutputPin* m_pOutput = nullptr;
  // Positions in 100-ns units and the rate, under m_Lock; the streaming
  // thread reads them without the lock, so they change only while it is
  // paused or does not exist.
  LONGLONG m_Current = 0;
  LONGLONG m_Duration = 0;
  LONGLONG m_Stop = 0;
  DWORD m_Capabilities = kSeekingCapabilities;
  double m_Rate = 1.0;

 private:
  explicit CDecoderFilter(IUnknown* outer);
};

}  // namespace kestfilter
