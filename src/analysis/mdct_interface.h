// The per-frame record that carries one 1024-sample stereo frame from the
// analysis to the encoder kernel, and through the encoder's side files. Its
// layout is shared by the analysis library, the kernel and the console
// encoder: little-endian 4-byte fields, no gaps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/records.h"

struct MdctInterfaceData {
  float spectrum[2][1024];    // MDCT lines per channel (later the kernel's reconstruction)
  float timeSignal[2][1024];  // input samples stored by the encoder for hit compensation
  HitData hitData[2];         // hit data per channel
  float envelope[2][32];      // allowed noise per psychoacoustic band (0..23 used)
  int32_t quantIndex[2][32];  // quantiser index per band (0..28 used)
  int32_t cmpUpDown[2];       // up/down comparison measure per channel, 0..255
  int32_t postHit;            // 1 on the three frames after a placed hit
  int32_t hitCandidate;       // 1 when the hit detector saw a candidate
};
static_assert(offsetof(MdctInterfaceData, spectrum) == 0);
static_assert(offsetof(MdctInterfaceData, timeSignal) == 8192);
static_assert(offsetof(MdctInterfaceData, hitData) == 16384);
static_assert(offsetof(MdctInterfaceData, envelope) == 19488);
static_assert(offsetof(MdctInterfaceData, quantIndex) == 19744);
static_assert(offsetof(MdctInterfaceData, cmpUpDown) == 20000);
static_assert(offsetof(MdctInterfaceData, postHit) == 20008);
static_assert(offsetof(MdctInterfaceData, hitCandidate) == 20012);
static_assert(sizeof(MdctInterfaceData) == 20016);
