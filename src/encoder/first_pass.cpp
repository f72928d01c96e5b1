// The first pass: analyses the input chunk by chunk (on a thread of its own
// when the run may use more than one), codes every frame, and keeps the
// analysis in the two side files and the input's record for the correction
// passes. Its files stay staged until the run ends (run_outputs.h).
//
// No frame's coding holds up the pass: the kernel keeps every frame's sizes
// (which only the correction curve reads, after the pass), so that it can
// code the frames ahead of the pass, blocks side by side, as in the
// correction passes; a block is taken (and written) when the block
// kBlocksAhead places after it starts, and at the end.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/blockcoder.h"
#include "encoder/input.h"

namespace kest {

int Blockcoder::FirstPass() {
  libs_.SetParam(kBitrateWindowLo, kBitrateWindowHi);
  kernel_.channels = 2;
  AnalysisStage analysis(libs_, input_, decay_, debug_);
  analysis.FillFirstChunk();
  FillHeader(header_, input_.totalFrames());
  if (!Create(outputs_.mdct, names_.mdct)) return StagedFailure(outputs_.mdct);
  if (!Create(outputs_.env, names_.env)) return StagedFailure(outputs_.env);
  int rc = outputs_.output.Begin(names_.output, header_, DiskFull(names_.output));
  if (rc != kExitOk) return rc;
  // The sizes of frame Y, written by the kernel's coding threads; however
  // the pass ends, the kernel is done with them once it has coded every
  // frame handed to it (GetBlkHdr waits for that).
  std::vector<int32_t> sizes(header_.framecount), hitSizes(header_.framecount);
  struct SizesInUse {
    EncoderLibs& libs;
    ~SizesInUse() {
      libs.GetBlkHdr();
      libs.KeepFrameSizes(nullptr, nullptr, 0);
    }
  } sizesInUse{libs_};
  libs_.KeepFrameSizes(sizes.data(), hitSizes.data(), header_.framecount);
  libs_.InitKernelLib(kernel_);

  uint8_t headerBytes[kHeaderBytes];
  StoreHeader(header_, headerBytes);
  if (!outputs_.mdct.Write(headerBytes, sizeof headerBytes)) return StagedFailure(outputs_.mdct);
  // The priming chunk, then one chunk per eight frames.
  analysis.Start(int(1 + (header_.framecount + kChunkFrames - 1) / kChunkFrames), Threads() > 1);

  MdctInterfaceData* records = records_.get();
  auto storeEnvelope = [&](const MdctInterfaceData& record) {
    return WriteEnvBlock(record, outputs_.env.file()) != 0 || outputs_.env.WriteFailed();
  };
  // Each chunk is given back to the analysis as soon as it is taken in.
  ChunkReadings readings{};
  bool firstChunk = true;
  auto takeNextChunk = [&] {
    const AnalysedChunk* chunk = analysis.Next();
    if (chunk == nullptr) {
      // The analysis gives exactly the chunks that the Header's frames need.
      std::fprintf(stderr, "The analysis of %s ended before its last frame\n", inputPath_.c_str());
      return kExitCoderFailure;
    }
    const bool taken = TakeChunk(*chunk, readings, firstChunk);
    firstChunk = false;
    analysis.Release();
    if (readings.inputError != 0) {
      // Its samples would go into the output as silence.
      std::fprintf(stderr, "Cannot read the input file %s: %s\n", inputPath_.c_str(),
                   std::strerror(readings.inputError));
      return kExitFileFailure;
    }
    return taken ? kExitOk : StagedFailure(outputs_.mdct);
  };
  rc = takeNextChunk();
  if (rc != kExitOk) return rc;
  libs_.InitNoiseGen();

  // Records handed to the kernel so far, the priming ones included: each
  // has its entry of frame statistics.
  size_t kernelRecords = 0;
  for (int i = kPrimingRecords; i < int(kChunkFrames); ++i) {
    kernel_.frame = &records[i];
    stats_.SetMode(kernelRecords++, readings.modes[i]);
    if (!storeEnvelope(records[i])) return StagedFailure(outputs_.env);
    if (debug_) DumpFrame(records[i], readings);
    libs_.InitHitDetector(kernel_);
  }

  StartProgressTiming(progress_);
  int frame = 0;  // the frame being handed to the kernel
  int blocksEnded = 0;
  int blocksTaken = 0;
  bool eventSeen = false;
  bool stop = false;
  while (!stop) {
    rc = takeNextChunk();
    if (rc != kExitOk) return rc;
    for (int i = 0; i < int(kChunkFrames); ++i) {
      for (; frame % kBlockSize == 0 && blocksTaken + kBlocksAhead < frame / kBlockSize; ++blocksTaken) {
        rc = TakeBlock();
        if (rc != kExitOk) return rc;
      }
      stop = StartFrame(frame, records[i], eventSeen);
      if (!storeEnvelope(records[i])) return StagedFailure(outputs_.env);
      if (debug_) DumpFrame(records[i], readings);

      libs_.QueueEncoder(kernel_);
      stats_.SetMode(kernelRecords++, readings.modes[i]);
      if (kernel_.lastOfBlock) ++blocksEnded;
      if (stop) break;
      ++frame;
    }
  }
  for (; blocksTaken < blocksEnded; ++blocksTaken) {
    rc = TakeBlock();
    if (rc != kExitOk) return rc;
  }
  analysis.Stop();
  codedFrames_ = frame + 1;
  // Every block is taken: every frame's sizes are there. A frame's place
  // in its block weighs its size.
  for (int y = 0; y < codedFrames_; ++y) {
    stats_.SetCodedSize(size_t(y), sizes[size_t(y)], hitSizes[size_t(y)], y % kBlockSize);
  }

  // The output, the side files and the record are whole (also after a stop:
  // then they hold the frames up to it) and stay staged until the run ends.
  // The side files are working files, large and made again by any first
  // pass; one that a crash left short is refused by its sizes. They are
  // closed, but not waited for until they are on the disk.
  rc = outputs_.output.Finish();
  if (rc != kExitOk) return rc;
  if (!outputs_.mdct.Finish(false)) return StagedFailure(outputs_.mdct);
  if (!outputs_.env.Finish(false)) return StagedFailure(outputs_.env);
  mdctReadName_ = outputs_.mdct.currentName();
  envReadName_ = outputs_.env.currentName();
  // A stopped pass has not read all of the input (and its side files are
  // short): it leaves no record.
  if (!stopRequested_) {
    rc = StageInputRecord();
    if (rc != kExitOk) return rc;
  }
  if (debug_) {
    dumps_.CloseDebugFiles(false, 0, MeasureBitrate(outputs_.CurrentOutput(), input_.sampleRate(), framesRead_), base_);
  }
  return kExitOk;
}

int Blockcoder::StageInputRecord() {
  const std::string text = InputRecordText(RecordOfInput(input_));
  plat::StagedOutput& record = outputs_.record;
  if (!Create(record, names_.record) || !record.Write(text.data(), text.size()) || !record.Finish(false)) {
    return StagedFailure(record);
  }
  outputs_.recorded = true;
  return kExitOk;
}

bool Blockcoder::TakeChunk(const AnalysedChunk& chunk, ChunkReadings& readings, bool first) {
  std::fputs(chunk.readings.inputNotes.c_str(), stdout);
  MdctInterfaceData* records = records_.get();
  std::copy(chunk.records, chunk.records + kChunkFrames, records);
  readings = chunk.readings;
  framesRead_ = readings.framesDone;
  // The records are quantised here, in their order, while the analysis
  // goes on with later chunks (the first chunk's first four are never
  // coded, nor quantised); then the chunk is stored, which takes in some of
  // the envelopes the quantiser wrote.
  for (int i = first ? int(kChunkFrames) - kPrimingRecords : 0; i < int(kChunkFrames); ++i) {
    libs_.QuantiseRecord(&records[i], readings.modes[i]);
  }
  const float* const in[2] = {chunk.channels[0], chunk.channels[1]};
  return WriteMdctRecord(side_, records, recordBuffer_.get(), outputs_.mdct.file(), in) != 0 ||
         outputs_.mdct.WriteFailed();
}

void Blockcoder::DumpFrame(const MdctInterfaceData& record, const ChunkReadings& readings) {
  const int modes[4] = {readings.modeValues[0], readings.modeValues[1], readings.modeValues[2],
                        readings.modeValues[3]};
  dumps_.DumpFrameDebug(record, readings.scalePair, modes);
}

}  // namespace kest
