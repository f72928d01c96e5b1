#include "run_decode.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "decode_progress.h"
#include "decoder/block_walker.h"
#include "decoder/byte_source.h"
#include "decoder/container.h"
#include "platform/byte_order.h"
#include "platform/staged_output.h"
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

// The WAV being written, staged beside its final name and moved into place
// only when whole (platform/staged_output.h). A device or FIFO is written in
// place as a stream: nothing can be rewritten there, so its header carries
// the planned length from the start and exactly that many bytes follow.
class WavOutput {
 public:
  // Opens the output; false when that is impossible (error() says why).
  bool Create(const std::string& path) {
    plat::StagedOutputOptions options;
    options.bufferBytes = kBufferBytes;  // one write for every 32 frames, not one for each
    if (out_.Create(path, options)) return true;
    error_ = out_.problem();
    return false;
  }
  // Writes the header: the template, or in place the sizes of the planned
  // length (0: not known, what is written is kept).
  void Start(int64_t plannedLength) {
    uint8_t header[kWavHeaderBytes];
    if (out_.inPlace() && plannedLength > 0) {
      limit_ = plannedLength;
      BuildWavHeader(header, static_cast<uint32_t>(plannedLength - 8),
                     static_cast<uint32_t>(plannedLength - kWavHeaderBytes));
    } else {
      BuildWavHeader(header, 36, 0);
    }
    Write(header, kWavHeaderBytes);
  }
  void Write(const void* p, size_t n) {
    if (limit_ >= 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit_ - written_));
    if (failed_ || n == 0) return;
    if (!out_.Write(p, n)) Fail();
    written_ += static_cast<int64_t>(n);
  }
  // Bytes written so far, the header included.
  int64_t Tell() const { return written_; }
  bool inPlace() const { return out_.inPlace(); }
  // What the system holds of the staged file goes to the disk now, so that
  // Finish waits less; may run on another thread while Write goes on.
  // Returns 0 or the error, for SyncFailed.
  int SyncWritten() const { return out_.SyncWritten(); }
  // A write-out that SyncWritten found failed: the output fails as if
  // Finish had found it.
  void SyncFailed(int error) {
    if (failed_) return;
    errno = error;
    out_.WriteFailed();
    Fail();
  }
  // Rewrites the header, sets the file's length and moves it into place; in
  // place, fills the planned length with zero bytes.
  void Finish(const uint8_t header[kWavHeaderBytes], int64_t length) {
    if (failed_) return;
    if (out_.inPlace()) {
      static const uint8_t zeros[kPcmFrameBytes] = {};
      while (limit_ >= 0 && written_ < limit_ && !failed_) Write(zeros, sizeof zeros);
      if (!failed_ && !out_.Finish()) Fail();
      return;
    }
    if (!out_.Seek(0) || !out_.Write(header, kWavHeaderBytes) || !out_.SetLength(static_cast<uint64_t>(length)) ||
        !out_.Finish() || !out_.Publish())
      Fail();
  }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  void Fail() {
    if (!failed_) error_ = out_.problem();
    failed_ = true;
  }

  static constexpr size_t kBufferBytes = 128 * 1024;
  plat::StagedOutput out_;
  int64_t written_ = 0;
  int64_t limit_ = -1;  // in place with a planned length: the bytes to write
  bool failed_ = false;
  std::string error_;
};

// Little-endian bytes of interleaved 16-bit samples.
void PcmBytes(const int16_t* pcm, size_t samples, uint8_t* out) {
  for (size_t i = 0; i < samples; ++i) plat::StoreLe16(out + 2 * i, static_cast<uint16_t>(pcm[i]));
}

// The PCM of the decoded frames on its way into the WAV. With a thread of
// its own (more than one thread allowed), the little-endian bytes and the
// writes (and the system's copy into the file) leave the decoding thread:
// frames go in chunks through a few places, and the decoding thread sleeps
// only when every place waits to be written. The output sees the same calls,
// frame by frame, as when the decoding thread writes itself, so it fails at
// the same frame; Drain tells the decoding thread whether it did, before
// anything depends on it. A staged file is also synced to the disk on the
// way (see Sync), so that its wait for the disk at the end is short.
class PcmWriter {
 public:
  PcmWriter(WavOutput& out, bool ownThread) : out_(out) {
    written_ = out.Tell();
    if (!ownThread) return;
    chunks_.reset(new (std::nothrow) Chunk[kChunks]);
    if (!chunks_) return;  // no room: the decoding thread writes itself
    // A staged file is synced on the way, a few megabytes at a time, on a
    // thread that mostly waits for the disk, so that the writes go on
    // meanwhile: the file's wait for the disk at the end is short.
    if (!out.inPlace()) {
      try {
        syncer_ = std::thread(&PcmWriter::Sync, this);
      } catch (const std::system_error&) {
        // No syncer: the end waits for the whole file.
      }
    }
    syncing_ = syncer_.joinable();
    try {
      thread_ = std::thread(&PcmWriter::Run, this);
    } catch (const std::system_error&) {
      Stop();  // no writer: the decoding thread writes itself
    }
  }
  ~PcmWriter() { Stop(); }
  PcmWriter(const PcmWriter&) = delete;
  PcmWriter& operator=(const PcmWriter&) = delete;

