#include "encoder/driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "encoder/analysis_stage.h"
#include "encoder/debug_dumps.h"
#include "encoder/driver_stats.h"
#include "encoder/input.h"
#include "encoder/kest_output.h"
#include "encoder/naming.h"
#include "encoder/side_files.h"
#include "encoder/wave_file.h"
#include "platform/staged_output.h"
#include "platform/threads.h"

namespace kest {
namespace {

constexpr char kBuildTag[] = "05g2";
constexpr char kBuildDate[] = "25.11.2009 08:39";
constexpr int kBlockSize = int(kBlockFrames);
constexpr int kPrimingRecords = 4;
constexpr int kNoiseReseedPosition = 426;
// A correction pass hands the kernel the frames of this many blocks beyond
// the oldest block it has not written yet, so that the kernel can code them
// side by side. The driver takes (and writes) a block when the block this
// many places after it starts, whatever the thread count: the output
// position it prints is then the same for every thread count.
constexpr int kBlocksAhead = 4;

// A file read by the correction passes, closed when its owner goes.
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

int StagedFailure(const plat::StagedOutput& file) {
  std::fprintf(stderr, "%s\n", file.problem().c_str());
  return kExitFileFailure;
}

int SideFileDamaged(const std::string& name) {
  std::fprintf(stderr, "The side file %s is short or damaged\n", name.c_str());
  return kExitFileFailure;
}

// A Header as the first pass writes it: the fixed fields, the counts of a
// padded input, the table right after the Header.
bool HeaderIsUsable(const Header& h) {
  if (h.magic != kKestMagic || h.framesize != kFrameSize || h.blocksize != uint32_t(kBlockSize)) return false;
  if (h.framecount == 0 || h.tableoffset != kHeaderBytes) return false;
  if (h.blockcount != (h.framecount + h.blocksize - 1) / h.blocksize) return false;
  return h.tablesize == 4 * h.blockcount && h.dataoffset == kHeaderBytes + h.tablesize;
}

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

// Whether two names lead to the same file.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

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
  // Mode 2: an earlier run's output and side files that match this input.
  int CheckEarlierRun();
  // Mode 2: whether the side files were made from the input's samples, by
  // the input record kept beside them.
  int CheckInputRecord();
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
  // Places the block that a CallEncoder result of n finished, if any.
  int EndFrame(int n) { return n != 0 ? output_.PlaceBlock(kernel_.buffer, n, libs_.GetBlkHdr()) : kExitOk; }
  // Takes the oldest block that the kernel ended in this pass and places it.
  int TakeBlock();
  void DumpFrame(const MdctInterfaceData& record);
  // The same with the mode values and scale pair read with the chunk.
  void DumpFrame(const MdctInterfaceData& record, const ChunkReadings& readings);
  // Takes an analysed chunk into the pass: its records, the input count and
  // the readings, after printing the input's notes. False when the chunk
  // could not be stored in the side file.
  bool TakeChunk(const AnalysedChunk& chunk, ChunkReadings& readings);
  // The run's thread count, read once at its start.
  int Threads() const { return threads_; }
  // Appends a line to the bitrate log and pushes it to the disk.
  bool LogLine(const std::string& text);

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
  std::string outputName_;
  std::string base_;
  std::string mdctName_;
  std::string envName_;
  std::string brtName_;
  std::string recordName_;
  std::string earlierLog_;  // mode 2: the bitrate log of the earlier runs

  uint32_t framesRead_ = 0;  // input frames read for the chunk being coded
  std::unique_ptr<uint8_t[]> coderBuffer_;
  std::unique_ptr<MdctInterfaceData[]> records_;
  std::unique_ptr<uint8_t[]> recordBuffer_;
  FrameStats stats_;
  int codedFrames_ = 0;  // frames coded by the first pass

