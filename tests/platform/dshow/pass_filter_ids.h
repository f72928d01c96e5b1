// Identifiers of the pass-through test filter module (pass_filter.cpp).
#pragma once

#include "platform/dshow/interfaces.h"

namespace passfilter {

inline constexpr CLSID CLSID_PassFilter = {0x7E3A1C52, 0x5B0D, 0x4C1E,
                                           {0x9A, 0x77, 0x3D, 0x2B, 0x6E, 0x1F, 0x0A, 0x01}};
inline constexpr GUID MEDIASUBTYPE_PassStream = {0x7E3A1C52, 0x5B0D, 0x4C1E,
                                                 {0x9A, 0x77, 0x3D, 0x2B, 0x6E, 0x1F, 0x0A, 0x02}};
// Files of the test stream begin with these bytes.
inline constexpr char kMagic[4] = {'K', 'P', 'S', 'S'};
inline constexpr const char* kCheckBytes = "0,4,,4B505353";
inline constexpr const char* kExtension = ".kpass";
inline constexpr const char* kFilterName = "Kest Pass-through Test Filter";
// Bytes per delivered sample; one byte of the file lasts one time unit
// (100 ns), so sample k starts at 4096 k.
inline constexpr LONG kChunk = 4096;

}  // namespace passfilter
