// Identifiers of the Kest audio decoder filter: its class, the compressed
// stream's media subtype and the names the module registers.
#pragma once

#include "platform/dshow/interfaces.h"

namespace kestfilter {

inline constexpr CLSID CLSID_KestAudioDecoder = {0xF607776E, 0x2101, 0x491A,
                                                 {0x92, 0x65, 0x9F, 0x7C, 0xB6, 0x7C, 0x6B, 0xBB}};
inline constexpr GUID MEDIASUBTYPE_Kest = {0xA721EC58, 0x6FFB, 0x47B3,
                                           {0x88, 0x05, 0xAD, 0x75, 0xE0, 0x41, 0x7C, 0x26}};
// The output subtype written into the filter's registration (the pin itself
// offers and accepts plain PCM).
inline constexpr GUID MEDIASUBTYPE_KestRegisteredOutput = {
    0x00005382, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xBB, 0x00, 0x38, 0x9B, 0x71}};

inline constexpr const char16_t* kFilterName = u"Kest Audio Decoder";
inline constexpr const char* kFilterNameNarrow = "Kest Audio Decoder";
inline constexpr const char* kTitle = "Hello, world!!!";

// Registry value that receives the leading ID3v2 tag of the last stream opened.
inline constexpr const char* kId3KeyPath = "Software\\Brannok\\BK_codec";
inline constexpr const char* kId3ValueName = "ID3v2";

// Seeking capabilities: absolute, forwards, backwards, stop position, duration.
inline constexpr DWORD kSeekingCapabilities = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards |
                                              AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetStopPos |
                                              AM_SEEKING_CanGetDuration;
static_assert(kSeekingCapabilities == 55);

// Bytes of one decoded frame: 1024 stereo 16-bit sample frames.
inline constexpr LONG kFrameBytes = 4096;
// Size of the output buffer the output pin asks for.
inline constexpr LONG kOutputBufferBytes = 65536;

}  // namespace kestfilter
