// Debug dumps of the encoder: per-frame values of the analysis and the rate
// control as 8-bit or 16-bit WAV sample streams, the band quantiser indices
// as a grey bitmap with one row per frame, and text logs of the correction
// curve and of every correction pass. The files lie beside the input (their
// names start with the input's base name); they change nothing in the
// encoded output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "analysis/mdct_interface.h"

namespace kest {

// 44-byte PCM WAV header at the start of the file for `samples` sample
// frames. 1 when a write came out short, else 0.
int WriteWavHeader(FILE* file, uint32_t samples, int bytesPerSample, int channels);
// Bitmap file and info headers at the start of the file, with a grey ramp
// palette of 256 entries for 8 bits. 1 when a write came out short, else 0.
int WriteGreyBmpHeader(FILE* file, int width, int height, int bits);

// The hit slots of a frame: 512 stereo byte pairs, 16 pairs per slot, value
// 120 (hit candidate) or 70 in the slots that hold a channel's hit parts.
void HitSlotBytes(const MdctInterfaceData& record, uint8_t out[1024]);

class DebugDumps {
 public:
  DebugDumps() = default;
  ~DebugDumps();
  DebugDumps(const DebugDumps&) = delete;
  DebugDumps& operator=(const DebugDumps&) = delete;

  // Opens the dumps of pass p with provisional headers: for p = 0 the
  // up/down WAV, the log, the four mode WAVs and the hit WAV; for every pass
  // the quantiser-index bitmap and the quantiser-pair WAV. Resets the frame
  // counter.
  void OpenDebugFiles(const std::string& base, int pass);
  // Writes one frame's entries to the open dumps and counts the frame.
  // quants: the analysis's quantiser scale pair; modes: its four mode values.
  void DumpFrameDebug(const MdctInterfaceData& record, const float quants[2], const int modes[4]);
  // Rewrites the headers of the open dumps with the frame count and closes
  // them. The log is closed when `final` is set, otherwise it gets the line
  // of this pass with the bitrate.
  void CloseDebugFiles(bool final, int pass, double bitrate, const std::string& base);

  // The smoothing dumps of the correction curve: one byte per curve frame in
  // each of three WAVs.
  void OpenSmoothingFiles(const std::string& base);
  void WriteSmoothingSample(int mode, double multiplier, double ratio);
  void CloseSmoothingFiles();

  // The correction log "<base>_corr_<p>.txt": the curve's lines for p = 0,
  // a pass's per-frame sizes otherwise.
  void OpenCorrLog(const std::string& base, int pass);
  void CurveLogLine(int frame, int mode, int32_t wsize, double ratio, int ratioClass, double multiplier);
  void PassLogLine(int size);
  void CloseCorrLog();

  uint32_t frameCount() const { return frames_; }
  // The first dump that could not be created, written or closed, with why;
  // empty while all went well.
  const std::string& problem() const { return problem_; }

 private:
  enum Wav { kHfg, kMan, kRkt, kRkt2, kEnergy, kHit, kQuants, kWavCount };
  enum Smooth { kSmMan, kSmBitr, kSmCorr, kSmoothCount };

  // An open dump with its name, so that a failure can say which it was.
  struct Dump {
    FILE* f = nullptr;
    std::string name;
  };

  void Open(Dump& d, const std::string& name, const char* mode);
  void OpenWav(Dump& d, const std::string& name, int bytesPerSample, int channels);
  void Put(Dump& d, const void* bytes, size_t n);
  void Printf(Dump& d, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Rewrites the header with the final count and closes the file.
  void FinishWav(Dump& d, uint32_t samples, int bytesPerSample, int channels);
  void Close(Dump& d);
  void Fail(const Dump& d);

  Dump wav_[kWavCount];
  Dump bmp_;
  Dump log_;
  Dump smooth_[kSmoothCount];
  Dump corr_;
  uint32_t frames_ = 0;
  std::string problem_;
};

}  // namespace kest
