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
#include "platform/dshow/seeking.h"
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

class CDecoderOutputPin final : public CBaseOutputPin, public CMediaTimeSeeking, public IAMMediaContent {
 public:
  CDecoderOutputPin(CDecoderFilter* filter, CCritSec* lock, HRESULT* hr);
  ~CDecoderOutputPin() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;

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
  // Repositioning: downstream and the streaming thread flushed; a stream is
  // entered again at the start of the block that holds the position.
  void BeginReposition() override;
  void EndReposition() override;
  void Reseek(LONGLONG* current) override;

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
  // Holds the positions and the rate too (its seeking part), under m_Lock.
  CDecoderOutputPin* m_pOutput = nullptr;

 private:
  explicit CDecoderFilter(IUnknown* outer);
};

}  // namespace kestfilter