  // Writes `samples` interleaved samples (at most one frame's); false once
  // the output is known to have failed (the caller stops).
  bool Put(const int16_t* pcm, size_t samples) {
    written_ += static_cast<int64_t>(2 * samples);
    if (!thread_.joinable()) return WriteFrame(pcm, samples);
    Chunk& c = chunks_[filling_];
    std::copy(pcm, pcm + samples, c.pcm.data() + c.samples);
    c.sizes[c.frames++] = static_cast<uint16_t>(samples);
    c.samples += samples;
    return c.frames < kChunkFrames || Submit();
  }
  // Waits until everything put so far is written: whether all of it was.
  bool Drain() {
    if (!thread_.joinable()) return !out_.failed();
    if (chunks_[filling_].frames > 0 && !Submit()) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    freeCv_.wait(lock, [this] { return done_ == submitted_; });
    return !failed_;
  }
  // Drains and ends the threads: the output is the caller's again.
  void Stop() {
    if (thread_.joinable()) Drain();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    readyCv_.notify_one();
    syncCv_.notify_one();
    if (thread_.joinable()) thread_.join();
    if (syncer_.joinable()) syncer_.join();
  }
  // The first failed sync's error (0: none); read after Stop.
  int syncError() const { return syncError_; }
  // Bytes put so far, the header included: the output's position once they
  // are written.
  int64_t Tell() const { return written_; }

 private:
  static constexpr int kChunks = 3;
  static constexpr int kChunkFrames = 8;  // 32 KB of PCM a chunk
  static constexpr int kSyncChunks = 256;  // 8 MB of WAV between syncs
  struct Chunk {
    std::array<int16_t, kChunkFrames * 2048> pcm;
    std::array<uint16_t, kChunkFrames> sizes;  // samples of each frame
    int frames = 0;
    size_t samples = 0;
  };

  bool WriteFrame(const int16_t* pcm, size_t samples) {
    uint8_t bytes[kPcmFrameBytes];
    PcmBytes(pcm, samples, bytes);
    out_.Write(bytes, 2 * samples);
    return !out_.failed();
  }
  // Hands the chunk being filled to the writer and waits for the next place.
  bool Submit() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++submitted_;
    readyCv_.notify_one();
    filling_ = static_cast<int>(submitted_ % kChunks);
    freeCv_.wait(lock, [this] { return submitted_ - done_ < kChunks; });
    return !failed_;
  }
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      readyCv_.wait(lock, [this] { return stop_ || done_ < submitted_; });
      if (done_ == submitted_) return;  // stopped, with nothing left
      Chunk& c = chunks_[done_ % kChunks];
      lock.unlock();
      bool ok = true;
      const int16_t* p = c.pcm.data();
      for (int i = 0; i < c.frames && ok; ++i) {
        ok = WriteFrame(p, c.sizes[i]);
        p += c.sizes[i];
      }
      c.frames = 0;
      c.samples = 0;
      lock.lock();
      // The disk's work overlaps the decoding: at the end, the wait until
      // the file is on the disk finds little left to write.
      if (ok && syncing_ && ++chunksSinceSync_ >= kSyncChunks) {
        chunksSinceSync_ = 0;
        syncWanted_ = true;
        syncCv_.notify_one();
      }
      failed_ = failed_ || !ok;
      ++done_;
      freeCv_.notify_one();
    }
  }

  void Sync() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      syncCv_.wait(lock, [this] { return stop_ || syncWanted_; });
      if (stop_) return;  // Finish syncs the rest
      syncWanted_ = false;
      lock.unlock();
      const int error = out_.SyncWritten();
      lock.lock();
      if (syncError_ == 0) syncError_ = error;
    }
  }

  WavOutput& out_;
  int64_t written_ = 0;
  std::unique_ptr<Chunk[]> chunks_;
  int filling_ = 0;  // the chunk the decoding thread fills
  int chunksSinceSync_ = 0;

  std::mutex mutex_;
  std::condition_variable readyCv_;  // the writer: a chunk to write, or stop
  std::condition_variable freeCv_;   // the decoding thread: a chunk was written
  std::condition_variable syncCv_;   // the syncer: a sync is wanted, or stop
  bool syncWanted_ = false;
  int syncError_ = 0;                // the first failed sync's error
  uint64_t submitted_ = 0;           // chunks handed over
  uint64_t done_ = 0;                // chunks written (or skipped after a failure)
  bool failed_ = false;
  bool stop_ = false;
  std::thread thread_;
  std::thread syncer_;
  bool syncing_ = false;  // the syncer runs (set before the writer starts)
};

