#include "encoder/driver.h"
#include "platform/byte_order.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "encoder/debug_dumps.h"
#include "encoder/driver_stats.h"
#include "encoder/input.h"
#include "encoder/naming.h"
#include "encoder/side_files.h"
#include "encoder/wave_file.h"

namespace kest {
namespace {

constexpr char kBuildTag[] = "05g2";
constexpr char kBuildDate[] = "25.11.2009 08:39";
constexpr int kBlockSize = 430;  // frames per block
constexpr int kPrimingRecords = 4;
constexpr int kNoiseReseedPosition = 426;

// A file that is closed when its owner goes.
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


// A Header as the first pass writes it: the fixed fields, the counts of a
// padded input, the table right after the Header.
bool HeaderIsUsable(const Header& h) {
  if (h.magic != kKestMagic || h.framesize != kFrameSize || h.blocksize != uint32_t(kBlockSize)) return false;
  if (h.framecount == 0 || h.tableoffset != kHeaderBytes) return false;
  if (h.blockcount != (h.framecount + h.blocksize - 1) / h.blocksize) return false;
  return h.tablesize == 4 * h.blockcount && h.dataoffset == kHeaderBytes + h.tablesize;
}

class Blockcoder {
 public:
  Blockcoder(EncoderLibs& libs, const DriverOptions& options) : libs_(libs) { progress_.tick = options.tick; }
  ~Blockcoder() {
    if (analysisCreated_) libs_.DestroyAnalysis();
    CloseProgressChannels(progress_);
  }
  Blockcoder(const Blockcoder&) = delete;
  Blockcoder& operator=(const Blockcoder&) = delete;

  int Run(int argc, char** argv);

 private:
  int FirstPass();
  void Curve();
  int CorrectionPasses();
  int CorrectionPass(int pass);

  // The progress step of frame `index`; true when the pass stops at it.
  bool FrameStops(int index, bool lastFrame);
  // Places the finished block of n bytes: its table entry, its BlockHeader
  // size and crc, its bytes. Returns an exit code (kExitOk on success).
  int PlaceBlock(int n);
  // Writes the Header at the start of the output.
  void WriteHeader();
  void DumpFrame(const MdctInterfaceData& record);
  int WriteFailure(const std::string& name);

  EncoderLibs& libs_;
  ProgressState progress_;
  WaveFile input_;
  InputDecay decay_;
  SideFileState side_;
  DebugDumps dumps_;
  KernelArgs kernel_;
  Header header_ = DefaultHeader();

  int mode_ = 0;
  bool debug_ = false;
  bool analysisCreated_ = false;
  std::string inputPath_;
  std::string outputArg_;
  std::string outputName_;
  std::string base_;
  std::string mdctName_;
  std::string envName_;

  std::vector<float> channelStore_[2];
  float* channels_[2] = {nullptr, nullptr};
  std::unique_ptr<uint8_t[]> coderBuffer_;
  std::unique_ptr<MdctInterfaceData[]> records_;
  std::unique_ptr<uint8_t[]> recordBuffer_;
  FrameStats stats_;
  int codedFrames_ = 0;  // frames coded by the first pass

  File output_;
  File mdct_;
  File env_;
  File brt_;

