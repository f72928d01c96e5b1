// CSonamer: the encoder's analysis object, the one class that the Sonamer
// library exports. One object holds the whole state of the analysis of a run:
// the transform front end, the signal classifiers, the psychoacoustic
// quantiser and the bitrate correction between passes. One thread drives an
// object; it has no lock.
//
// The fields follow the object's fixed declaration order: the encoder program
// is built from this same declaration and reads globalQuant inline
// (GetM_Corrquant), so the layout is part of the library's interface.
//
// Call protocol: construct; SetParam; per chunk of eight frames Process, then
// Ret_man / GetOldMan; after a pass CorrBitr with the measured bitrate; while
// it returns 0, ProcessCorr per stored frame under a per-frame multiplier
// times GetM_Corrquant().
#pragma once

#include <cstdint>

#include "analysis/cmp_up_down.h"
#include "analysis/mdct_interface.h"
#include "analysis/mdct_predfiltr.h"
#include "analysis/psy_model.h"
#include "analysis/second_corr.h"
#include "analysis/switch_recogn.h"

#define SONAMER_EXPORT __attribute__((visibility("default")))
#define SONAMER_LOCAL __attribute__((visibility("hidden")))

class SONAMER_EXPORT CSonamer {
 public:
  // Frames per chunk, samples per frame, and the samples of each channel
  // buffer that Process reads: the last 512 of the previous chunk, then the
  // chunk's 8192 new ones.
  static constexpr int kChunkFrames = 8;
  static constexpr int kFrameLength = 1024;
  static constexpr int kLookBack = 512;
  static constexpr int kChannelSamples = kLookBack + kChunkFrames * kFrameLength;

  // The object with the bitrate window lo < bitrate < hi in bit/s. Aborts
  // the process with a message when a work buffer cannot be allocated.
  CSonamer(int lo, int hi);
  ~CSonamer();
  // The object owns its buffers: copying would leave two owners.
  CSonamer(const CSonamer&) = delete;
  CSonamer& operator=(const CSonamer&) = delete;

  // Prepares a pass: the initial global quantiser and its scale pair, a fresh
  // psychoacoustic state, and the bitrate window (the correction history
  // stays). Call before the first Process.
  void SetParam(int lo, int hi);

  // Analyses one chunk. channels[c] points at kChannelSamples samples of
  // channel c (only read); records at eight frame records. Fills spectrum,
  // hitData, cmpUpDown, postHit and hitCandidate of all eight, and envelope
  // and quantIndex of records 0..7, or only 4..7 in the first call after
  // construction or after a CorrBitr that returned 0. Returns 0.
  int Process(const float* const channels[2], MdctInterfaceData* records);
  // Process in two steps, for a caller that quantises the frames of one
  // chunk while the next is analysed on another thread: Analyse is Process
  // but for the psychoacoustic quantiser (envelope and quantIndex stay as
  // they are); Quantise then quantises one record of it under its frame
  // mode (Ret_man), and is called for the records that Process quantises,
  // in their order. The two touch no state in common, so one thread may
  // quantise the records of a chunk while another analyses a later chunk;
  // the results are those of Process.
  int Analyse(const float* const channels[2], MdctInterfaceData* records);
  void Quantise(MdctInterfaceData* record, int mode);

  // Frame mode 0..8 under which frame k (low three bits) of the latest chunk
  // was quantised.
  int Ret_man(int k) const;
  // out[0] = mode value of the latest chunk's frame mode, out[1] = classA,
  // out[2] = classB, out[3] = bandwidthClass.
  void GetOldMan(int out[4]) const;
  // The quantiser's scale pair; the address is stable for the object's life.
  float* GetQants();

  // After a pass that measured `bitrate` bit/s: 1 when the quantiser search
  // is over (nothing changes), else 0 with a new global quantiser.
  int CorrBitr(double bitrate);
  double GetM_Corrquant() const { return globalQuant; }
  // Makes q the global quantiser, as the quantiser the latest pass was
  // coded with: the next CorrBitr takes its measurement as one of q. A run
  // that continues the search of earlier runs replays their passes from
  // their log this way, each pass with the quantiser it really had.
  void SetM_Corrquant(double q);
  // Re-quantises a stored record under the quantiser value corr: rewrites
  // quantIndex[c][0..23] from the envelope that Process left.
  void ProcessCorr(MdctInterfaceData* record, double corr);
  // Sets the bitrate window of the correction only.
  void SetRange(int lo, int hi);

  int32_t modeCounts[16];         // class-code counts of the chunk's 16 windows (3 groups of 4)
  float* work[2][3];              // per half: mid, channel 0, channel 1 (4608 floats each)
  int32_t halfLR[2][2];           // up/down measure per half and channel
  int32_t buffersAllocated;       // 1 once work is allocated
  int32_t prevLR[2];              // second-half measures of the previous chunk
  int32_t processCount;           // chunks since construction or the last restarting correction
  double modeValueSum;            // sum of those chunks' mode values
  int32_t frameMode;              // frame mode 0..8 of the latest chunk
  int32_t classA;                 // latest chunk's classes: 0, 64, 128 or 192
  int32_t classB;
  int32_t bandwidthClass;
  CSwitchRecogn switchRecogn[2];  // per half-chunk
  CCmpUpDown comparators[4];      // ch0 half0, ch0 half1, ch1 half0, ch1 half1
  S_Mdct_Predfiltr predfiltr;     // per-frame transform front end
  float scale[2];                 // the quantiser's scale pair
  int32_t quantMode[8];           // mode each frame of the latest chunk was quantised with
  double globalQuant;             // global quantiser value
  PsyModel psy;                   // psychoacoustic quantiser state
  SecondCorr secondCorr;          // quantiser and bitrate history of the correction

 private:
  // The per-half analysis as a sequential routine, counting into modeCounts.
  SONAMER_LOCAL void CompSens(const float* const channels[2], int half);
  // Signal analysis of half h of the chunk: class-code counts into counts,
  // up/down measures into halfLR[h].
  SONAMER_LOCAL void AnalyseHalf(const float* const channels[2], int half, int32_t counts[16]);
  // Its two parts, which share nothing they write: the switch recognition
  // (counts) and the up/down comparison (halfLR[h]).
  SONAMER_LOCAL void RecogniseHalf(const float* const channels[2], int half, int32_t counts[16]);
  SONAMER_LOCAL void CompareHalf(const float* const channels[2], int half);
  SONAMER_LOCAL void AllocateWork();
};

// Beside the class: the threads that Process may use in every object of the
// library from now on (1 or 2: everything on the calling thread; 3 or more:
// two helpers analyse the halves of a chunk; 0 or less: as many as the
// process is allowed, plat::AllowedThreads). A program hands in the count
// it read once, so that its own setting also holds here.
extern "C" SONAMER_EXPORT void SetSonamerThreads(int threads);
