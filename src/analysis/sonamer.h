// CSonamer: the encoder's analysis object. One object holds the whole state
// of the analysis of a run: signal classifiers, psychoacoustic quantiser and
// the frame modes of the latest chunk. The fields follow the object's fixed
// declaration order; the encoder program is built from this same declaration.
//
// Still to come with the chunk driver: the per-frame transform front end
// (between `comparators` and `scale`), the bitrate correction state (after
// `psy`), and the members Process, SetParam, CorrBitr, ProcessCorr, the
// constructor and the destructor.
#pragma once

#include <cstdint>

#include "analysis/cmp_up_down.h"
#include "analysis/mdct_interface.h"
#include "analysis/psy_model.h"
#include "analysis/switch_recogn.h"

class CSonamer {
 public:
  // Frame mode 0..8 under which frame k (low three bits) of the latest chunk
  // was quantised.
  int Ret_man(int k) const { return quantMode[k & 7]; }
  // The quantiser's scale pair; the address is stable for the object's life.
  float* GetQants() { return scale; }
  double GetM_Corrquant() const { return globalQuant; }

  int32_t modeCounts[16];       // class-code counts of the chunk's 16 windows (3 groups of 4)
  float* work[2][3];            // per half: mid, channel 0, channel 1 (4608 floats each)
  int32_t halfLR[2][2];         // up/down measure per half and channel
  int32_t buffersAllocated;     // 1 once work is allocated
  int32_t prevLR[2];            // second-half measures of the previous chunk
  int32_t processCount;         // chunks since construction or the last restarting correction
  double modeValueSum;          // sum of those chunks' mode values
  int32_t frameMode;            // frame mode 0..8 of the latest chunk
  int32_t classA;               // latest chunk's classes: 0, 64, 128 or 192
  int32_t classB;
  int32_t bandwidthClass;
  CSwitchRecogn switchRecogn[2];  // per half-chunk
  CCmpUpDown comparators[4];      // ch0 half0, ch0 half1, ch1 half0, ch1 half1
  float scale[2];               // the quantiser's scale pair
  int32_t quantMode[8];         // mode each frame of the latest chunk was quantised with
  double globalQuant;           // global quantiser value
  PsyModel psy;                 // psychoacoustic quantiser state
};
