/*
 * Keeps one FrameStat per frame behind a pointer to an Entries struct. SetMode and SetCodedSize
 * fill them, ComputeCorrectionCurve turns them into multipliers, and Multiplier reads those back.
 * An index past the end is ignored when setting and reads as 1.0.
 */
#include "encoder/driver_stats.h"

#include "encoder/correction_curve.h"
#include "encoder/debug_dumps.h"

namespace kest {

struct FrameStats::Entries {
  std::vector<FrameStat> stats;
};

FrameStats::FrameStats() : entries_(new Entries) {}
FrameStats::~FrameStats() { delete entries_; }

void FrameStats::Reset(size_t n) { entries_->stats.assign(n, FrameStat{1.0, 0.0, 0, 0}); }
size_t FrameStats::size() const { return entries_->stats.size(); }

void FrameStats::SetMode(size_t z, int32_t man) {
  if (z < entries_->stats.size()) entries_->stats[z].man = man;
}

void FrameStats::SetCodedSize(size_t z, int32_t size, int32_t hitSize, int k) {
  if (z < entries_->stats.size()) entries_->stats[z].wsize = WeightedFrameSize(size, hitSize, k);
}

void FrameStats::ComputeCurve(int n, DebugDumps* dumps) {
  // Clamped to the stored entries, so the curve never reads past them: n = 500 with 300 entries
  // runs over 300 frames.
  if (n > int(entries_->stats.size())) n = int(entries_->stats.size());
  CurveFrameHook hook = nullptr;
  if (dumps) {
    // Has no captures, so it converts to the plain function pointer CurveFrameHook. The DebugDumps
    // arrive through the context argument, which is the last argument below.
    hook = [](void* context, int frame, int row, int ratioClass, const FrameStat& stat) {
      DebugDumps& d = *static_cast<DebugDumps*>(context);
      d.WriteSmoothingSample(row, stat.mult, stat.ratio);
      d.CurveLogLine(frame, row, stat.wsize, stat.ratio, ratioClass, stat.mult);
    };
  }
  ComputeCorrectionCurve(entries_->stats.data(), n, hook, dumps);
}

double FrameStats::Multiplier(size_t z) const {
  return z < entries_->stats.size() ? entries_->stats[z].mult : 1.0;
}

}  // namespace kest