  SideFileLock sideLock_;
  LockFileRemovedOnSignal sideLockOnSignal_;  // goes before sideLock_ removes the file
  KestOutput output_;
  plat::StagedOutput brt_;
  plat::StagedOutput mdctOut_;  // side files as the first pass writes them
  plat::StagedOutput envOut_;
  plat::StagedOutput recordOut_;  // the record of the input the side files come from
  plat::EarlierFileRemoval earlierFiles_;  // side files that the first pass replaced
  File mdctIn_;  // and as the correction passes read them
  File envIn_;
};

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
  outputName_ = outputArg_;
  DecorateOutputName(outputName_);
  mdctName_ = DerivedName(base_, kMdctSideSuffix);
  envName_ = DerivedName(base_, kEnvSideSuffix);
  brtName_ = DerivedName(base_, kBitrateLogSuffix);
  recordName_ = DerivedName(base_, kInputRecordSuffix);
  std::printf("Output kest: %s -> %s\n", outputArg_.c_str(), outputName_.c_str());

  // Nothing is created or changed before the input has shown that it can be
  // coded and the side files are this run's to use.
  side_.ClearCountdowns();
  if (!OpenEncoderInput(input_, inputPath_.c_str())) return kExitInputRefused;
  if (options_.inputFailsAfter) input_.FailReadsAfter(*options_.inputFailsAfter);
  // The output, the side files and the log replace the files of their
  // names; none of them may be the input (whatever name leads to it).
  for (const std::string* name : {&outputName_, &mdctName_, &envName_, &brtName_, &recordName_}) {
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
      std::fprintf(stderr, "The side files %s and %s are in use by another encode\n", mdctName_.c_str(),
                   envName_.c_str());
      return kExitSideFilesBusy;
    case SideFileLock::kFailed:
      std::fprintf(stderr, "Cannot create %s: %s\n", lockName.c_str(), std::strerror(errno));
      return kExitFileFailure;
  }
  sideLockOnSignal_.Set(lockName);
  // Temporary files of this run's names that a run which was killed left
  // behind (their writers are gone; a living writer's files are kept).
  for (const std::string* name : {&outputName_, &mdctName_, &envName_, &brtName_, &recordName_}) {
    plat::RemoveAbandonedTemporaries(*name);
  }
  if (mode_ == 2) {
    const int rc = CheckEarlierRun();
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
  if (!Create(brt_, brtName_)) return StagedFailure(brt_);
  // Mode 2 continues the log of the earlier runs.
  if (!earlierLog_.empty() && !brt_.Write(earlierLog_.data(), earlierLog_.size())) return StagedFailure(brt_);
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
  // Mode 2 made its log whole only now; the first pass moved it into place.
  // A stopped run's log never replaces a finished one.
  if (mode_ == 2) {
    bool placed = false;
    if (!(brt_.Flush() && (stopRequested_ ? brt_.PublishUnlessPresent(placed) : brt_.Publish()))) {
      return StagedFailure(brt_);
    }
  }
  if (!brt_.Close()) return StagedFailure(brt_);
  if (debug_) {
    dumps_.CloseDebugFiles(true, 0, 0.0, base_);
    if (!dumps_.problem().empty()) {
      std::fprintf(stderr, "%s\n", dumps_.problem().c_str());
      return kExitFileFailure;
    }
  }
  if (!earlierFiles_.Wait()) {
    std::fprintf(stderr, "%s\n", earlierFiles_.problem().c_str());
    return kExitFileFailure;
  }
  return kExitOk;
}

int Blockcoder::CheckEarlierRun() {
  struct stat st {};
  if (::stat(outputName_.c_str(), &st) != 0) {
    std::fprintf(stderr, "No earlier output %s to re-code: %s\n", outputName_.c_str(), std::strerror(errno));
    return kExitFileFailure;
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    std::fprintf(stderr, "No earlier output %s to re-code: it is empty or not a file\n", outputName_.c_str());
    return kExitFileFailure;
  }
  // The side files must be a whole first pass over this input: its Header,
  // one record per chunk it analysed and one envelope per record it coded.
  Header planned = DefaultHeader();
  FillHeader(planned, input_.totalFrames());
  uint8_t plannedBytes[kHeaderBytes];
  StoreHeader(planned, plannedBytes);
  File mdct;
  if (!mdct.Open(mdctName_, "rb")) {
    std::fprintf(stderr, "Cannot read the side file %s: %s\n", mdctName_.c_str(), std::strerror(errno));
    return kExitFileFailure;
  }
  uint8_t headerBytes[kHeaderBytes];
  if (std::fread(headerBytes, 1, sizeof headerBytes, mdct.f) != sizeof headerBytes ||
      std::memcmp(headerBytes, plannedBytes, kHeaderBytes) != 0) {
    std::fprintf(stderr, "The side file %s was not made from %s\n", mdctName_.c_str(), inputPath_.c_str());
    return kExitFileFailure;
  }
  if (CountMdctRecords(mdct.f) != int64_t(1 + (planned.framecount + kChunkFrames - 1) / kChunkFrames)) {
    return SideFileDamaged(mdctName_);
  }
  if (::stat(envName_.c_str(), &st) != 0) {
    std::fprintf(stderr, "Cannot read the side file %s: %s\n", envName_.c_str(), std::strerror(errno));
    return kExitFileFailure;
  }
  if (uint64_t(st.st_size) != (kPrimingRecords + uint64_t(planned.framecount)) * kEnvBlockBytes) {
    return SideFileDamaged(envName_);
  }
  const int rc = CheckInputRecord();
  if (rc != kExitOk) return rc;
  // The log of the earlier runs, which this run continues. Without one the
  // search starts afresh.
  if (!ReadText(brtName_, earlierLog_) && errno != ENOENT) {
    std::fprintf(stderr, "Cannot read the bitrate log %s: %s\n", brtName_.c_str(), std::strerror(errno));
    return kExitFileFailure;
  }
  return kExitOk;
}

int Blockcoder::CheckInputRecord() {
  std::string text;
  if (ReadText(recordName_, text)) {
    InputRecord recorded;
    if (!ParseInputRecord(text, recorded)) return SideFileDamaged(recordName_);
    if (!ReadRestOfInput(input_)) {
      std::fprintf(stderr, "Cannot read the input file %s: %s\n", inputPath_.c_str(),
                   std::strerror(input_.readError()));
      return kExitFileFailure;
    }
    if (RecordOfInput(input_) == recorded) return kExitOk;
    std::fprintf(stderr,
                 "The side files %s and %s were not made from %s: its samples differ from the ones recorded in %s\n",
                 mdctName_.c_str(), envName_.c_str(), inputPath_.c_str(), recordName_.c_str());
    return kExitFileFailure;
  }
  if (errno != ENOENT) {
    std::fprintf(stderr, "Cannot read the side file %s: %s\n", recordName_.c_str(), std::strerror(errno));
    return kExitFileFailure;
  }
  // Side files without a record (made before records were kept) go by
  // their times: an input changed after they were made is not theirs.
  struct stat in {}, side {};
  for (const std::string* name : {&mdctName_, &envName_}) {
    if (::stat(inputPath_.c_str(), &in) != 0 || ::stat(name->c_str(), &side) != 0) {
      std::fprintf(stderr, "Cannot read %s: %s\n", name->c_str(), std::strerror(errno));
      return kExitFileFailure;
    }
    const bool older = side.st_mtim.tv_sec < in.st_mtim.tv_sec ||
                       (side.st_mtim.tv_sec == in.st_mtim.tv_sec && side.st_mtim.tv_nsec < in.st_mtim.tv_nsec);
    if (older) {
      std::fprintf(stderr, "The side files %s and %s were not made from %s: it changed after they were made\n",
                   mdctName_.c_str(), envName_.c_str(), inputPath_.c_str());
      return kExitFileFailure;
    }
  }
  return kExitOk;
}

bool Blockcoder::StartFrame(int index, MdctInterfaceData& record, bool& eventSeen) {
  bool stop = uint32_t(index) == header_.framecount - 1;
  if (ProgressStep(progress_, framesRead_, input_.totalFrames(), index, output_.position(), stop) != 0) {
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

void Blockcoder::DumpFrame(const MdctInterfaceData& record) {
  int modes[4] = {0, 0, 0, 0};
  libs_.GetOldMan(modes);
  dumps_.DumpFrameDebug(record, libs_.GetQants(), modes);
}

void Blockcoder::DumpFrame(const MdctInterfaceData& record, const ChunkReadings& readings) {
  const int modes[4] = {readings.modeValues[0], readings.modeValues[1], readings.modeValues[2],
                        readings.modeValues[3]};
  dumps_.DumpFrameDebug(record, readings.scalePair, modes);
}

bool Blockcoder::TakeChunk(const AnalysedChunk& chunk, ChunkReadings& readings) {
  std::fputs(chunk.readings.inputNotes.c_str(), stdout);
  std::copy(chunk.records, chunk.records + kChunkFrames, records_.get());
  readings = chunk.readings;
  framesRead_ = readings.framesDone;
  return readings.stored;
}

int Blockcoder::TakeBlock() {
  uint32_t words[4] = {0, 0, 0, 0};
  const int n = libs_.TakeBlock(kernel_.buffer, words, true);
  return output_.PlaceBlock(kernel_.buffer, n, words);
}

bool Blockcoder::LogLine(const std::string& text) { return brt_.Write(text.data(), text.size()) && brt_.Flush(); }

int Blockcoder::FirstPass() {
  libs_.SetParam(kBitrateWindowLo, kBitrateWindowHi);
  kernel_.channels = 2;
  AnalysisStage analysis(libs_, input_, decay_, debug_, side_, recordBuffer_.get(), mdctOut_);
  analysis.FillFirstChunk();
  FillHeader(header_, input_.totalFrames());
  if (!Create(mdctOut_, mdctName_)) return StagedFailure(mdctOut_);
  if (!Create(envOut_, envName_)) return StagedFailure(envOut_);
  int rc = output_.Begin(outputName_, header_, DiskFull(outputName_));
  if (rc != kExitOk) return rc;
  libs_.InitKernelLib(kernel_);

  uint8_t headerBytes[kHeaderBytes];
  StoreHeader(header_, headerBytes);
  if (!mdctOut_.Write(headerBytes, sizeof headerBytes)) return StagedFailure(mdctOut_);
  // The priming chunk, then one chunk per eight frames.
  analysis.Start(int(1 + (header_.framecount + kChunkFrames - 1) / kChunkFrames), Threads() > 1);

  MdctInterfaceData* records = records_.get();
  auto storeEnvelope = [&](const MdctInterfaceData& record) {
    return WriteEnvBlock(record, envOut_.file()) != 0 || envOut_.WriteFailed();
  };
  // Each chunk is given back to the analysis as soon as it is taken in.
  ChunkReadings readings{};
  auto takeNextChunk = [&] {
    const AnalysedChunk* chunk = analysis.Next();
    if (chunk == nullptr) {
      // The analysis gives exactly the chunks that the Header's frames need.
      std::fprintf(stderr, "The analysis of %s ended before its last frame\n", inputPath_.c_str());
      return kExitCoderFailure;
    }
    const bool taken = TakeChunk(*chunk, readings);
    analysis.Release();
    if (readings.inputError != 0) {
      // Its samples would go into the output as silence.
      std::fprintf(stderr, "Cannot read the input file %s: %s\n", inputPath_.c_str(),
                   std::strerror(readings.inputError));
      return kExitFileFailure;
    }
    return taken ? kExitOk : StagedFailure(mdctOut_);
  };
  rc = takeNextChunk();
  if (rc != kExitOk) return rc;
  libs_.InitNoiseGen();

  size_t z = 0;
  for (int i = kPrimingRecords; i < int(kChunkFrames); ++i) {
    kernel_.frame = &records[i];
    stats_.SetMode(z++, readings.modes[i]);
    if (!storeEnvelope(records[i])) return StagedFailure(envOut_);
    if (debug_) DumpFrame(records[i], readings);
    libs_.InitHitDetector(kernel_);
  }

  StartProgressTiming(progress_);
  int y = 0;
  int k = 0;
  bool eventSeen = false;
  bool stop = false;
  while (!stop) {
    rc = takeNextChunk();
    if (rc != kExitOk) return rc;
    for (int i = 0; i < int(kChunkFrames); ++i) {
      stop = StartFrame(y, records[i], eventSeen);
      if (kernel_.firstOfBlock) k = 0;
      if (!storeEnvelope(records[i])) return StagedFailure(envOut_);
      if (debug_) DumpFrame(records[i], readings);

      const int n = libs_.CallEncoder(kernel_);
      const int32_t size = libs_.GetSize();
      const int32_t hitSize = libs_.GetHitSize();
      stats_.SetCodedSize(z - kPrimingRecords, size, hitSize, k);
      stats_.SetMode(z++, readings.modes[i]);
      rc = EndFrame(n);
      if (rc != kExitOk) return rc;
      if (stop) break;
      ++y;
      if (k < kBlockSize - 1) ++k;
    }
  }
  if (!analysis.Finish(readings.storedEnd)) return StagedFailure(mdctOut_);
  codedFrames_ = y + 1;

  // The output, the side files and the log are whole (also after a stop:
  // then they hold the frames up to it) before any of them is moved into
  // place.
  // The side files are working files, large and made again by any first
  // pass; one that a crash left short is refused by its sizes. They are
  // closed, but not waited for until they are on the disk.
  rc = output_.Finish();
  if (rc != kExitOk) return rc;
  if (!mdctOut_.Finish(false)) return StagedFailure(mdctOut_);
  if (!envOut_.Finish(false)) return StagedFailure(envOut_);
  // A stopped pass has not read all of the input (and its side files are
  // short): it leaves no record.
  const bool recorded = !stopRequested_;
  if (recorded) {
    rc = StageInputRecord();
    if (rc != kExitOk) return rc;
  }
  if (!brt_.Flush()) return StagedFailure(brt_);
  {
    // A signal that comes meanwhile waits until the set is in place.
    plat::SignalCleanupDeferred whole;
    // The record of an earlier run goes before the side files it speaks for
    // are replaced, and the new one comes once the new side files are in
    // place: a record never speaks for side files made from other samples
    // (side files left without one go by their times). A stopped pass
    // replaces no side file; its own go where none exist, and then the
    // earlier record goes too.
    struct stat st {};
    const bool replacing = !eventSeen || ::stat(mdctName_.c_str(), &st) != 0 || ::stat(envName_.c_str(), &st) != 0;
    if (replacing && ::unlink(recordName_.c_str()) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "Cannot remove %s: %s\n", recordName_.c_str(), std::strerror(errno));
      return kExitFileFailure;
    }
    if (eventSeen) {
      // A stopped pass never replaces a finished file: each of its files goes
      // into place only where no file of its name exists, and goes otherwise.
      bool placed = false;
      for (plat::StagedOutput* file : {&mdctOut_, &envOut_, &brt_}) {
        if (!file->PublishUnlessPresent(placed)) return StagedFailure(*file);
      }
      rc = output_.PublishUnlessPresent();
      if (rc != kExitOk) return rc;
    } else {
      // Side files of an earlier run are traded for the new ones and removed
      // beside the correction passes.
      std::string earlier[2];
      const bool mdctPlaced = mdctOut_.PublishKeepingEarlier(earlier[0]);
      const bool envPlaced = mdctPlaced && envOut_.PublishKeepingEarlier(earlier[1]);
      earlierFiles_.Start({earlier[0], earlier[1]}, mode_ == 0 && Threads() > 1);
      if (!mdctPlaced) return StagedFailure(mdctOut_);
      if (!envPlaced) return StagedFailure(envOut_);
      if (recorded && !recordOut_.Publish()) return StagedFailure(recordOut_);
      if (!brt_.Publish()) return StagedFailure(brt_);
      rc = output_.Publish();
      if (rc != kExitOk) return rc;
    }
  }
  if (debug_) {
    dumps_.CloseDebugFiles(false, 0, MeasureBitrate(outputName_, input_.sampleRate(), framesRead_), base_);
  }
  return kExitOk;
}

int Blockcoder::StageInputRecord() {
  const std::string text = InputRecordText(RecordOfInput(input_));
  if (!Create(recordOut_, recordName_) || !recordOut_.Write(text.data(), text.size()) || !recordOut_.Finish(false)) {
    return StagedFailure(recordOut_);
  }
  return kExitOk;
}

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
    const double bitrate = MeasureBitrate(outputName_, input_.sampleRate(), framesRead_);
    if (bitrate < 0.0) {
      std::fprintf(stderr, "Cannot measure the bitrate of %s: %s\n", outputName_.c_str(), std::strerror(errno));
      return kExitFileFailure;
    }
    std::printf("\nPass: %i, Bitrate: %lf\n\n", pass, bitrate);
    if (!LogLine(BitrateLogLine({pass, bitrate, libs_.GetM_Corrquant()}))) return StagedFailure(brt_);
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
  auto measure = [&](double& bitrate) {
    bitrate = MeasureBitrate(outputName_, input_.sampleRate(), frames);
    if (bitrate >= 0.0) return true;
    std::fprintf(stderr, "Cannot measure the bitrate of %s: %s\n", outputName_.c_str(), std::strerror(errno));
    return false;
  };
  double bitrate = 0.0;
  if (!measure(bitrate)) return kExitFileFailure;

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
                   brtName_.c_str(), outputName_.c_str());
    }
    if (!LogLine(BitrateLogLine({pass, bitrate, libs_.GetM_Corrquant()}))) return StagedFailure(brt_);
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
  if (!measure(bitrate)) return kExitFileFailure;
  ++pass;
  std::printf("\nPass: %i, Bitrate: %lf\n\n", pass, bitrate);
  if (!LogLine(BitrateLogLine({pass, bitrate, libs_.GetM_Corrquant()}))) return StagedFailure(brt_);
  return kExitOk;
}

