// The analysis side of the encoder's first pass: refilling the two channel
// buffers from the input, analysing each chunk of eight frames and storing
// it in the analysis side file. With more than one thread allowed it runs on
// a thread of its own, up to a few chunks ahead of the coding, and hands each
// chunk over with everything the pass reads of the analysis object for it
// (the frame modes and, for the debug dumps, the mode values and the
// quantiser's scale pair): the analysis of chunk n + 1 then overlaps the
// coding of chunk n. The calls into the analysis object, the reads of the
// input and the writes of the side file come in the same order as when the
// pass runs on one thread. What happened on the way travels with the chunk,
// for the pass to act on when it takes the chunk: the input's notes (printed
// then) and a side file that could not be written (the pass fails then).
// After a stop the chunks analysed ahead are dropped: the side file is cut
// back to the end of the last chunk taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "analysis/mdct_interface.h"
#include "encoder/driver.h"
#include "encoder/input.h"
#include "encoder/side_files.h"
#include "platform/staged_output.h"
#include "platform/handoff_ring.h"

namespace kest {

// What the pass reads of the analysis object and the input for a chunk.
struct ChunkReadings {
  int32_t modes[kChunkFrames];  // Ret_man of each record
  int32_t modeValues[4];        // GetOldMan, with the debug dumps only
  float scalePair[2];           // GetQants, with the debug dumps only
  uint32_t framesDone;          // input frames read once the chunk was in
  std::string inputNotes;       // what the input printed while the chunk was read
  int inputError;               // errno of a failed read of the input (0: none)
  bool stored;                  // the chunk's record is in the side file
  uint64_t storedEnd;           // the side file's length with it
};

// One analysed chunk.
struct AnalysedChunk {
  // The channel buffers it was analysed from (512 look-back samples, then
  // the chunk's 8192).
  float channels[2][kChannelBufferSamples];
  // The records as the analysis and the side file's writer left them.
  MdctInterfaceData records[kChunkFrames];
  ChunkReadings readings;
};

class AnalysisStage {
 public:
  // Chunks are stored with `side` through `recordBuffer` into `sideFile`.
  AnalysisStage(EncoderLibs& libs, WaveFile& input, InputDecay& decay, bool debug, SideFileState& side,
                uint8_t* recordBuffer, plat::StagedOutput& sideFile);
  // Stops the analysis (a chunk being analysed is finished first).
  ~AnalysisStage();
  AnalysisStage(const AnalysisStage&) = delete;
  AnalysisStage& operator=(const AnalysisStage&) = delete;

  // Fills the channel buffers for the first chunk (on the caller's thread).
  void FillFirstChunk();
  // Starts the analysis of `chunks` chunks in order, the first one from the
  // buffers FillFirstChunk filled: on a thread of its own when `threaded` is
  // set and a thread can be had, else each chunk when it is asked for.
  void Start(int chunks, bool threaded);
  bool threaded() const { return threaded_; }

  // The next chunk, waiting for it; valid until Release. Null after the
  // last chunk.
  const AnalysedChunk* Next();
  // Done with the chunk Next returned; its storage may take a later chunk.
  void Release();
  // Ends the analysis early: no chunk is started after this.
  void Stop();
  // Stops the analysis and cuts the side file back to the end of the last
  // chunk taken. False when that fails (the side file tells why).
  bool Finish(uint64_t takenEnd);

 private:
  // Refills the channel buffers for chunk n (the first chunk's are filled
  // already), analyses it into work_ and stores it.
  void Analyse(int n);
  void Run();

  EncoderLibs& libs_;
  WaveFile& input_;
  InputDecay& decay_;
  const bool debug_;
  SideFileState& side_;
  uint8_t* recordBuffer_;
  plat::StagedOutput& sideFile_;
  int chunks_ = 0;
  int analysed_ = 0;    // chunks analysed on the pass's thread
  bool threaded_ = false;
  // The working chunk: channel buffers and records keep their contents from
  // chunk to chunk, as the analysis expects.
  std::unique_ptr<AnalysedChunk> work_;
  // Chunks handed from the analysis thread to the pass.
  std::unique_ptr<plat::HandoffRing<AnalysedChunk>> ring_;
  std::thread thread_;
};

}  // namespace kest
