#include "run_decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "decode_progress.h"
#include "decoder/block_walker.h"
#include "decoder/byte_source.h"
#include "decoder/container.h"
#include "platform/byte_order.h"
#include "platform/threads.h"
#include "platform/tick.h"

namespace {

constexpr uint32_t kWavHeaderBytes = 44;
constexpr uint32_t kPcmFrameBytes = 4096;  // 1024 stereo 16-bit sample frames

// The 44-byte WAV header: always 2 channels, 44100 Hz, 16 bits.
void BuildWavHeader(uint8_t h[kWavHeaderBytes], uint32_t chunkSize, uint32_t dataSize) {
  std::memcpy(h, "RIFF", 4);
  plat::StoreLe32(h + 4, chunkSize);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  plat::StoreLe32(h + 16, 16);
  plat::StoreLe16(h + 20, 1);
  plat::StoreLe16(h + 22, 2);
  plat::StoreLe32(h + 24, 44100);
  plat::StoreLe32(h + 28, 176400);
  plat::StoreLe16(h + 32, 4);
  plat::StoreLe16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  plat::StoreLe32(h + 40, dataSize);
}

// The WAV being written: a temporary file beside its final name, moved into
// place only when whole. Until then an earlier file of that name stays as it
// was; a run that fails removes the temporary file.
class OutputFile {
 public:
  ~OutputFile() { Discard(); }

  // Creates the temporary file beside path; false when that is impossible.
  bool Create(const std::string& path) {
    path_ = path;
    std::string temp = path + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) return false;
    temp_.assign(name.data());
    // The permissions a newly created file of the final name would get.
    const mode_t mask = umask(0);
    umask(mask);
    f_ = fdopen(fd, "wb");
    if (!f_ || fchmod(fd, 0666 & ~mask) != 0) {
      if (!f_) close(fd);
      Discard();
      return false;
    }
    // Large chunks: one write for every 32 frames, not one for each.
    buffer_ = std::make_unique<char[]>(kBufferBytes);
    if (std::setvbuf(f_, buffer_.get(), _IOFBF, kBufferBytes) != 0) {
      Discard();
      return false;
    }
    return true;
  }
  void Write(const void* p, size_t n) {
    if (!failed_ && std::fwrite(p, 1, n, f_) != n) Fail("cannot write");
  }
  int64_t Tell() const { return static_cast<int64_t>(ftello(f_)); }
  // Rewrites the header, sets the file's length and moves it into place.
  void Finish(const uint8_t header[kWavHeaderBytes], int64_t length) {
    if (failed_) return;
    if (std::fflush(f_) != 0 || fseeko(f_, 0, SEEK_SET) != 0) Fail("cannot write");
    Write(header, kWavHeaderBytes);
    if (!failed_ && (std::fflush(f_) != 0 || ftruncate(fileno(f_), static_cast<off_t>(length)) != 0 ||
                     fsync(fileno(f_)) != 0))
      Fail("cannot write");
    const int closed = std::fclose(f_);
    f_ = nullptr;
    if (closed != 0) Fail("cannot write");
    if (!failed_ && std::rename(temp_.c_str(), path_.c_str()) != 0) Fail("cannot move the output into place");
    if (!failed_) temp_.clear();
  }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  void Fail(const char* what) {
    if (!failed_) error_ = std::string(what) + ": " + std::strerror(errno);
    failed_ = true;
  }
  void Discard() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
  }

  static constexpr size_t kBufferBytes = 128 * 1024;
  std::string path_, temp_, error_;
  std::FILE* f_ = nullptr;
  std::unique_ptr<char[]> buffer_;  // outlives f_: Discard and Finish close it first
  bool failed_ = false;
};

// Little-endian bytes of interleaved 16-bit samples.
void PcmBytes(const int16_t* pcm, size_t samples, uint8_t* out) {
  for (size_t i = 0; i < samples; ++i) plat::StoreLe16(out + 2 * i, static_cast<uint16_t>(pcm[i]));
}

// "1, 4, 7" for a screenful of block numbers, and how many more there are.
std::string BlockList(const std::vector<uint32_t>& blocks) {
  std::string s;
  for (size_t i = 0; i < blocks.size() && i < 32; ++i) s += (i ? ", " : "") + std::to_string(blocks[i]);
  if (blocks.size() > 32) s += " and " + std::to_string(blocks.size() - 32) + " more";
  return s;
}

int InvalidInput(const char* path, const char* why) {
  std::printf("Invalid input file\n");
  std::fprintf(stderr, "decode: %s: %s\n", path, why);
  return kDecodeInvalidInput;
}

int InvalidOutput(const char* path, const char* why) {
  std::printf("Invalid output filename\n");
  std::fprintf(stderr, "decode: %s: %s\n", path, why);
  return kDecodeInvalidOutput;
}

}  // namespace

