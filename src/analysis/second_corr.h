// Bitrate correction between encoding passes: the history of the quantiser
// values tried and the bitrates they gave, and the choice of the next
// quantiser. After the first pass the proposal comes from a fixed bitrate
// model shifted to pass through the measurement; after later passes from the
// line through the two most useful earlier measurements.
#pragma once

#include <cstdint>

namespace kest {

// Quantiser value of the first pass, and of every restart of the search.
constexpr double kInitialQuant = 3.89061;
// What CorrectMan returns when no further step is possible.
constexpr double kSearchOver = -1000.0;
// Entries of the history.
constexpr int kCorrHistory = 16;

// Bitrate in bit/s by quantiser value 0..8 (rows) and mean mode value class
// (mean + 128) / 32, 0..8 (columns).
extern const int32_t BitrateModel[9][9];

// The scale pair of a quantiser value q: A = 1.6 exp(0.75 q - 3) scales the
// allowed noise of bands 0..14, B = 0.95 exp((0.75 q - 3) / 2) that of bands
// 15..23. Computed in double, stored as float.
void ScalePair(double q, float pair[2]);

}  // namespace kest

struct SecondCorr {
  double quant[kest::kCorrHistory];    // quantiser of each pass
  double bitrate[kest::kCorrHistory];  // measured bitrate of each pass
  double lo;                           // bitrate window, bit/s
  double hi;
  double meanModeValue;                // mean mode value of the last measured pass
  int32_t pass;                        // index of the latest entry of quant

  // Window set, history restarted at the initial quantiser.
  void FullInit(double low, double high);
  // Window set; the history stays.
  void Init(double low, double high);

  // Records the measured bitrate of the pass run with quant[pass] and
  // returns the next quantiser value, or kSearchOver when no further step
  // is possible (a flat line through the measurements, or a full history).
  double CorrectMan(double measured);
  // Records that the latest pass was coded with q, whatever value the
  // search had proposed for it: the next CorrectMan measures against q.
  void TakeQuant(double q) { quant[pass] = q; }

  int IsInRange(double x) const { return lo < x && x < hi ? 1 : 0; }
  double GetLastArg() const { return quant[pass]; }

 private:
  double Restart();
  double ModelStep(double measured, double target) const;
  double SecantStep(int n, double target, bool* flat) const;
};
