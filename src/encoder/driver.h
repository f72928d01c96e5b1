// The console encoder's entry and pass control. The encoder reads a stereo
// WAV or AIFF file, drives the analysis library and the encoder kernel over
// the audio in chunks of eight frames and writes a .kest file. The first pass
// analyses and codes the audio and keeps the analysis in two side files; the
// correction passes re-code the whole output from the side files under a
// corrected global quantiser until the bitrate lies inside 70100..70900 bit/s,
// the quantiser search ends, or four correction passes have been made.
//
// The two libraries are reached through EncoderLibs, so the pass control can
// be driven by the real libraries (the blockcoder program) or by a stand-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/mdct_interface.h"
#include "decoder/bitstream/container.h"
#include "encoder/progress.h"

namespace kest {

inline constexpr int kBitrateWindowLo = 70100;
inline constexpr int kBitrateWindowHi = 70900;
inline constexpr int kMaxCorrectionPasses = 4;
inline constexpr int kLookBackSamples = 512;
inline constexpr int kChunkSamples = 8192;
inline constexpr int kChannelBufferSamples = kLookBackSamples + kChunkSamples;  // 8704
inline constexpr size_t kCoderBufferBytes = 524288;

// Exit codes. A requested stop is a success.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNoEvent = -1;      // the stop event cannot be created or opened
inline constexpr int kExitUsage = 1;
inline constexpr int kExitFileFailure = 2;   // output, side file or log cannot be made, written or read; or
                                             // the folder of the stop event or the registry is refused
inline constexpr int kExitCoderFailure = 3;  // the kernel reported a block that cannot be stored whole
inline constexpr int kExitInputRefused = 4;  // the input cannot be read or is not 2-channel 44100 Hz PCM or float
inline constexpr int kExitSideFilesBusy = 5; // another encode is using the same side files

// The kernel's per-call record as the driver fills it: the coder output
// buffer, the record to quantise, the channel count and the block flags.
struct KernelArgs {
  uint8_t* buffer = nullptr;
  MdctInterfaceData* frame = nullptr;
  int32_t channels = 2;
  int32_t lastOfBlock = 0;
  int32_t firstOfBlock = 0;
};

// The calls the driver makes into the analysis object and the encoder
// kernel, in the libraries' own terms.
class EncoderLibs {
 public:
  virtual ~EncoderLibs() = default;

  // The threads each library may use, handed in once before any other
  // call: the run's own count, so that it holds in the libraries too.
  virtual void SetThreads(int threads) = 0;

  // Analysis object: constructed once with the bitrate window, destroyed at
  // the end of the run.
  virtual void CreateAnalysis(int lo, int hi) = 0;
  virtual void DestroyAnalysis() = 0;
  virtual void SetParam(int lo, int hi) = 0;
  virtual int Process(const float* const channels[2], MdctInterfaceData* records) = 0;
  // Process in two steps: AnalyseChunk is Process but for the quantiser,
  // which QuantiseRecord then runs on each record that Process would
  // quantise, in their order, under the record's frame mode (Ret_man); a
  // thread may quantise the records of one chunk while another analyses the
  // next. The defaults: Process, and nothing.
  virtual int AnalyseChunk(const float* const channels[2], MdctInterfaceData* records) {
    return Process(channels, records);
  }
  virtual void QuantiseRecord(MdctInterfaceData*, int) {}
  virtual int Ret_man(int k) = 0;
  virtual void GetOldMan(int out[4]) = 0;
  virtual const float* GetQants() = 0;
  virtual int CorrBitr(double bitrate) = 0;
  virtual double GetM_Corrquant() = 0;
  // The quantiser the latest pass was coded with, in place of the one the
  // search proposed: the next CorrBitr measures against it.
  virtual void SetM_Corrquant(double q) = 0;
  virtual void ProcessCorr(MdctInterfaceData* record, double corr) = 0;

  // Encoder kernel.
  virtual void InitKernelLib(KernelArgs& d) = 0;
  virtual void InitNoiseGen() = 0;
  virtual void InitHitDetector(KernelArgs& d) = 0;
  virtual int CallEncoder(KernelArgs& d) = 0;
  virtual int GetSize() = 0;
  virtual int GetHitSize() = 0;
  virtual const uint32_t* GetBlkHdr() = 0;

  // Blocks coded side by side: QueueEncoder is CallEncoder for a block that
  // the driver takes later; TakeBlock gives the oldest block ended and not
  // yet taken (its bytes into buffer, the descriptor words into words) and
  // returns its size, 0 when none is waiting (or the oldest is not finished
  // and `wait` is false). These defaults run the frames through CallEncoder
  // and keep each finished block until it is taken.
  virtual void QueueEncoder(KernelArgs& d);
  virtual int TakeBlock(uint8_t* buffer, uint32_t words[4], bool wait);
  // Frame sizes kept for the caller: in the pass that the next
  // InitKernelLib starts, the n-th CallEncoder or QueueEncoder leaves in
  // sizes[n] and hitSizes[n] (n < count) what GetSize and GetHitSize would
  // have returned right after it; they are there once the frame's block is
  // taken. The driver names them right before that InitKernelLib, and
  // forgets them (null, 0) once the pass's blocks are taken. The default
  // reads GetSize and GetHitSize after every QueueEncoder from now on.
  virtual void KeepFrameSizes(int32_t* sizes, int32_t* hitSizes, uint32_t count);

 private:
  struct QueuedBlock {
    int size = 0;  // as CallEncoder reported it
    std::vector<uint8_t> bytes;
    uint32_t words[4] = {0, 0, 0, 0};
  };
  std::deque<QueuedBlock> queued_;  // blocks of the defaults above
  int32_t* keptSizes_ = nullptr;
  int32_t* keptHitSizes_ = nullptr;
  uint32_t keptCount_ = 0;
  uint32_t keptFrames_ = 0;  // QueueEncoder calls since KeepFrameSizes
};

struct DriverOptions {
  TickSource tick = plat::GetTickCount;  // clock of the progress reports
  // For tests: the files (by final name) for which this returns true are
  // written as to a full disk, so every write to them fails.
  std::function<bool(const std::string& name)> diskFull;
  // For tests: reads of the input's samples fail after this many bytes.
  std::optional<uint32_t> inputFailsAfter;
  // Threads the run may use; 0: as many as the process is allowed
  // (plat::AllowedThreads: OMP_NUM_THREADS, else the processors it may run
  // on).
  int threads = 0;
};

// Header values for an input of s sample frames per channel: the layout of
// the padded input (frame and block counts, padding), 430 frames per block,
// the table right after the Header.
void FillHeader(Header& header, uint64_t s);

// Whether the correction loop ends after a measurement: the search is over
// (r != 0), the bitrate lies strictly inside the window, or more than four
// correction passes have been counted.
bool CorrectionLoopEnds(int r, double bitrate, int pass);

// The program: blockcoder <input> <output> [mode [debug]]. Returns the exit
// code.
int RunBlockcoder(int argc, char** argv, EncoderLibs& libs, const DriverOptions& options = {});

}  // namespace kest
