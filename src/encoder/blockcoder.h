// The console encoder's pass control, shared by its parts: the run itself
// (driver.cpp), the first pass (first_pass.cpp) and the correction passes
// (correction_passes.cpp). The mode-2 checks live in earlier_run.*, the
// run's files and their publishing in run_outputs.*. Internal to the
// encoder: the program's entry is RunBlockcoder (driver.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "encoder/analysis_stage.h"
#include "encoder/debug_dumps.h"
#include "encoder/driver.h"
#include "encoder/driver_stats.h"
#include "encoder/input.h"
#include "encoder/run_outputs.h"
#include "encoder/side_files.h"
#include "encoder/wave_file.h"
#include "platform/staged_output.h"

namespace kest {

inline constexpr int kBlockSize = int(kBlockFrames);
// The records the coder is primed with before the first frame.
inline constexpr int kPrimingRecords = 4;
inline constexpr int kNoiseReseedPosition = 426;
// A pass hands the kernel the frames of this many blocks beyond the oldest
// block it has not written yet, so that the kernel can code them side by
// side. The driver takes (and writes) a block when the block this
// many places after it starts, whatever the thread count: the output
// position it prints is then the same for every thread count.
inline constexpr int kBlocksAhead = 4;

// A side file read by the correction passes or the mode-2 checks, closed
// when its owner goes.
struct File {
  FILE* f = nullptr;
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }
  bool Open(const std::string& name, const char* mode) {
    Close();
    f = std::fopen(name.c_str(), mode);
    return f != nullptr;
  }
  void Close() {
    if (f) std::fclose(f);
    f = nullptr;
  }
};

// Reports a side file that is short or damaged; returns the exit code.
int SideFileDamaged(const std::string& name);

// The side-file lock's file, removed with the run's temporary files when a
// signal ends the run. It is let go of before the lock removes the file
// itself, so that a late signal never removes a lock file that another
// encode has made since.
class LockFileRemovedOnSignal {
 public:
  LockFileRemovedOnSignal() = default;
  ~LockFileRemovedOnSignal() {
    if (!name_.empty()) plat::KeepOnSignal(name_);
  }
  LockFileRemovedOnSignal(const LockFileRemovedOnSignal&) = delete;
  LockFileRemovedOnSignal& operator=(const LockFileRemovedOnSignal&) = delete;
  void Set(const std::string& name) {
    if (plat::RemoveOnSignal(name)) name_ = name;
  }

 private:
  std::string name_;
};

class Blockcoder {
 public:
  Blockcoder(EncoderLibs& libs, const DriverOptions& options) : libs_(libs), options_(options) {
    progress_.tick = options.tick;
  }
  ~Blockcoder() {
    if (analysisCreated_) libs_.DestroyAnalysis();
    CloseProgressChannels(progress_);
  }
  Blockcoder(const Blockcoder&) = delete;
  Blockcoder& operator=(const Blockcoder&) = delete;

  int Run(int argc, char** argv);

 private:
  // The record of the input that the first pass read, written beside the
  // side files.
  int StageInputRecord();
  int FirstPass();
  void Curve();
  int CorrectionPasses();
  // Mode 2: one correction iteration that continues the quantiser search of
  // the earlier runs logged in the bitrate log.
  int ContinueSearch();
  int CorrectionPass(int pass);

  // Whether the options make `name` a file on a full disk.
  bool DiskFull(const std::string& name) const { return options_.diskFull && options_.diskFull(name); }
  bool Create(plat::StagedOutput& file, const std::string& name) {
    plat::StagedOutputOptions options;
    options.diskFull = DiskFull(name);
    return file.Create(name, options);
  }
  // The steps every frame of a pass starts with: whether the pass stops at
  // it (its last frame, or the stop event seen now or earlier in the pass),
  // progress, and the kernel's record, block flags and noise re-seed.
  // Returns the stop flag.
  bool StartFrame(int index, MdctInterfaceData& record, bool& eventSeen);
  // Takes the oldest block that the kernel ended in this pass and places it.
  int TakeBlock();
  void DumpFrame(const MdctInterfaceData& record);
  // The same with the mode values and scale pair read with the chunk.
  void DumpFrame(const MdctInterfaceData& record, const ChunkReadings& readings);
  // Takes an analysed chunk into the pass: its records (quantised here), the
  // input count and the readings, after printing the input's notes, and
  // stores it in the side file. False when it could not be stored.
  bool TakeChunk(const AnalysedChunk& chunk, ChunkReadings& readings, bool first);
  // The run's thread count, read once at its start.
  int Threads() const { return threads_; }
  // Appends a line to the bitrate log and pushes it to the disk.
  bool LogLine(const std::string& text);
  // Measures the output as the run has it now; false (reported) when it
  // cannot be read.
  bool MeasureOutput(uint64_t frames, double& bitrate);

  EncoderLibs& libs_;
  const DriverOptions& options_;
  ProgressState progress_;
  WaveFile input_;
  InputDecay decay_;
  SideFileState side_;
  DebugDumps dumps_;
  KernelArgs kernel_;
  Header header_ = DefaultHeader();

  int mode_ = 0;
  int threads_ = 1;
  bool debug_ = false;
  bool analysisCreated_ = false;
  bool stopRequested_ = false;  // the stop event was seen: no further pass starts
  std::string inputPath_;
  std::string outputArg_;
  std::string base_;
  RunNames names_;
  // The names the correction passes read the side files under: the staged
  // files of this run's first pass, or (mode 2) an earlier run's.
  std::string mdctReadName_;
  std::string envReadName_;
  std::string earlierLog_;  // mode 2: the bitrate log of the earlier runs

  uint32_t framesRead_ = 0;  // input frames read for the chunk being coded
  std::unique_ptr<uint8_t[]> coderBuffer_;
  std::unique_ptr<MdctInterfaceData[]> records_;
  std::unique_ptr<uint8_t[]> recordBuffer_;
  FrameStats stats_;
  int codedFrames_ = 0;  // frames coded by the first pass

  SideFileLock sideLock_;
  LockFileRemovedOnSignal sideLockOnSignal_;  // goes before sideLock_ removes the file
  RunOutputs outputs_{names_};
  File mdctIn_;  // the side files as the correction passes read them
  File envIn_;
};

}  // namespace kest
