// The encoder's two channels to its controlling application: the progress
// value in the registry (per mille) and the named stop event; and the
// progress line on standard error, reported at most every 500 ms. Each line
// ends with a carriage return, so on a terminal the next one overwrites it;
// when standard error is not a terminal, the last line of a pass ends with a
// newline as well, so a log of it ends its last line.
#pragma once

#include <cstdint>

#include "platform/event.h"
#include "platform/registry.h"
#include "platform/tick.h"

namespace kest {

class WaveFile;

inline constexpr char kProgressKeyPath[] = "SOFTWARE\\Brannok";
inline constexpr char kProgressValueName[] = "encode_progress";
inline constexpr char kStopEventName[] = "Codec_terminator_{E0B9A28C-6E6A-44b5-9C15-3429ACC02A98}";
inline constexpr uint32_t kReportIntervalMs = 500;

using TickSource = uint32_t (*)();

struct ProgressState {
  plat::HKEY key = nullptr;          // progress key, null when it does not exist
  plat::HANDLE stopEvent = nullptr;  // the named stop event
  uint32_t startTick = 0;            // tick at the start of the pass's frame loop
  uint32_t nextReport = 0;           // tick at which the next report is due
  uint32_t now = 0;                  // tick of the latest check
  TickSource tick = plat::GetTickCount;
  bool endLastLine = false;          // a pass's last progress line gets a newline
};

// Opens the progress key (it is never created) and creates or opens the
// manual-reset stop event, not signalled; notes whether standard error is a
// terminal (endLastLine when it is not). Returns 0 when no event results.
int OpenProgressChannels(ProgressState& state);
// Closes the key and the event handle (the event itself is never reset).
void CloseProgressChannels(ProgressState& state);

// Notes the start of a pass's frame loop; the first frame then reports.
void StartProgressTiming(ProgressState& state);
// True when the frame reports: the last frame always, another when the tick
// has reached the next report time, which then moves to now + 500 ms.
bool ProgressDue(ProgressState& state, bool lastFrame);

// trunc(framesDone x 1000 / totalFrames), 0 without frames; of the input's
// counts, or of counts taken from it earlier.
uint32_t ProgressPerMille(const WaveFile& input);
uint32_t ProgressPerMille(uint32_t framesDone, uint32_t totalFrames);
// Milliseconds of audio coded in the pass (frame index x 1024 at 44100 Hz)
// against milliseconds elapsed, each plus 1.
float ProgressSpeed(const ProgressState& state, int frameIndex);

// Writes "encode_progress" and polls the stop event: 1 when it is signalled.
int ReportProgress(ProgressState& state, uint32_t perMille);

// The progress step of one frame: when due, prints the progress line and
// reports. Returns 1 when the stop event was seen, else 0. The line of the
// last frame, or of the frame that sees the stop event, is the pass's last
// and gets a newline after it with endLastLine. `framesDone` is
// the input frames read for the frame's chunk (the input may have been read
// further ahead by then).
int ProgressStep(ProgressState& state, const WaveFile& input, int frameIndex, uint32_t outputPosition,
                 bool lastFrame);
int ProgressStep(ProgressState& state, uint32_t framesDone, uint32_t totalFrames, int frameIndex,
                 uint32_t outputPosition, bool lastFrame);

}  // namespace kest
