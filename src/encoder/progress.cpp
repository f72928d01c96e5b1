/*
 * Reports a pass's progress. OpenProgressChannels takes the registry key and the stop event, and
 * StartProgressTiming sets the clock. For each frame, ProgressStep asks ProgressDue whether a
 * report is due, prints the line, and through ReportProgress writes the per-mille value and polls
 * the stop event. CloseProgressChannels releases both handles. The ticks in ProgressState are
 * shared among these calls.
 */
#include "encoder/progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "encoder/wave_file.h"

namespace kest {

int OpenProgressChannels(ProgressState& state) {
  state.key = nullptr;
  if (plat::RegOpenKeyExA(plat::HKEY_CURRENT_USER, kProgressKeyPath, 0, plat::KEY_ALL_ACCESS, &state.key) !=
      plat::ERROR_SUCCESS) {
    state.key = nullptr;
  }
  state.stopEvent = plat::CreateEventA(nullptr, true, false, kStopEventName);
  state.endLastLine = isatty(fileno(stderr)) == 0;
  // A missing key is tolerated, so only the event decides the return value.
  return state.stopEvent ? 1 : 0;
}

void CloseProgressChannels(ProgressState& state) {
  if (state.key) plat::RegCloseKey(state.key);
  state.key = nullptr;
  if (state.stopEvent) plat::CloseHandle(state.stopEvent);
  state.stopEvent = nullptr;
}

void StartProgressTiming(ProgressState& state) {
  state.now = state.tick();
  state.startTick = state.now;
  state.nextReport = state.now;
}

bool ProgressDue(ProgressState& state, bool lastFrame) {
  state.now = state.tick();
  // StartProgressTiming set nextReport to now, so the first frame after it always reports.
  if (!lastFrame && !plat::TickReached(state.now, state.nextReport)) return false;
  state.nextReport = state.now + kReportIntervalMs;
  return true;
}

uint32_t ProgressPerMille(const WaveFile& input) { return ProgressPerMille(input.framesDone(), input.totalFrames()); }

uint32_t ProgressPerMille(uint32_t framesDone, uint32_t totalFrames) {
  if (totalFrames == 0) return 0;
  // Computing in double keeps framesDone x 1000 from overflowing 32 bits above about 4.29 million
  // frames. For example, 22050 of 44100 frames gives 500.
  return uint32_t(std::trunc(double(framesDone) * 1000.0 / double(totalFrames)));
}

float ProgressSpeed(const ProgressState& state, int frameIndex) {
  const float coded = float(frameIndex) * 1024.0f;
  // The + 1 on both sides keeps frame 0 defined. For example, frame 431 is 441,344 samples, or
  // about 10008.8 ms of audio; after 5000 ms elapsed the speed is about 2.0.
  const float audioMs = float(double(coded) * 1000.0 / 44100.0 + 1.0);
  const float elapsedMs = float(plat::TickElapsed(state.startTick, state.now)) + 1.0f;
  return audioMs / elapsedMs;
}

int ReportProgress(ProgressState& state, uint32_t perMille) {
  if (state.key) {
    plat::RegSetValueExA(state.key, kProgressValueName, 0, plat::REG_DWORD, &perMille, sizeof perMille);
  }
  // A timeout of 0 polls the event without waiting.
  if (state.stopEvent && plat::WaitForSingleObject(state.stopEvent, 0) == plat::WAIT_OBJECT_0) {
    std::printf("\nTerminating event fired.");
    std::fflush(stdout);
    return 1;
  }
  return 0;
}

int ProgressStep(ProgressState& state, const WaveFile& input, int frameIndex, uint32_t outputPosition,
                 bool lastFrame) {
  return ProgressStep(state, input.framesDone(), input.totalFrames(), frameIndex, outputPosition, lastFrame);
}

int ProgressStep(ProgressState& state, uint32_t framesDone, uint32_t totalFrames, int frameIndex,
                 uint32_t outputPosition, bool lastFrame) {
  if (!ProgressDue(state, lastFrame)) return 0;
  // The carriage return puts the cursor back at the line's start, so the next report overwrites
  // this one on a terminal.
  std::fprintf(stderr, "inp=%-8i out=%-8i<%8i speed=%2.3fX\r", int32_t(framesDone), frameIndex,
               int32_t(outputPosition), double(ProgressSpeed(state, frameIndex)));
  const int stop = ReportProgress(state, ProgressPerMille(framesDone, totalFrames));
  // Only the pass's final line gets a newline, and only when standard error is not a terminal.
  if (state.endLastLine && (lastFrame || stop != 0)) std::fputc('\n', stderr);
  return stop;
}

}  // namespace kest