// "1, 4, 7" for a screenful of block numbers, and how many more there are.
std::string BlockList(const std::vector<uint32_t>& blocks) {
  std::string s;
  for (size_t i = 0; i < blocks.size() && i < 32; ++i) s += (i ? ", " : "") + std::to_string(blocks[i]);
  if (blocks.size() > 32) s += " and " + std::to_string(blocks.size() - 32) + " more";
  return s;
}

// The input's PCM length from the header, for the two channels that the
// WAV always has, and never longer than the time line.
// A length of 0 or less keeps what was written.
int64_t PcmLength(const kest::Header& hdr, const kest::BlockWalker& walker) {
  const unsigned __int128 coded = static_cast<unsigned __int128>(hdr.framecount) * hdr.framesize;
  if (coded <= hdr.padding) return 0;
  const unsigned __int128 bound = static_cast<unsigned __int128>(walker.Frames()) * kPcmFrameBytes;
  return static_cast<int64_t>(std::min((coded - hdr.padding) * 4, bound));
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
  WavOutput out;
  if (!out.Create(outPath)) {
    std::printf("Invalid output filename\n");
    std::fprintf(stderr, "decode: %s\n", out.error().c_str());
    return kDecodeInvalidOutput;
  }

  kest::BlockWalker walker(&in, ct);
  walker.SetThreads(plat::AllowedThreads());
  const uint32_t start = plat::GetTickCount();
  uint32_t nextReport = start;
  const int64_t planned = PcmLength(hdr, walker);
  out.Start(planned > 0 ? planned + kWavHeaderBytes : 0);
  std::printf("Header::blocksize = %i frames\n", static_cast<int>(hdr.blocksize));

  std::vector<uint32_t> damaged, missing;
  // With more than one thread the PCM is written on a thread of its own.
  // What a block's end prints must not run ahead of a failed write: frames
  // after the one whose write failed are not decoded with one thread, so a
  // block that ends after it prints nothing.
  PcmWriter writer(out, plat::AllowedThreads() > 1);
  bool writeFailed = false;
  walker.OnBlockEnd([&](const kest::BlockReport& r) {
    if (writeFailed || !writer.Drain()) {
      writeFailed = true;
      return;
    }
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
  for (uint64_t f = 0;; ++f) {
    progress.Frame(f);

    const uint32_t now = plat::GetTickCount();
    if (plat::TickReached(now, nextReport)) {
      nextReport = now + 500;
      const int64_t outPos = writer.Tell();
      const uint32_t elapsed = plat::TickElapsed(start, now);
      const double speed = elapsed > 0 ? (outPos / 176.4) / elapsed : 0.0;
      std::printf("inp=%-8i out=%-8i Speed=%3.3fX\r", static_cast<int>(walker.InputPosition()), static_cast<int>(outPos),
                  static_cast<double>(static_cast<float>(speed)));
      std::fflush(stdout);
    }

    if (!walker.Next(pcm) || writeFailed) break;
    // The first 2.5 frames are left out.
    bool written = true;
    if (f == 2)
      written = writer.Put(pcm + 1024, 1024);
    else if (f > 2)
      written = writer.Put(pcm, 2048);
    if (!written) break;
  }
  writer.Stop();

  std::printf("\n ");
  int64_t length = out.Tell();
  if (planned > 0) {
    std::printf("Fixing to original PCM size = %" PRId64 "\n", planned);
    length = planned + kWavHeaderBytes;
  }
  uint8_t wav[kWavHeaderBytes];
  BuildWavHeader(wav, static_cast<uint32_t>(length - 8), static_cast<uint32_t>(length - kWavHeaderBytes));
  if (writer.syncError() != 0) out.SyncFailed(writer.syncError());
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
