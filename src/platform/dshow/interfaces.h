// Media-graph interfaces and structures: filters, pins, enumerators,
// allocators, samples, the asynchronous reader, seeking and media content.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/com.h"

// Times are in 100-ns units.
using REFERENCE_TIME = LONGLONG;

// ---- Identifiers --------------------------------------------------------
inline constexpr IID IID_IMediaFilter = {0x56A86899, 0x0AD4, 0x11CE,
                                         {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// Each identifier is inline constexpr, so every file that includes this header shares one
// definition and can use it in constant expressions.
inline constexpr IID IID_IBaseFilter = {0x56A86895, 0x0AD4, 0x11CE,
                                        {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IPin = {0x56A86891, 0x0AD4, 0x11CE,
                                 {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IEnumPins = {0x56A86892, 0x0AD4, 0x11CE,
                                      {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IEnumMediaTypes = {0x89C31040, 0x846B, 0x11CE,
                                            {0x97, 0xD3, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr IID IID_IMemInputPin = {0x56A8689D, 0x0AD4, 0x11CE,
                                         {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMemAllocator = {0x56A8689C, 0x0AD4, 0x11CE,
                                          {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaSample = {0x56A8689A, 0x0AD4, 0x11CE,
                                         {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IAsyncReader = {0x56A868AA, 0x0AD4, 0x11CE,
                                         {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IQualityControl = {0x56A868A5, 0x0AD4, 0x11CE,
                                            {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IReferenceClock = {0x56A86897, 0x0AD4, 0x11CE,
                                            {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaSeeking = {0x36B73880, 0xC2C8, 0x11CF,
                                          {0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60}};
inline constexpr IID IID_IAMMediaContent = {0xFA2AA8F4, 0x8B62, 0x11D0,
                                            {0xA5, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};

// Values for the majortype, subtype and formattype fields of AM_MEDIA_TYPE. A field left at
// GUID_NULL acts as a wildcard in CMediaType::MatchesPartial instead.
inline constexpr GUID MEDIATYPE_Stream = {0xE436EB83, 0x524F, 0x11CE,
                                          {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID MEDIATYPE_Audio = {0x73647561, 0x0000, 0x0010,
                                         {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIASUBTYPE_PCM = {0x00000001, 0x0000, 0x0010,
                                          {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID FORMAT_WaveFormatEx = {0x05589F81, 0xC356, 0x11CE,
                                             {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID FORMAT_None = {0x0F6417D6, 0xC318, 0x11D0,
                                     {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// Time formats for the format arguments of IMediaSeeking. The LONGLONG positions it takes and
// returns are read in whichever of these is current.
inline constexpr GUID TIME_FORMAT_MEDIA_TIME = {0x7B785574, 0x8C82, 0x11CF,
                                                {0xBC, 0x0C, 0x00, 0xAA, 0x00, 0xAC, 0x74, 0xF6}};
inline constexpr GUID TIME_FORMAT_FRAME = {0x7B785570, 0x8C82, 0x11CF,
                                           {0xBC, 0x0C, 0x00, 0xAA, 0x00, 0xAC, 0x74, 0xF6}};
inline constexpr GUID TIME_FORMAT_BYTE = {0x7B785572, 0x8C82, 0x11CF,
                                          {0xBC, 0x0C, 0x00, 0xAA, 0x00, 0xAC, 0x74, 0xF6}};
// The system's asynchronous file source.
inline constexpr CLSID CLSID_AsyncReader = {0xE436EBB5, 0x524F, 0x11CE,
                                            {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr CLSID CLSID_MemoryAllocator = {0x1E651CC0, 0xB199, 0x11D0,
                                                {0x82, 0x12, 0x00, 0xC0, 0x4F, 0xC3, 0x2C, 0x45}};

// ---- Result codes of the media graph -----------------------------------
constexpr HRESULT VFW_S_NO_MORE_ITEMS = 0x00040103;
// The VFW_S_ codes have the top bit clear, so SUCCEEDED accepts them. A caller that must tell one
// of them from S_OK has to compare the value, not just test SUCCEEDED.
constexpr HRESULT VFW_S_NO_STOP_TIME = 0x00040270;
// The failure codes are written as unsigned literals and cast, because values from 0x80000000 up
// do not fit a signed 32-bit HRESULT. The cast gives the negative value that FAILED tests for.
constexpr HRESULT VFW_E_INVALIDMEDIATYPE = static_cast<HRESULT>(0x80040200u);
constexpr HRESULT VFW_E_ENUM_OUT_OF_SYNC = static_cast<HRESULT>(0x80040203u);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = static_cast<HRESULT>(0x80040204u);
constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = static_cast<HRESULT>(0x80040207u);
constexpr HRESULT VFW_E_INVALID_DIRECTION = static_cast<HRESULT>(0x80040208u);
constexpr HRESULT VFW_E_NOT_CONNECTED = static_cast<HRESULT>(0x80040209u);
constexpr HRESULT VFW_E_NO_ALLOCATOR = static_cast<HRESULT>(0x8004020Au);
constexpr HRESULT VFW_E_RUNTIME_ERROR = static_cast<HRESULT>(0x8004020Bu);
constexpr HRESULT VFW_E_BUFFER_OVERFLOW = static_cast<HRESULT>(0x8004020Du);
constexpr HRESULT VFW_E_BADALIGN = static_cast<HRESULT>(0x8004020Eu);
constexpr HRESULT VFW_E_ALREADY_COMMITTED = static_cast<HRESULT>(0x8004020Fu);
constexpr HRESULT VFW_E_BUFFERS_OUTSTANDING = static_cast<HRESULT>(0x80040210u);
constexpr HRESULT VFW_E_NOT_COMMITTED = static_cast<HRESULT>(0x80040211u);
constexpr HRESULT VFW_E_SIZENOTSET = static_cast<HRESULT>(0x80040212u);
constexpr HRESULT VFW_E_NOT_FOUND = static_cast<HRESULT>(0x80040216u);
constexpr HRESULT VFW_E_CANNOT_CONNECT = static_cast<HRESULT>(0x80040217u);
constexpr HRESULT VFW_E_NOT_STOPPED = static_cast<HRESULT>(0x80040224u);
constexpr HRESULT VFW_E_WRONG_STATE = static_cast<HRESULT>(0x80040227u);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = static_cast<HRESULT>(0x8004022Au);
constexpr HRESULT VFW_E_TIMEOUT = static_cast<HRESULT>(0x8004022Eu);
constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = static_cast<HRESULT>(0x80040249u);
constexpr HRESULT VFW_E_MEDIA_TIME_NOT_SET = static_cast<HRESULT>(0x80040251u);

// ---- Structures ---------------------------------------------------------
struct AM_MEDIA_TYPE {
  // Copying the structure by value copies pbFormat and pUnk as raw pointers, so deep copies and
  // releases must go through CopyMediaType and FreeMediaType.
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  // Read only when bFixedSizeSamples is true; CMediaType::GetSampleSize reports 0 otherwise.
  ULONG lSampleSize;
  GUID formattype;
  // A held reference: FreeMediaType releases it and CopyMediaType adds one for each copy.
  IUnknown* pUnk;
  // Byte count of pbFormat. Zero means there is no format block, and the copy, compare and match
  // helpers then skip the block.
  ULONG cbFormat;
  BYTE* pbFormat;  // task memory (CoTaskMemAlloc), owned by the structure
};

// The audio format block; packed, 18 bytes, as stored in files and format
// blocks.
#pragma pack(push, 1)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
#pragma pack(pop)
// With 1-byte packing the fields sit at offsets 0, 2, 4, 8, 12, 14 and 16, giving 18 bytes.
// Natural alignment would keep those offsets but pad the end to 20, which would no longer match an
// 18-byte format block.
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 packed bytes");
static_assert(offsetof(WAVEFORMATEX, nSamplesPerSec) == 4 && offsetof(WAVEFORMATEX, nBlockAlign) == 12 &&
                  offsetof(WAVEFORMATEX, cbSize) == 16,
              "WAVEFORMATEX layout");
// The wFormatTag value for PCM data.
constexpr WORD WAVE_FORMAT_PCM = 1;

// Passed to IMemAllocator::SetProperties both as the request and to receive the values actually
// set. GetProperties and GetAllocatorRequirements also fill it.
struct ALLOCATOR_PROPERTIES {
  LONG cBuffers;
  LONG cbBuffer;
  LONG cbAlign;
  LONG cbPrefix;
};

enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

// These forward declarations let PIN_INFO and FILTER_INFO hold pointers to these interfaces before
// they are defined below.
struct IBaseFilter;
struct IFilterGraph;

struct PIN_INFO {
  IBaseFilter* pFilter;  // referenced; the caller releases it
  PIN_DIRECTION dir;
  // A fixed buffer of 128 wide characters, so a name with its terminator keeps at most 127 of
  // them.
  WCHAR achName[128];
};

struct FILTER_INFO {
  WCHAR achName[128];
  IFilterGraph* pGraph;  // referenced when not null; the caller releases it
};

enum QualityMessageType { Famine = 0, Flood = 1 };
// Passed by value to IQualityControl::Notify; Type picks Famine or Flood.
struct Quality {
  QualityMessageType Type;
  LONG Proportion;
  REFERENCE_TIME Late;
  REFERENCE_TIME TimeStamp;
};

// GetBuffer flags.
constexpr DWORD AM_GBF_PREVFRAMESKIPPED = 1;
// The GetBuffer flags are distinct bits that are ORed into its flags argument; NOTASYNCPOINT with
// NOWAIT gives 6.
constexpr DWORD AM_GBF_NOTASYNCPOINT = 2;
constexpr DWORD AM_GBF_NOWAIT = 4;

// Seeking capabilities and positioning flags.
constexpr DWORD AM_SEEKING_CanSeekAbsolute = 0x1;
// Capability bits that GetCapabilities reports ORed together. A source that can seek absolutely,
// forwards and backwards reports 0x7.
constexpr DWORD AM_SEEKING_CanSeekForwards = 0x2;
constexpr DWORD AM_SEEKING_CanSeekBackwards = 0x4;
constexpr DWORD AM_SEEKING_CanGetCurrentPos = 0x8;
constexpr DWORD AM_SEEKING_CanGetStopPos = 0x10;
constexpr DWORD AM_SEEKING_CanGetDuration = 0x20;
constexpr DWORD AM_SEEKING_CanPlayBackwards = 0x40;
constexpr DWORD AM_SEEKING_CanDoSegments = 0x80;
constexpr DWORD AM_SEEKING_Source = 0x100;

// The low two bits hold one positioning mode rather than independent flags, since
// IncrementalPositioning (0x3) equals Absolute|Relative. Test them with (flags &
// AM_SEEKING_PositioningBitsMask) == mode. For example, for 0x0B the mask gives 0x3, which is
// incremental, and bit 0x8 adds ReturnTime.
constexpr DWORD AM_SEEKING_NoPositioning = 0x0;
constexpr DWORD AM_SEEKING_AbsolutePositioning = 0x1;
constexpr DWORD AM_SEEKING_RelativePositioning = 0x2;
constexpr DWORD AM_SEEKING_IncrementalPositioning = 0x3;
constexpr DWORD AM_SEEKING_PositioningBitsMask = 0x3;
// Modifier bits above the mask, which combine with any mode.
constexpr DWORD AM_SEEKING_SeekToKeyFrame = 0x4;
constexpr DWORD AM_SEEKING_ReturnTime = 0x8;
constexpr DWORD AM_SEEKING_Segment = 0x10;
constexpr DWORD AM_SEEKING_NoFlush = 0x20;

// ---- Interfaces ---------------------------------------------------------
#define KEST_INTERFACE_END(name) \
 protected:                      \
  ~name() = default;

// Each interface ends with KEST_INTERFACE_END, which gives it a protected, non-virtual default
// destructor. Code holding an interface pointer therefore cannot delete it and must end its use
// with Release. The macro also leaves access at protected, so any member added after it cannot be
// called from outside.
struct IReferenceClock : IUnknown {
  virtual HRESULT GetTime(REFERENCE_TIME* time) = 0;
  KEST_INTERFACE_END(IReferenceClock)
};

// The graph a filter has joined. Filters of this system call nothing on it;
// it is only handed back through QueryFilterInfo.
struct IFilterGraph : IUnknown {
  KEST_INTERFACE_END(IFilterGraph)
};

// Declared ahead because IBaseFilter and IPin hand these out before their definitions below.
struct IPin;
struct IEnumPins;
struct IEnumMediaTypes;
struct IMediaSample;

// GetState takes a wait in milliseconds, unlike the 100-ns REFERENCE_TIME that Run takes.
struct IMediaFilter : IPersist {
  virtual HRESULT Stop() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Run(REFERENCE_TIME start) = 0;
  virtual HRESULT GetState(DWORD milliseconds, FILTER_STATE* state) = 0;
  virtual HRESULT SetSyncSource(IReferenceClock* clock) = 0;
  virtual HRESULT GetSyncSource(IReferenceClock** clock) = 0;
  KEST_INTERFACE_END(IMediaFilter)
};

struct IBaseFilter : IMediaFilter {
  virtual HRESULT EnumPins(IEnumPins** pins) = 0;
  virtual HRESULT FindPin(LPCWSTR id, IPin** pin) = 0;
  virtual HRESULT QueryFilterInfo(FILTER_INFO* info) = 0;
  virtual HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) = 0;
  virtual HRESULT QueryVendorInfo(LPWSTR* vendorInfo) = 0;
  KEST_INTERFACE_END(IBaseFilter)
};

struct IPin : IUnknown {
  virtual HRESULT Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT Disconnect() = 0;
  virtual HRESULT ConnectedTo(IPin** pin) = 0;
  // Fills a structure the caller provides, so the format block and pUnk placed in it become the
  // caller's to free with FreeMediaType.
  virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT QueryPinInfo(PIN_INFO* info) = 0;
  virtual HRESULT QueryDirection(PIN_DIRECTION* dir) = 0;
  virtual HRESULT QueryId(LPWSTR* id) = 0;
  virtual HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT EnumMediaTypes(IEnumMediaTypes** types) = 0;
  virtual HRESULT QueryInternalConnections(IPin** pins, ULONG* count) = 0;
  virtual HRESULT EndOfStream() = 0;
  virtual HRESULT BeginFlush() = 0;
  virtual HRESULT EndFlush() = 0;
  virtual HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) = 0;
  KEST_INTERFACE_END(IPin)
};

struct IEnumPins : IUnknown {
  // Next fills at most count entries of pins and reports through fetched how many it filled, so a
  // caller reads only that many. By the COM out-parameter rule, the caller releases each pin
  // returned.
  virtual HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumPins** copy) = 0;
  KEST_INTERFACE_END(IEnumPins)
};

// Each type handed out is task memory; free it with DeleteMediaType.
struct IEnumMediaTypes : IUnknown {
  virtual HRESULT Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumMediaTypes** copy) = 0;
  KEST_INTERFACE_END(IEnumMediaTypes)
};

struct IMediaSample : IUnknown {
  virtual HRESULT GetPointer(BYTE** buffer) = 0;
  // Returns LONG rather than HRESULT, as GetActualDataLength does, so neither can report a
  // failure.
  virtual LONG GetSize() = 0;
  virtual HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;
  // Times are passed by pointer in REFERENCE_TIME. GetMediaTime and SetMediaTime carry a separate
  // LONGLONG pair.
  virtual HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;
  virtual HRESULT IsSyncPoint() = 0;
  virtual HRESULT SetSyncPoint(BOOL sync) = 0;
  virtual HRESULT IsPreroll() = 0;
  virtual HRESULT SetPreroll(BOOL preroll) = 0;
  virtual LONG GetActualDataLength() = 0;
  virtual HRESULT SetActualDataLength(LONG length) = 0;
  virtual HRESULT GetMediaType(AM_MEDIA_TYPE** mt) = 0;
  virtual HRESULT SetMediaType(AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT IsDiscontinuity() = 0;
  virtual HRESULT SetDiscontinuity(BOOL discontinuity) = 0;
  virtual HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end) = 0;
  virtual HRESULT SetMediaTime(LONGLONG* start, LONGLONG* end) = 0;
  KEST_INTERFACE_END(IMediaSample)
};

struct IMemAllocator : IUnknown {
  virtual HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) = 0;
  virtual HRESULT GetProperties(ALLOCATOR_PROPERTIES* props) = 0;
  virtual HRESULT Commit() = 0;
  virtual HRESULT Decommit() = 0;
  // flags takes the AM_GBF_ bits defined above; start and end are REFERENCE_TIME pointers.
  virtual HRESULT GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end,
                            DWORD flags) = 0;
  virtual HRESULT ReleaseBuffer(IMediaSample* sample) = 0;
  KEST_INTERFACE_END(IMemAllocator)
};

struct IMemInputPin : IUnknown {
  virtual HRESULT GetAllocator(IMemAllocator** allocator) = 0;
  virtual HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) = 0;
  virtual HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) = 0;
  virtual HRESULT Receive(IMediaSample* sample) = 0;
  // processed reports how many of the count samples were taken.
  virtual HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) = 0;
  virtual HRESULT ReceiveCanBlock() = 0;
  KEST_INTERFACE_END(IMemInputPin)
};

// Pull-mode access to a byte stream. Only the synchronous members are part
// of this layer.
struct IAsyncReader : IUnknown {
  // Reads `length` bytes at `position`: S_OK when all were read, S_FALSE
  // when the stream ended first (the bytes present are read), a failure
  // code on a read error.
  virtual HRESULT SyncRead(LONGLONG position, LONG length, BYTE* buffer) = 0;
  // Reports sizes as LONGLONG to match the position argument of SyncRead, while a single SyncRead
  // is limited to a LONG length.
  virtual HRESULT Length(LONGLONG* total, LONGLONG* available) = 0;
  KEST_INTERFACE_END(IAsyncReader)
};

struct IQualityControl : IUnknown {
  virtual HRESULT Notify(IBaseFilter* self, Quality q) = 0;
  virtual HRESULT SetSink(IQualityControl* sink) = 0;
  KEST_INTERFACE_END(IQualityControl)
};

// Positions and durations are LONGLONG values in the current time format, which SetTimeFormat
// selects from the TIME_FORMAT_ identifiers. SetPositions takes an AM_SEEKING_ positioning mode
// plus modifier bits for each of its two positions.
struct IMediaSeeking : IUnknown {
  virtual HRESULT GetCapabilities(DWORD* capabilities) = 0;
  virtual HRESULT CheckCapabilities(DWORD* capabilities) = 0;
  virtual HRESULT IsFormatSupported(const GUID* format) = 0;
  virtual HRESULT QueryPreferredFormat(GUID* format) = 0;
  virtual HRESULT GetTimeFormat(GUID* format) = 0;
  virtual HRESULT IsUsingTimeFormat(const GUID* format) = 0;
  virtual HRESULT SetTimeFormat(const GUID* format) = 0;
  virtual HRESULT GetDuration(LONGLONG* duration) = 0;
  virtual HRESULT GetStopPosition(LONGLONG* stop) = 0;
  virtual HRESULT GetCurrentPosition(LONGLONG* current) = 0;
  virtual HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                    const GUID* sourceFormat) = 0;
  virtual HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop,
                               DWORD stopFlags) = 0;
  virtual HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) = 0;
  virtual HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) = 0;
  virtual HRESULT SetRate(double rate) = 0;
  virtual HRESULT GetRate(double* rate) = 0;
  virtual HRESULT GetPreroll(LONGLONG* preroll) = 0;
  KEST_INTERFACE_END(IMediaSeeking)
};

// Derives from IDispatch, so its slots follow those of IUnknown and IDispatch. Each getter returns
// a BSTR that the caller frees with SysFreeString, by the COM out-parameter rule.
struct IAMMediaContent : IDispatch {
  virtual HRESULT get_AuthorName(BSTR* value) = 0;
  virtual HRESULT get_Title(BSTR* value) = 0;
  virtual HRESULT get_Rating(BSTR* value) = 0;
  virtual HRESULT get_Description(BSTR* value) = 0;
  virtual HRESULT get_Copyright(BSTR* value) = 0;
  virtual HRESULT get_BaseURL(BSTR* value) = 0;
  virtual HRESULT get_LogoURL(BSTR* value) = 0;
  virtual HRESULT get_LogoIconURL(BSTR* value) = 0;
  virtual HRESULT get_WatermarkURL(BSTR* value) = 0;
  virtual HRESULT get_MoreInfoURL(BSTR* value) = 0;
  virtual HRESULT get_MoreInfoBannerImage(BSTR* value) = 0;
  virtual HRESULT get_MoreInfoBannerURL(BSTR* value) = 0;
  virtual HRESULT get_MoreInfoText(BSTR* value) = 0;
  KEST_INTERFACE_END(IAMMediaContent)
};