int Blockcoder::CorrectionPass(int pass) {
  if (debug_) {
    dumps_.OpenCorrLog(base_, pass);
    dumps_.OpenDebugFiles(base_, pass);
  }
  for (auto [file, name] : {std::pair{&mdctIn_, &mdctName_}, std::pair{&envIn_, &envName_}}) {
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
    return SideFileDamaged(mdctName_);
  }
  header_.datasize = 0;
  libs_.InitKernelLib(kernel_);
  libs_.InitNoiseGen();

  // Entries of the curve that a frame may read: the frames of the Header,
  // within the entries the run has.
  const size_t lastStat = std::min<size_t>(header_.framecount - 1, stats_.size() - 1);
  size_t z = 0;
  auto requantise = [&](MdctInterfaceData& record) {
    const double q = stats_.Multiplier(z) * libs_.GetM_Corrquant();
    z = std::min(z + 1, lastStat);
    libs_.ProcessCorr(&record, q);
    if (debug_) DumpFrame(record);
  };
  for (int i = kPrimingRecords; i < int(kChunkFrames); ++i) {
    kernel_.frame = &records[i];
    if (!ReadEnvBlock(records[i], envIn_.f)) return SideFileDamaged(envName_);
    requantise(records[i]);
    libs_.InitHitDetector(kernel_);
  }

  int rc = output_.Begin(outputName_, header_, DiskFull(outputName_));
  if (rc != kExitOk) return rc;
  StartProgressTiming(progress_);
  // The kernel codes blocks side by side: the frames of later blocks go in
  // before an earlier block is taken, and the blocks are written in order.
  int e = 0;
  int blocksEnded = 0;
  int blocksTaken = 0;
  bool eventSeen = false;
  bool stop = false;
  while (!stop) {
    if (ReadMdctRecord(side_, records, recordBuffer_.get(), mdctIn_.f) == 0) return SideFileDamaged(mdctName_);
    for (int i = 0; i < int(kChunkFrames); ++i) {
      for (; e % kBlockSize == 0 && blocksTaken + kBlocksAhead < e / kBlockSize; ++blocksTaken) {
        rc = TakeBlock();
        if (rc != kExitOk) return rc;
      }
      stop = StartFrame(e, records[i], eventSeen);
      if (!ReadEnvBlock(records[i], envIn_.f)) return SideFileDamaged(envName_);
      requantise(records[i]);

      libs_.QueueEncoder(kernel_);
      if (debug_) dumps_.PassLogLine(libs_.GetSize());
      if (kernel_.lastOfBlock) ++blocksEnded;
      if (stop) break;
      ++e;
    }
  }
  for (; blocksTaken < blocksEnded; ++blocksTaken) {
    rc = TakeBlock();
    if (rc != kExitOk) return rc;
  }

  // A stopped pass leaves the previous pass's file as the output (it goes
  // into place only where no file of the name exists).
  rc = output_.Finish();
  if (rc == kExitOk) rc = eventSeen ? output_.PublishUnlessPresent() : output_.Publish();
  if (rc != kExitOk) return rc;
  if (debug_) {
    dumps_.CloseDebugFiles(false, pass, MeasureBitrate(outputName_, input_.sampleRate(), framesRead_), base_);
    dumps_.CloseCorrLog();
  }
  return kExitOk;
}

}  // namespace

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

void EncoderLibs::QueueEncoder(KernelArgs& d) {
  const int n = CallEncoder(d);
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
