// The driver's per-frame statistics of the first pass and the correction
// multipliers computed from them. Kept apart from the pass control so that
// the driver's code does not meet the curve's own names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kest {

class DebugDumps;

class FrameStats {
 public:
  FrameStats();
  ~FrameStats();
  FrameStats(const FrameStats&) = delete;
  FrameStats& operator=(const FrameStats&) = delete;

  // n entries, each with multiplier 1 (the global quantiser unchanged).
  void Reset(size_t n);
  size_t size() const;

  // The mode of record z.
  void SetMode(size_t z, int32_t man);
  // The weighted coded size of frame z at position k of its block, from the
  // kernel's frame size and hit size.
  void SetCodedSize(size_t z, int32_t size, int32_t hitSize, int k);
  // The correction curve over the first n frames; with dumps set, its
  // smoothing samples and log lines go there.
  void ComputeCurve(int n, DebugDumps* dumps);
  double Multiplier(size_t z) const;

 private:
  struct Entries;
  Entries* entries_;
};

}  // namespace kest
