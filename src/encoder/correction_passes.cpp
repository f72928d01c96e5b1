// The correction passes: each re-codes the whole output from the side files
// under a corrected global quantiser, until the bitrate lies inside the
// window, the quantiser search ends or four passes have been made; mode 2
// makes one, going on with the search its earlier runs logged. They read the
// side files and measure the output as the run has them (staged until it
// ends).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/blockcoder.h"
#include "encoder/input.h"

namespace kest {
namespace {

// A Header as the first pass writes it: the fixed fields, the counts of a
// padded input, the table right after the Header.
bool HeaderIsUsable(const Header& h) {
  if (h.magic != kKestMagic || h.framesize != kFrameSize || h.blocksize != uint32_t(kBlockSize)) return false;
  if (h.framecount == 0 || h.tableoffset != kHeaderBytes) return false;
  if (h.blockcount != (h.framecount + h.blocksize - 1) / h.blocksize) return false;
  return h.tablesize == 4 * h.blockcount && h.dataoffset == kHeaderBytes + h.tablesize;
}

}  // namespace

void Blockcoder::Curve() {
  if (debug_) {
    dumps_.OpenSmoothingFiles(base_);
    dumps_.OpenCorrLog(base_, 0);
  }
  stats_.ComputeCurve(codedFrames_, debug_ ? &dumps_ : nullptr);
  if (debug_) {
    dumps_.CloseSmoothingFiles();
    dumps_.CloseCorrLog();
  }
}

int Blockcoder::CorrectionPasses() {
  libs_.SetParam(kBitrateWindowLo, kBitrateWindowHi);
  for (int pass = 1; !stopRequested_; ++pass) {
    double bitrate = 0.0;
    if (!MeasureOutput(framesRead_, bitrate)) return kExitFileFailure;
    std::printf("\nPass: %i, Bitrate: %lf\n\n", pass, bitrate);
    if (!LogLine(BitrateLogLine({pass, bitrate, libs_.GetM_Corrquant()}))) return StagedFailure(outputs_.log);
    const int r = libs_.CorrBitr(bitrate);
    if (CorrectionLoopEnds(r, bitrate, pass)) break;

    const int rc = CorrectionPass(pass);
    mdctIn_.Close();
    envIn_.Close();
    if (rc != kExitOk) return rc;
  }
  return kExitOk;
}

int Blockcoder::ContinueSearch() {
  libs_.SetParam(kBitrateWindowLo, kBitrateWindowHi);
  // Mode 2 reads no audio for coding: its measurements go by the input's
  // length, which the earlier run's complete first pass has read.
  const uint64_t frames = input_.totalFrames();
  double bitrate = 0.0;
  if (!MeasureOutput(frames, bitrate)) return kExitFileFailure;

  // The log's last line measures the output as the last run left it, with
  // the quantiser it was coded with: the search goes on from the passes the
  // earlier runs made, each with the quantiser it really had (a run that
  // started afresh from the measurement alone would take the output for
  // one coded with the first quantiser, and repeated runs would swing
  // around the window). An output that is not the one the log measured
  // last starts a new search, as the output of a first pass does.
  const std::vector<LoggedPass> earlier = LastLoggedSearch(earlierLog_);
  const bool continues = !earlier.empty() && BitrateLogLine({earlier.back().pass, bitrate, earlier.back().quant}) ==
                                                 BitrateLogLine(earlier.back());
  int pass = 1;
  if (continues) {
    for (size_t i = 0; i + 1 < earlier.size(); ++i) {
      libs_.SetM_Corrquant(earlier[i].quant);
      libs_.CorrBitr(earlier[i].bitrate);
    }
    libs_.SetM_Corrquant(earlier.back().quant);
    pass = earlier.back().pass;
  } else {
    if (!earlierLog_.empty()) {
      std::fprintf(stderr,
                   "The bitrate log %s does not end with a measurement of %s: the quantiser search starts afresh\n",
                   names_.log.c_str(), names_.output.c_str());
    }
    if (!LogLine(BitrateLogLine({pass, bitrate, libs_.GetM_Corrquant()}))) return StagedFailure(outputs_.log);
  }
  std::printf("\nPass: %i, Bitrate: %lf\n\n", pass, bitrate);
  const int r = libs_.CorrBitr(bitrate);
  if (CorrectionLoopEnds(r, bitrate, 1)) return kExitOk;

  const int rc = CorrectionPass(pass);
  mdctIn_.Close();
  envIn_.Close();
  if (rc != kExitOk || stopRequested_) return rc;
  // The log ends with the measurement of the new output, which the next
  // run continues from.
  if (!MeasureOutput(frames, bitrate)) return kExitFileFailure;
  ++pass;
  std::printf("\nPass: %i, Bitrate: %lf\n\n", pass, bitrate);
  if (!LogLine(BitrateLogLine({pass, bitrate, libs_.GetM_Corrquant()}))) return StagedFailure(outputs_.log);
  return kExitOk;
}

int Blockcoder::CorrectionPass(int pass) {
  if (debug_) {
    dumps_.OpenCorrLog(base_, pass);
    dumps_.OpenDebugFiles(base_, pass);
  }
  for (auto [file, name] : {std::pair{&mdctIn_, &mdctReadName_}, std::pair{&envIn_, &envReadName_}}) {
    if (!file->Open(*name, "rb")) {
      std::fprintf(stderr, "Cannot read the side file %s: %s\n", name->c_str(), std::strerror(errno));
      return kExitFileFailure;
    }
  }
  kernel_.channels = 2;
  side_.ClearCountdowns();
  uint8_t headerBytes[kHeaderBytes];
  const size_t got = std::fread(headerBytes, 1, sizeof headerBytes, mdctIn_.f);
  header_ = LoadHeader(headerBytes, got);
  MdctInterfaceData* records = records_.get();
  // The side files must hold a first pass's Header and all of its chunks;
  // anything less cannot be re-coded.
  if (got != kHeaderBytes || !HeaderIsUsable(header_) ||
      ReadMdctRecord(side_, records, recordBuffer_.get(), mdctIn_.f) == 0) {
    return SideFileDamaged(mdctReadName_);
  }
  header_.datasize = 0;
  libs_.InitKernelLib(kernel_);
  libs_.InitNoiseGen();

  // Entries of the curve that a frame may read: the frames of the Header,
  // within the entries the run has.
  const size_t lastStat = std::min<size_t>(header_.framecount - 1, stats_.size() - 1);
  size_t curveEntry = 0;
  auto requantise = [&](MdctInterfaceData& record) {
    const double q = stats_.Multiplier(curveEntry) * libs_.GetM_Corrquant();
    curveEntry = std::min(curveEntry + 1, lastStat);
    libs_.ProcessCorr(&record, q);
    if (debug_) DumpFrame(record);
  };
  for (int i = kPrimingRecords; i < int(kChunkFrames); ++i) {
    kernel_.frame = &records[i];
    if (!ReadEnvBlock(records[i], envIn_.f)) return SideFileDamaged(envReadName_);
    requantise(records[i]);
    libs_.InitHitDetector(kernel_);
  }

  int rc = outputs_.output.Begin(names_.output, header_, DiskFull(names_.output));
  if (rc != kExitOk) return rc;
  StartProgressTiming(progress_);
  // The kernel codes blocks side by side: the frames of later blocks go in
  // before an earlier block is taken, and the blocks are written in order.
  int frame = 0;  // the frame being handed to the kernel
  int blocksEnded = 0;
  int blocksTaken = 0;
  bool eventSeen = false;
  bool stop = false;
  while (!stop) {
    if (ReadMdctRecord(side_, records, recordBuffer_.get(), mdctIn_.f) == 0) return SideFileDamaged(mdctReadName_);
    for (int i = 0; i < int(kChunkFrames); ++i) {
      for (; frame % kBlockSize == 0 && blocksTaken + kBlocksAhead < frame / kBlockSize; ++blocksTaken) {
        rc = TakeBlock();
        if (rc != kExitOk) return rc;
      }
      stop = StartFrame(frame, records[i], eventSeen);
      if (!ReadEnvBlock(records[i], envIn_.f)) return SideFileDamaged(envReadName_);
      requantise(records[i]);

      libs_.QueueEncoder(kernel_);
      if (debug_) dumps_.PassLogLine(libs_.GetSize());
      if (kernel_.lastOfBlock) ++blocksEnded;
      if (stop) break;
      ++frame;
    }
  }
  for (; blocksTaken < blocksEnded; ++blocksTaken) {
    rc = TakeBlock();
    if (rc != kExitOk) return rc;
  }

  // A stopped pass's file goes: the previous pass's stays the run's output.
  if (eventSeen) {
    outputs_.output.DropPass();
  } else {
    rc = outputs_.output.Finish();
    if (rc != kExitOk) return rc;
  }
  if (debug_) {
    const double bitrate = MeasureBitrate(outputs_.CurrentOutput(), input_.sampleRate(), framesRead_);
    dumps_.CloseDebugFiles(false, pass, bitrate, base_);
    dumps_.CloseCorrLog();
  }
  return kExitOk;
}

int Blockcoder::TakeBlock() {
  uint32_t words[4] = {0, 0, 0, 0};
  const int n = libs_.TakeBlock(kernel_.buffer, words, true);
  return outputs_.output.PlaceBlock(kernel_.buffer, n, words);
}

bool Blockcoder::MeasureOutput(uint64_t frames, double& bitrate) {
  bitrate = MeasureBitrate(outputs_.CurrentOutput(), input_.sampleRate(), frames);
  if (bitrate >= 0.0) return true;
  std::fprintf(stderr, "Cannot measure the bitrate of %s: %s\n", outputs_.CurrentOutput().c_str(),
               std::strerror(errno));
  return false;
}

void Blockcoder::DumpFrame(const MdctInterfaceData& record) {
  int modes[4] = {0, 0, 0, 0};
  libs_.GetOldMan(modes);
  dumps_.DumpFrameDebug(record, libs_.GetQants(), modes);
}

}  // namespace kest
