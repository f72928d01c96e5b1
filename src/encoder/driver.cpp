#include "encoder/driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "encoder/blockcoder.h"
#include "encoder/earlier_run.h"
#include "encoder/naming.h"
#include "platform/staged_output.h"
#include "platform/threads.h"

namespace kest {
namespace {

constexpr char kBuildTag[] = "05g2";
constexpr char kBuildDate[] = "25.11.2009 08:39";

// Whether two names lead to the same file.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

int SideFileDamaged(const std::string& name) {
  std::fprintf(stderr, "The side file %s is short or damaged\n", name.c_str());
  return kExitFileFailure;
}

int Blockcoder::Run(int argc, char** argv) {
  // The folders of the stop event and the progress value: one that another
  // user made first (or may use) is refused as an output would be; one
  // that cannot be made leaves the event to fail as below.
  for (const plat::FolderCheck& folder : {plat::EventStorageCheck(), plat::RegStorageCheck()}) {
    if (folder.refused()) {
      std::fprintf(stderr, "%s\n", folder.problem.c_str());
      return kExitFileFailure;
    }
  }
  if (!OpenProgressChannels(progress_)) {
    std::printf("Cannot create event object\n");
    return kExitNoEvent;
  }
  std::printf("Kest Audio Encoder [%s:%s]", kBuildTag, kBuildDate);
  std::printf(" - perceptual audio encoder for 44100 Hz stereo\n");
  if (argc < 3 || argc > 5) {
    std::printf("\n Usage: %s <inp.wav> <out.kest>", argc > 0 && argv[0] ? argv[0] : "blockcoder");
    return kExitUsage;
  }
  mode_ = argc > 3 ? std::atoi(argv[3]) : 0;
  if (mode_ < 0 || mode_ > 2) mode_ = 0;
  debug_ = argc > 4;
  inputPath_ = argv[1];
  outputArg_ = argv[2];
  base_ = BaseName(inputPath_);
  names_.output = outputArg_;
  DecorateOutputName(names_.output);
  names_.mdct = DerivedName(base_, kMdctSideSuffix);
  names_.env = DerivedName(base_, kEnvSideSuffix);
  names_.log = DerivedName(base_, kBitrateLogSuffix);
  names_.record = DerivedName(base_, kInputRecordSuffix);
  mdctReadName_ = names_.mdct;
  envReadName_ = names_.env;
  std::printf("Output kest: %s -> %s\n", outputArg_.c_str(), names_.output.c_str());

  // Nothing is created or changed before the input has shown that it can be
  // coded and the side files are this run's to use.
  side_.ClearCountdowns();
  if (!OpenEncoderInput(input_, inputPath_.c_str())) return kExitInputRefused;
  if (options_.inputFailsAfter) input_.FailReadsAfter(*options_.inputFailsAfter);
  // The output, the side files and the log replace the files of their
  // names; none of them may be the input (whatever name leads to it).
  for (const std::string* name : {&names_.output, &names_.mdct, &names_.env, &names_.log, &names_.record}) {
    if (SameFile(inputPath_, *name)) {
      std::fprintf(stderr, "Cannot write %s: it is the input file %s\n", name->c_str(), inputPath_.c_str());
      return kExitFileFailure;
    }
  }
  const std::string lockName = DerivedName(base_, kSideLockSuffix);
  switch (sideLock_.Take(lockName)) {
    case SideFileLock::kTaken:
      break;
    case SideFileLock::kBusy:
      std::fprintf(stderr, "The side files %s and %s are in use by another encode\n", names_.mdct.c_str(),
                   names_.env.c_str());
      return kExitSideFilesBusy;
    case SideFileLock::kFailed: {
      // The lock is the run's first file beside the input: a folder that
      // refuses it refuses the side files as well, whatever the output.
      const int error = errno;
      const bool refused = error == EACCES || error == EPERM || error == EROFS;
      std::fprintf(stderr, "Cannot create %s: %s%s\n", lockName.c_str(), std::strerror(error),
                   refused ? " (the side files and their lock are written beside the input, so its folder must be "
                             "writable)"
                           : "");
      return kExitFileFailure;
    }
  }
  sideLockOnSignal_.Set(lockName);
  // Temporary files of this run's names that a run which was killed left
  // behind (their writers are gone; a living writer's files are kept).
  for (const std::string* name : {&names_.output, &names_.mdct, &names_.env, &names_.log, &names_.record}) {
    plat::RemoveAbandonedTemporaries(*name);
  }
  if (mode_ == 2) {
    const int rc = CheckEarlierRun(names_, inputPath_, input_, earlierLog_);
    if (rc != kExitOk) return rc;
  }

  threads_ = plat::ThreadsFor(options_.threads);
  libs_.SetThreads(threads_);
  coderBuffer_.reset(new uint8_t[kCoderBufferBytes]);
  // The records start cleared: fields that a record does not get from the
  // analysis or the side files (samples of records without hits) then read
  // the same in every run.
  records_.reset(new MdctInterfaceData[kChunkFrames]());
  recordBuffer_.reset(new uint8_t[kRecordBufferBytes]);
  kernel_.buffer = coderBuffer_.get();

  libs_.CreateAnalysis(kBitrateWindowLo, kBitrateWindowHi);
  analysisCreated_ = true;

  // Every frame of the input and the four records that the coder has
  // quantised but not coded when a pass ends. Multipliers start at 1, so
  // frames without a curve entry keep the global quantiser.
  stats_.Reset(size_t((uint64_t(input_.totalFrames()) + 1023) / 1024 + 16));
  if (!Create(outputs_.log, names_.log)) return StagedFailure(outputs_.log);
  // Mode 2 continues the log of the earlier runs.
  if (!earlierLog_.empty() && !outputs_.log.Write(earlierLog_.data(), earlierLog_.size())) {
    return StagedFailure(outputs_.log);
  }
  if (debug_) dumps_.OpenDebugFiles(base_, 0);

  if (mode_ != 2) {
    const int rc = FirstPass();
    if (rc != kExitOk) return rc;
  }
  Curve();
  if (mode_ != 1) {
    const int rc = mode_ == 2 ? ContinueSearch() : CorrectionPasses();
    if (rc != kExitOk) return rc;
  }
  const int rc = outputs_.Publish(stopRequested_, mode_ != 2, Threads() > 1);
  if (rc != kExitOk) return rc;
  if (!outputs_.log.Close()) return StagedFailure(outputs_.log);
  if (debug_) {
    dumps_.CloseDebugFiles(true, 0, 0.0, base_);
    if (!dumps_.problem().empty()) {
      std::fprintf(stderr, "%s\n", dumps_.problem().c_str());
      return kExitFileFailure;
    }
  }
  if (!outputs_.WaitForEarlierFiles()) return kExitFileFailure;
  return kExitOk;
}

bool Blockcoder::StartFrame(int index, MdctInterfaceData& record, bool& eventSeen) {
  bool stop = uint32_t(index) == header_.framecount - 1;
  if (ProgressStep(progress_, framesRead_, input_.totalFrames(), index, outputs_.output.position(), stop) != 0) {
    eventSeen = true;
  }
  if (eventSeen) {
    stop = true;
    stopRequested_ = true;
  }
  kernel_.frame = &record;
  if (index % kBlockSize == kNoiseReseedPosition) libs_.InitNoiseGen();
  kernel_.firstOfBlock = index % kBlockSize == 0;
  kernel_.lastOfBlock = index % kBlockSize == kBlockSize - 1 || stop;
  return stop;
}

bool Blockcoder::LogLine(const std::string& text) {
  return outputs_.log.Write(text.data(), text.size()) && outputs_.log.Flush();
}

void FillHeader(Header& header, uint64_t s) {
  const StreamLayout layout = LayoutForSamples(s, kBlockFrames);
  header.blocksize = kBlockFrames;
  header.framecount = layout.framecount;
  header.blockcount = layout.blockcount;
  header.tableoffset = kHeaderBytes;
  header.tablesize = 4 * header.blockcount;
  header.dataoffset = kHeaderBytes + header.tablesize;
  header.padding = layout.padding;
}

void EncoderLibs::KeepFrameSizes(int32_t* sizes, int32_t* hitSizes, uint32_t count) {
  keptSizes_ = sizes;
  keptHitSizes_ = hitSizes;
  keptCount_ = sizes != nullptr && hitSizes != nullptr ? count : 0;
  keptFrames_ = 0;
}

void EncoderLibs::QueueEncoder(KernelArgs& d) {
  const int n = CallEncoder(d);
  if (keptFrames_ < keptCount_) {
    keptSizes_[keptFrames_] = GetSize();
    keptHitSizes_[keptFrames_] = GetHitSize();
  }
  ++keptFrames_;
  if (n == 0) return;
  // The size as reported: one the buffer cannot hold is the taker's to
  // refuse.
  QueuedBlock block;
  block.size = n;
  if (n > 0) block.bytes.assign(d.buffer, d.buffer + std::min<size_t>(size_t(n), kCoderBufferBytes));
  std::copy(GetBlkHdr(), GetBlkHdr() + 4, block.words);
  queued_.push_back(std::move(block));
}

int EncoderLibs::TakeBlock(uint8_t* buffer, uint32_t words[4], bool) {
  if (queued_.empty()) return 0;
  const QueuedBlock& block = queued_.front();
  std::copy(block.bytes.begin(), block.bytes.end(), buffer);
  std::copy(block.words, block.words + 4, words);
  const int n = block.size;
  queued_.pop_front();
  return n;
}

bool CorrectionLoopEnds(int r, double bitrate, int pass) {
  return r != 0 || (bitrate > kBitrateWindowLo && bitrate < kBitrateWindowHi) || pass > kMaxCorrectionPasses;
}

int RunBlockcoder(int argc, char** argv, EncoderLibs& libs, const DriverOptions& options) {
  Blockcoder coder(libs, options);
  const int rc = coder.Run(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  return rc;
}

}  // namespace kest