  uint32_t blocksWritten_ = 0;
  bool ioFailed_ = false;
};

int Blockcoder::Run(int argc, char** argv) {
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

  for (int ch = 0; ch < 2; ++ch) {
    channelStore_[ch].assign(kChannelBufferSamples, 0.0f);
    channels_[ch] = channelStore_[ch].data();
  }
  coderBuffer_.reset(new uint8_t[kCoderBufferBytes]);
  // The records start cleared: fields that a record does not get from the
  // analysis or the side files (samples of records without hits) then read
  // the same in every run.
  records_.reset(new MdctInterfaceData[kChunkFrames]());
  recordBuffer_.reset(new uint8_t[kRecordBufferBytes]);
  kernel_.buffer = coderBuffer_.get();

  if (debug_) dumps_.OpenDebugFiles(base_, 0);

  libs_.CreateAnalysis(kBitrateWindowLo, kBitrateWindowHi);
  analysisCreated_ = true;
  mdctName_ = DerivedName(base_, kMdctSideSuffix);
  envName_ = DerivedName(base_, kEnvSideSuffix);

  const bool outputCreated = output_.Open(outputName_, "wb");
  std::printf("Output kest: %s -> %s\n", outputArg_.c_str(), outputName_.c_str());
  if (!outputCreated) {
    std::fprintf(stderr, "Cannot create the output file %s\n", outputName_.c_str());
    return kExitFileFailure;
  }

  side_.ClearCountdowns();
  if (!OpenEncoderInput(input_, inputPath_.c_str())) return kExitOk;  // not two channels
  if (!input_.reading()) {
    std::fprintf(stderr, "Cannot read the input file %s\n", inputPath_.c_str());
    return kExitFileFailure;
  }

  // Every frame of the input and the four records that the coder has
  // quantised but not coded when a pass ends. Multipliers start at 1, so
  // frames without a curve entry keep the global quantiser.
  stats_.Reset(size_t((uint64_t(input_.totalFrames()) + 1023) / 1024 + 16));
  const std::string brtName = DerivedName(base_, kBitrateLogSuffix);
  if (!brt_.Open(brtName, "w")) {
    std::fprintf(stderr, "Cannot create %s\n", brtName.c_str());
    return kExitFileFailure;
  }

  if (mode_ != 2) {
    const int rc = FirstPass();
    if (rc != kExitOk) return rc;
  }
  Curve();
  if (mode_ != 1) return CorrectionPasses();
  return kExitOk;
}

bool Blockcoder::FrameStops(int index, bool lastFrame) {
  const uint32_t position = uint32_t(std::ftell(output_.f));
  return ProgressStep(progress_, input_, index, position, lastFrame) != 0;
}

void Blockcoder::DumpFrame(const MdctInterfaceData& record) {
  int modes[4] = {0, 0, 0, 0};
  libs_.GetOldMan(modes);
  dumps_.DumpFrameDebug(record, libs_.GetQants(), modes);
}

int Blockcoder::WriteFailure(const std::string& name) {
  std::fprintf(stderr, "Cannot write %s\n", name.c_str());
  return kExitFileFailure;
}

void Blockcoder::WriteHeader() {
  uint8_t bytes[kHeaderBytes];
  StoreHeader(header_, bytes);
  if (std::fseek(output_.f, 0, SEEK_SET) != 0 || std::fwrite(bytes, 1, sizeof bytes, output_.f) != sizeof bytes) {
    ioFailed_ = true;
  }
}

int Blockcoder::PlaceBlock(int n) {
  // The kernel builds every block from the start of the coder buffer: a size
  // below the BlockHeader or beyond the buffer cannot be a stored block.
  if (n < int(kBlockHeaderBytes) || size_t(n) > kCoderBufferBytes) {
    std::fprintf(stderr, "The coder reported a block of %d bytes, which does not fit its buffer\n", n);
    return kExitCoderFailure;
  }
  // The table has one entry per planned block; a block beyond them would
  // overwrite the first block's bytes.
  if (blocksWritten_ >= header_.blockcount) {
    std::fprintf(stderr, "More blocks than the header plans\n");
    return kExitCoderFailure;
  }
  const long p = std::ftell(output_.f);
  if (p < 0) return WriteFailure(outputName_);
  uint8_t entry[4];
  plat::StoreLe32(entry, uint32_t(p));
  if (std::fseek(output_.f, long(header_.tableoffset + 4 * blocksWritten_), SEEK_SET) != 0 ||
      std::fwrite(entry, 1, 4, output_.f) != 4 || std::fseek(output_.f, p, SEEK_SET) != 0) {
    return WriteFailure(outputName_);
  }
  uint8_t* block = kernel_.buffer;
  plat::StoreLe32(block + 4, uint32_t(n) - kBlockHeaderBytes);
  plat::StoreLe32(block + 8, libs_.GetBlkHdr()[3]);
  if (std::fwrite(block, 1, size_t(n), output_.f) != size_t(n)) return WriteFailure(outputName_);
  ++blocksWritten_;
  header_.datasize += uint32_t(n);
  return kExitOk;
}

int Blockcoder::FirstPass() {
  libs_.SetParam(kBitrateWindowLo, kBitrateWindowHi);
  kernel_.channels = 2;
  RefillInput(decay_, input_, channels_, kChunkSamples, kLookBackSamples);
  RefillInput(decay_, input_, channels_, kLookBackSamples, kChunkSamples);
  if (!mdct_.Open(mdctName_, "wb") || !env_.Open(envName_, "wb")) {
    std::fprintf(stderr, "Cannot create the side files %s and %s\n", mdctName_.c_str(), envName_.c_str());
    return kExitFileFailure;
  }
  libs_.InitKernelLib(kernel_);

  const uint64_t s = input_.totalFrames();
  FillHeader(header_, kBlockSize, PaddedLength(s), s);
  uint8_t headerBytes[kHeaderBytes];
  StoreHeader(header_, headerBytes);
  if (std::fwrite(headerBytes, 1, sizeof headerBytes, mdct_.f) != sizeof headerBytes) return WriteFailure(mdctName_);

  MdctInterfaceData* records = records_.get();
  const float* const channels[2] = {channels_[0], channels_[1]};
  libs_.Process(channels, records);
  if (WriteMdctRecord(side_, records, recordBuffer_.get(), mdct_.f, channels) == 0) return WriteFailure(mdctName_);
  libs_.InitNoiseGen();

  size_t z = 0;
  for (int i = kPrimingRecords; i < int(kChunkFrames); ++i) {
    kernel_.frame = &records[i];
    stats_.SetMode(z++, libs_.Ret_man(i));
    if (!WriteEnvBlock(records[i], env_.f)) return WriteFailure(envName_);
    if (debug_) DumpFrame(records[i]);
    libs_.InitHitDetector(kernel_);
  }

  if (std::fseek(output_.f, long(header_.dataoffset), SEEK_SET) != 0) return WriteFailure(outputName_);
  StartProgressTiming(progress_);
  int y = 0;
  int k = 0;
  bool eventSeen = false;
  bool stop = false;
  blocksWritten_ = 0;
  while (!stop) {
    RefillInput(decay_, input_, channels_, kLookBackSamples, kChunkSamples);
    libs_.Process(channels, records);
    if (WriteMdctRecord(side_, records, recordBuffer_.get(), mdct_.f, channels) == 0) return WriteFailure(mdctName_);
    for (int i = 0; i < int(kChunkFrames); ++i) {
      stop = uint32_t(y) == header_.framecount - 1;
      if (FrameStops(y, stop)) eventSeen = true;
      if (eventSeen) stop = true;

      kernel_.frame = &records[i];
      if (y % kBlockSize == kNoiseReseedPosition) libs_.InitNoiseGen();
      kernel_.firstOfBlock = y % kBlockSize == 0;
      if (kernel_.firstOfBlock) k = 0;
      kernel_.lastOfBlock = y % kBlockSize == kBlockSize - 1 || stop;

      if (!WriteEnvBlock(records[i], env_.f)) return WriteFailure(envName_);
      if (debug_) DumpFrame(records[i]);

      const int n = libs_.CallEncoder(kernel_);
      const int32_t size = libs_.GetSize();
      const int32_t hitSize = libs_.GetHitSize();
      stats_.SetCodedSize(z - kPrimingRecords, size, hitSize, k);
      stats_.SetMode(z++, libs_.Ret_man(i));

      if (n != 0) {
        const int rc = PlaceBlock(n);
        if (rc != kExitOk) return rc;
      }
      if (stop) break;
      ++y;
      if (k < kBlockSize - 1) ++k;
    }
  }
  codedFrames_ = y + 1;

  WriteHeader();
  output_.Close();
  mdct_.Close();
  env_.Close();
  if (ioFailed_) return WriteFailure(outputName_);
  if (debug_) dumps_.CloseDebugFiles(false, 0, MeasureBitrate(outputName_, input_), base_);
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
  for (int pass = 1;; ++pass) {
    if (!mdct_.Open(mdctName_, "rb") || !env_.Open(envName_, "rb")) {
      std::fprintf(stderr, "Cannot open the side files %s and %s\n", mdctName_.c_str(), envName_.c_str());
      return kExitFileFailure;
    }
    const double bitrate = MeasureBitrate(outputName_, input_);
    if (bitrate == -1.0) {
      std::fprintf(stderr, "Cannot measure the bitrate of %s\n", outputName_.c_str());
      return kExitFileFailure;
    }
    std::printf("\nPass: %i, Bitrate: %lf\n\n", pass, bitrate);
    std::fprintf(brt_.f, "Pass: %i, Bitrate: %lf, Globl quant %lf\n", pass, bitrate, libs_.GetM_Corrquant());
    std::fflush(brt_.f);
    // A bitrate that is not a finite number (nothing read, nothing written)
    // gives the quantiser search nothing to go on: without a first pass the
    // one rewrite runs under the current quantiser, after one the loop ends.
    int r;
    if (std::isfinite(bitrate)) {
      r = libs_.CorrBitr(bitrate);
    } else {
      r = mode_ == 2 ? 0 : 1;
    }
    if (CorrectionLoopEnds(r, bitrate, pass)) break;

    const int rc = CorrectionPass(pass);
    mdct_.Close();
    env_.Close();
    if (rc != kExitOk) return rc;
    if (mode_ == 2) break;
  }
  return kExitOk;
}

int Blockcoder::CorrectionPass(int pass) {
  if (debug_) {
    dumps_.OpenCorrLog(base_, pass);
    dumps_.OpenDebugFiles(base_, pass);
  }
  if (!output_.Open(outputName_, "wb")) {
    std::fprintf(stderr, "Cannot create the output file %s\n", outputName_.c_str());
    return kExitFileFailure;
  }
  kernel_.channels = 2;
  side_.ClearCountdowns();
  uint8_t headerBytes[kHeaderBytes];
  const size_t got = std::fread(headerBytes, 1, sizeof headerBytes, mdct_.f);
  header_ = LoadHeader(headerBytes, got);
  MdctInterfaceData* records = records_.get();
  // The side files must hold a first pass's Header and at least its first
  // chunk; anything less cannot be re-coded.
  if (got != kHeaderBytes || !HeaderIsUsable(header_) ||
      ReadMdctRecord(side_, records, recordBuffer_.get(), mdct_.f) == 0) {
    std::fprintf(stderr, "The side file %s holds no usable first pass\n", mdctName_.c_str());
    return kExitFileFailure;
  }
  header_.datasize = 0;
  libs_.InitKernelLib(kernel_);
  libs_.InitNoiseGen();

  // Entries of the curve that a frame may read: the frames of the Header,
  // within the entries the run has.
  const size_t lastStat = std::min<size_t>(header_.framecount - 1, stats_.size() - 1);
  size_t z = 0;
  for (int i = kPrimingRecords; i < int(kChunkFrames); ++i) {
    kernel_.frame = &records[i];
    if (!ReadEnvBlock(records[i], env_.f)) {
      std::fprintf(stderr, "The side file %s holds no usable first pass\n", envName_.c_str());
      return kExitFileFailure;
    }
    const double q = stats_.Multiplier(z) * libs_.GetM_Corrquant();
    z = std::min(z + 1, lastStat);
    libs_.ProcessCorr(&records[i], q);
    if (debug_) DumpFrame(records[i]);
    libs_.InitHitDetector(kernel_);
  }

  if (std::fseek(output_.f, long(header_.dataoffset), SEEK_SET) != 0) return WriteFailure(outputName_);
  StartProgressTiming(progress_);
  int e = 0;
  bool eventSeen = false;
  bool stop = false;
  // Side files shorter than the Header's frame count (a first pass that was
  // stopped, or files of another input): the first frame that has no stored
  // record ends the pass like a stop request, so it closes its block, and the
  // frames coded up to it all come from stored records.
  bool sideFilesEnded = false;
  blocksWritten_ = 0;
  while (!stop) {
    if (ReadMdctRecord(side_, records, recordBuffer_.get(), mdct_.f) == 0) sideFilesEnded = true;
    for (int i = 0; i < int(kChunkFrames); ++i) {
      stop = uint32_t(e) == header_.framecount - 1 || sideFilesEnded;
      if (FrameStops(e, stop)) eventSeen = true;
      if (eventSeen) stop = true;

      kernel_.frame = &records[i];
      if (e % kBlockSize == kNoiseReseedPosition) libs_.InitNoiseGen();
      kernel_.firstOfBlock = e % kBlockSize == 0;
      kernel_.lastOfBlock = e % kBlockSize == kBlockSize - 1 || stop;

      if (!ReadEnvBlock(records[i], env_.f)) sideFilesEnded = true;
      const double q = stats_.Multiplier(z) * libs_.GetM_Corrquant();
      z = std::min(z + 1, lastStat);
      libs_.ProcessCorr(&records[i], q);
      if (debug_) DumpFrame(records[i]);

      const int n = libs_.CallEncoder(kernel_);
      if (debug_) dumps_.PassLogLine(libs_.GetSize());
      if (n != 0) {
        const int rc = PlaceBlock(n);
        if (rc != kExitOk) return rc;
      }
      if (stop) break;
      ++e;
    }
  }

  const long end = std::ftell(output_.f);
  header_.datasize = end >= long(header_.dataoffset) ? uint32_t(end - long(header_.dataoffset)) : 0u;
  WriteHeader();
  mdct_.Close();
  env_.Close();
  output_.Close();
  if (ioFailed_) return WriteFailure(outputName_);
  if (debug_) {
    dumps_.CloseDebugFiles(false, pass, MeasureBitrate(outputName_, input_), base_);
    dumps_.CloseCorrLog();
  }
  return kExitOk;
}

}  // namespace

uint64_t PaddedLength(uint64_t s) { return (s + 7167) / 1024 * 1024 + 1024; }

void FillHeader(Header& header, uint32_t blocksize, uint64_t p, uint64_t s) {
  header.blocksize = blocksize;
  header.framecount = uint32_t(p / header.framesize);
  header.blockcount = (header.framecount + blocksize - 1) / blocksize;
  header.tableoffset = kHeaderBytes;
  header.tablesize = 4 * header.blockcount;
  header.dataoffset = kHeaderBytes + header.tablesize;
  const uint64_t coded = uint64_t(header.framesize) * header.framecount;
  header.padding = uint16_t(coded > s ? coded - s : 0);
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