int RunDecode(int argc, char** argv) {
#if defined(__SSE__)
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
#endif
  std::printf("Mobile Kest Decoder, build [%s/%s %s]\n", "22i1", "i1", "25.11.2009 08:39");
  if (argc < 3) {
    std::printf("Usage:\n  decode infile.kest outfile.wav <-- decode the file into WAV\n");
    return kDecodeOk;
  }
  const char* inPath = argv[1];
  const char* outPath = argv[2];

  kest::FileByteSource in;
  if (!in.Open(inPath)) return InvalidInput(inPath, std::strerror(errno));
  // Blocks are found through the table, which needs an input that can seek
  // (and whose length bounds what the header may claim).
  if (!in.Seek(0, kest::ByteSource::Origin::kEnd) || in.Tell() < 0)
    return InvalidInput(inPath, "the input cannot seek (a pipe?)");
  kest::Container ct;
  if (kest::ReadContainer(in, ct) != kest::kContainerOk) return InvalidInput(inPath, "not a .kest file");
  const kest::Header& hdr = ct.header;
  // Blocks of no frames hold nothing: frame i of the time line belongs to
  // block i / blocksize.
  if (hdr.blocksize == 0) return InvalidInput(inPath, "the header gives blocks of 0 frames");

  if (in.IsSameFile(outPath)) return InvalidOutput(outPath, "is the input file");
  struct stat outStat {};
  if (stat(outPath, &outStat) == 0 && S_ISDIR(outStat.st_mode)) return InvalidOutput(outPath, "is a directory");
  OutputFile out;
  if (!out.Create(outPath)) return InvalidOutput(outPath, std::strerror(errno));

  const uint32_t start = plat::GetTickCount();
  uint32_t nextReport = start;
  uint8_t wav[kWavHeaderBytes];
  BuildWavHeader(wav, 36, 0);
  out.Write(wav, kWavHeaderBytes);
  std::printf("Header::blocksize = %i frames\n", static_cast<int>(hdr.blocksize));

  kest::BlockWalker walker(&in, ct);
  walker.SetThreads(plat::AllowedThreads());
  std::vector<uint32_t> damaged, missing;
  walker.OnBlockEnd([&](const kest::BlockReport& r) {
    if (r.missing) {
      missing.push_back(r.index);
      return;
    }
    std::printf("%3i sign=%08X size=%i:%i crc=%08X:%08X\n", static_cast<int>(r.index), r.hdr.sign,
                static_cast<int>(r.hdr.size), static_cast<int>(r.tableSize), r.hdr.crc, r.hdr.runningCrc);
    if (r.Damaged()) damaged.push_back(r.index);
  });
  std::printf("Init passed\n");
  std::fflush(stdout);

  DecodeProgress progress(hdr.framecount);
  int16_t pcm[2 * 1024];
  uint8_t bytes[kPcmFrameBytes];
  for (uint64_t f = 0;; ++f) {
    progress.Frame(f);

    const uint32_t now = plat::GetTickCount();
    if (plat::TickReached(now, nextReport)) {
      nextReport = now + 500;
      const int64_t outPos = out.Tell();
      const uint32_t elapsed = plat::TickElapsed(start, now);
      const double speed = elapsed > 0 ? (outPos / 176.4) / elapsed : 0.0;
      std::printf("inp=%-8i out=%-8i Speed=%3.3fX\r", static_cast<int>(walker.InputPosition()), static_cast<int>(outPos),
                  static_cast<double>(static_cast<float>(speed)));
      std::fflush(stdout);
    }

    if (!walker.Next(pcm)) break;
    // The first 2.5 frames are left out.
    if (f == 2) {
      PcmBytes(pcm + 1024, 1024, bytes);
      out.Write(bytes, kPcmFrameBytes / 2);
    } else if (f > 2) {
      PcmBytes(pcm, 2048, bytes);
      out.Write(bytes, kPcmFrameBytes);
    }
    if (out.failed()) break;
  }

  std::printf("\n ");
  int64_t length = out.Tell();
  // The input's PCM length from the header, for the two channels that the
  // WAV always has, and never longer than the time line.
  // A length of 0 or less keeps what was written.
  const unsigned __int128 coded = static_cast<unsigned __int128>(hdr.framecount) * hdr.framesize;
  if (coded > hdr.padding) {
    const unsigned __int128 bound = static_cast<unsigned __int128>(walker.Frames()) * kPcmFrameBytes;
    const int64_t n = static_cast<int64_t>(std::min((coded - hdr.padding) * 4, bound));
    if (n > 0) {
      std::printf("Fixing to original PCM size = %" PRId64 "\n", n);
      length = n + kWavHeaderBytes;
    }
  }
  BuildWavHeader(wav, static_cast<uint32_t>(length - 8), static_cast<uint32_t>(length - kWavHeaderBytes));
  out.Finish(wav, length);
  std::fflush(stdout);

  if (out.failed()) {
    std::fprintf(stderr, "decode: %s: %s\n", outPath, out.error().c_str());
    return kDecodeWriteFailure;
  }
  if (!damaged.empty() || !missing.empty() || walker.FramesBeyond() > 0) {
    std::string what;
    auto add = [&what](const std::string& part) { what += (what.empty() ? "" : "; ") + part; };
    if (!damaged.empty()) add("damaged blocks " + BlockList(damaged));
    if (!missing.empty()) add("missing blocks " + BlockList(missing));
    // Frames that the header claims beyond the table's blocks or beyond
    // what the input's bytes can hold.
    if (walker.FramesBeyond() > 0)
      add("frames " + std::to_string(walker.Frames()) + " to " +
          std::to_string(walker.Frames() + walker.FramesBeyond() - 1) + " are missing (" +
          (walker.Frames() == walker.Capacity()
               ? "more than its " + std::to_string(ct.inputLength - ct.tagLength) + " bytes can hold"
               : std::string("beyond the blocks its table lists")) +
          ")");
    std::fprintf(stderr, "decode: %s: %s (%s is written, with silence for what is damaged or missing)\n", inPath,
                 what.c_str(), outPath);
    return kDecodeDamaged;
  }
  return kDecodeOk;
}
