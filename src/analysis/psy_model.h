// Psychoacoustic quantiser: turns one frame's MDCT spectrum into the per-band
// allowed noise envelope and the band quantiser indices of the frame record.
// Band energies are spread over neighbouring bands and the last three frames,
// the band amplitude is smoothed over time, and per-band tonal states (driven
// by how long lines have been quantised to zero) lower the allowed noise. The
// model quantises the lines itself, in mid/side form, to keep its zero-run
// counters and stereo balances.
#pragma once

#include <cstdint>

#include "analysis/analysis_forms.h"
#include "analysis/mdct_interface.h"
#include "decoder/signal/dequant.h"

namespace kest {

// The model's line quantisation of lines 0..n-1, rounding half away from
// zero in single precision: with one channel (s1 null) qMid[i] = qSide[i] =
// round(s0[i] / step0(i)); with two, u = s0[i] / step0(i) / 4 and v =
// s1[i] / step1(i) / 4 give qMid[i] = round(u + v) and qSide[i] =
// round(u - v). The plain routine is the reference; the SIMD one beside it
// gives the same bits, and the model uses the form chosen in
// analysis_forms.h.
void PsyQuantiseLines_c(const float* s0, const float* s1, PsyLineSteps step0, PsyLineSteps step1, int n,
                        int32_t* qMid, int32_t* qSide);
#if defined(__x86_64__)
void PsyQuantiseLines_avx2(const float* s0, const float* s1, PsyLineSteps step0, PsyLineSteps step1, int n,
                           int32_t* qMid, int32_t* qSide);
#endif

}  // namespace kest

class PsyModel {
 public:
  int32_t channels = 0;              // channel count, 1 or 2
  int32_t firstCall = 0;             // 1 after Begin, cleared after every frame
  float scaled[2][1024] = {};        // the frame's lines times 32767 (0..703 written)
  int32_t zeroRun[1024] = {};        // frames in a row a line's mid value was 0
  int32_t bandState[24] = {};        // tonal state 0..3 per band
  float smooth[2][24] = {};          // time-smoothed band amplitude
  float energy[2][24] = {};          // band energy; bands 15..23 summed over channels
  float amp[2][24] = {};             // sqrt(energy)
  float spread[2][8][24] = {};       // history of band-spread energies per slot
  float noise[2][24] = {};           // allowed noise amplitude
  float smooth2[2][24] = {};         // as smooth, from per-channel energies
  float noise2[2][24] = {};          // as noise, from per-channel energies
  float energy2[2][24] = {};         // band energy per channel
  float amp2[2][24] = {};            // sqrt(energy2)
  float spread2[2][8][24] = {};      // as spread, from energy2
  int32_t balance[24] = {};          // decaying sum of mid^2 - side^2 per band
  int32_t qMid[1024] = {};           // quantised mid (or mono) lines
  int32_t qSide[1024] = {};          // quantised side lines
  int32_t historySlot = 0;           // current history slot 0..7
  float basePair[2] = {};            // scale pair the analysis works under
  float curPair[2] = {};             // latest correction pair
  kest::DequantTables steps = {};    // per-line steps of the current frame

  // Starts the model for channels (1 or 2; other counts are taken as the
  // nearest of these); pair, when given, becomes the base pair.
  void Begin(int channelCount, const float* pair);
  void SetCorr(const float pair[2]);

  // Re-quantises a record under curPair without analysing it again: its
  // envelope (computed under basePair) is rescaled by curPair / basePair into
  // the working thresholds, and quantIndex[c][0..23] is recomputed from them.
  // The envelope is only read; quantIndex[c][24..31] is not touched.
  void ProcessCorr(MdctInterfaceData* record);

  // Analyses one frame: reads spectrum and postHit of the record, writes
  // envelope[c][0..23] and quantIndex[c][0..28]. A null modeValue counts as 0.
  void ProcessPsy(MdctInterfaceData* record, const int* modeValue);

  // Per-channel core: spreading, smoothing, thresholds and tonal correction.
  void RKT_make_quants(int c);
  // Zero-run counters from the frame's quantised mid lines.
  void RKT_classic_update_correction();
  // Tonal states (from channel 0) and their division of the thresholds.
  void RKT_classic_correct_quants(int c);

 private:
  float Threshold(const float history[8][24], float smoothed, float amplitude, int band) const;
  void QuantiseLines(const MdctInterfaceData& record);
};
