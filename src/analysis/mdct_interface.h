// The per-frame record that the analysis fills, the encoder kernel quantises
// and the encoder stores in its side files. Its layout is shared by three
// deliverables and written to disk, so every offset is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/bitstream/records.h"

struct MdctInterfaceData {
  float spectrum[2][1024];    // MDCT lines per channel (the kernel later overwrites them)
  float timeSignal[2][1024];  // input samples, stored by the encoder for hit compensation
  HitData hitData[2];         // hit data per channel
  float envelope[2][32];      // allowed noise amplitude of bands 0..23 (24..31 unused)
  int32_t quantIndex[2][32];  // band quantiser index, 0..28 written by the analysis
  int32_t cmpUpDown[2];       // up/down measure 0..255 per channel
  int32_t postHit;            // 1 in the three frames after a placed hit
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
