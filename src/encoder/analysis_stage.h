// The analysis side of the encoder's first pass: refilling the two channel
// buffers from the input and analysing each chunk of eight frames but for
// the psychoacoustic quantiser (AnalyseChunk). With more than one thread
// allowed it runs on a thread of its own, up to a few chunks ahead of the
// coding, and hands each chunk over with everything the pass reads of the
// analysis object for it (the frame modes and, for the debug dumps, the mode
// values and the quantiser's scale pair): the analysis of chunk n + 1 then
// overlaps the quantisation, storing and coding of chunk n on the pass's
// thread. The calls into the analysis object and the reads of the input
// come in the same order as when the pass runs on one thread. What happened
// on the way travels with the chunk, for the pass to act on when it takes
// the chunk: the input's notes (printed then) and a failed read. After a
// stop the chunks analysed ahead are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "analysis/mdct_interface.h"
#include "encoder/driver.h"
#include "encoder/input.h"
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
};

// One analysed chunk.
struct AnalysedChunk {
  // The channel buffers it was analysed from (512 look-back samples, then
  // the chunk's 8192).
  float channels[2][kChannelBufferSamples];
  // The records as the analysis left them (not yet quantised).
  MdctInterfaceData records[kChunkFrames];
  ChunkReadings readings;
};

class AnalysisStage {
 public:
  AnalysisStage(EncoderLibs& libs, WaveFile& input, InputDecay& decay, bool debug);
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

 private:
  // Refills the channel buffers for chunk n (the first chunk's are filled
  // already) and analyses it into work_.
  void Analyse(int n);
  void Run();

  EncoderLibs& libs_;
  WaveFile& input_;
  InputDecay& decay_;
  const bool debug_;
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
