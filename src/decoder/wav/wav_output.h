// The WAV that decode writes: always 2 channels, 44100 Hz, 16 bits. The
// output is staged beside its final name (platform/staged_output.h); with
// more than one thread, a long WAV's samples are converted and written on a
// thread of their own (PcmWriter).
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/staged_output.h"
#include "platform/worker_thread.h"

namespace kest {

inline constexpr uint32_t kWavHeaderBytes = 44;
inline constexpr uint32_t kPcmFrameBytes = 4096;  // 1024 stereo 16-bit sample frames

// The 44-byte WAV header: always 2 channels, 44100 Hz, 16 bits.
void BuildWavHeader(uint8_t h[kWavHeaderBytes], uint32_t chunkSize, uint32_t dataSize);

// The WAV being written, staged beside its final name and moved into place
// only when whole (platform/staged_output.h). A device, FIFO or standard
// output is written in place as a stream: nothing can be rewritten there,
// so its header carries the planned length from the start and exactly that
// many bytes follow. Where the length is not known up front, the header is
// rewritten at the end if the output allows (standard output sent to a
// file); on a pipe or device it keeps the template's sizes.
class WavOutput {
 public:
  // Opens the output; false when that is impossible (error() says why).
  bool Create(const std::string& path) {
    if (out_.Create(path, Options())) return true;
    error_ = out_.problem();
    return false;
  }
  // Writes to standard output, where it is (no file is made); `name`
  // stands for it in messages.
  bool CreateOnStandardOutput(const std::string& name) {
    if (out_.CreateOnDescriptor(1, name, Options())) return true;
    error_ = out_.problem();
    return false;
  }
  // Writes the header: the template, or in place the sizes of the planned
  // length (0: not known, what is written is kept).
  void Start(int64_t plannedLength) {
    start_ = out_.inPlace() && out_.rewritable() ? out_.Tell() : 0;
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
  // place, fills the planned length with zero bytes, or without one
  // rewrites the header where that can be done (`length` is then what was
  // written).
  void Finish(const uint8_t header[kWavHeaderBytes], int64_t length) {
    if (failed_) return;
    if (out_.inPlace()) {
      static const uint8_t zeros[kPcmFrameBytes] = {};
      while (limit_ >= 0 && written_ < limit_ && !failed_) Write(zeros, sizeof zeros);
      if (limit_ < 0 && out_.rewritable() && start_ >= 0 &&
          !(out_.Seek(static_cast<uint64_t>(start_)) && out_.Write(header, kWavHeaderBytes) &&
            out_.Seek(static_cast<uint64_t>(start_ + length))))
        Fail();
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

  static plat::StagedOutputOptions Options() {
    plat::StagedOutputOptions options;
    options.bufferBytes = kBufferBytes;  // one write for every 32 frames, not one for each
    return options;
  }

  static constexpr size_t kBufferBytes = 128 * 1024;
  plat::StagedOutput out_;
  int64_t start_ = 0;  // where the WAV starts in a file written in place (-1: unknown)
  int64_t written_ = 0;
  int64_t limit_ = -1;  // in place with a planned length: the bytes to write
  bool failed_ = false;
  std::string error_;
};


// Little-endian bytes of interleaved 16-bit samples.
void PcmBytes(const int16_t* pcm, size_t samples, uint8_t* out);

// Whether the PCM of a time line of `frames` frames gets a writer thread of
// its own (PcmWriter) when `threads` threads are allowed: only for a long
// WAV (PcmWriter::kWriterThreadFrames).
bool WriterThreadPays(int threads, uint64_t frames);

// The PCM of the decoded frames on its way into the WAV. With a thread of
// its own (see WriterThreadPays), the little-endian bytes and the
// writes (and the system's copy into the file) leave the decoding thread:
// frames go in chunks through a few places (plat::WorkerThread), the writer
// is woken once for a few chunks, and the decoding thread sleeps only when
// every place waits to be written. The output sees the same calls, frame by
// frame, as when the decoding thread writes itself, so it fails at the same
// frame; the writer stops at the failure, and Drain tells the decoding
// thread whether it did, before anything depends on it. A staged file is
// also synced to the disk on the way (see Sync), so that its wait for the
// disk at the end is short.
class PcmWriter {
 public:
  // Frames of PCM (8 MB of WAV, about 48 s) from which a thread of its own
  // pays: below, its start and the hand-overs of a few chunks cost more than
  // the writes it takes over, and on a busy machine the decoding thread
  // waits for it to be scheduled; a staged file is synced on the way only
  // from 8 MB on anyway.
  static constexpr uint64_t kWriterThreadFrames = 2048;

  PcmWriter(WavOutput& out, bool ownThread);
  ~PcmWriter() { Stop(); }
  PcmWriter(const PcmWriter&) = delete;
  PcmWriter& operator=(const PcmWriter&) = delete;

  // Writes `samples` interleaved samples (at most one frame's); false once
  // the output is known to have failed (the caller stops).
  bool Put(const int16_t* pcm, size_t samples);
  // Waits until everything put so far is written: whether all of it was.
  bool Drain();
  // Drains and ends the threads (a sync asked for is done first): the
  // output is the caller's again.
  void Stop();
  // The first failed sync's error (0: none); read after Stop.
  int syncError() const { return syncError_; }
  // Bytes put so far, the header included: the output's position once they
  // are written.
  int64_t Tell() const { return written_; }
  // Whether the writes go through a thread of its own.
  bool threaded() const { return writer_ != nullptr; }

  // Chunks of PCM that wait for the writer at most, and how many wake it.
  static constexpr int kChunks = 4;
  static constexpr int kWakeChunks = 2;
  static constexpr int kChunkFrames = 8;  // 32 KB of PCM a chunk
  // Chunks written between two syncs: 8 MB of WAV.
  static constexpr int kSyncChunks = 256;

 private:
  struct Chunk {
    std::array<int16_t, kChunkFrames * 2048> pcm;
    std::array<uint16_t, kChunkFrames> sizes;  // samples of each frame
    int frames = 0;
    size_t samples = 0;
  };
  struct SyncRequest {};

  bool WriteFrame(const int16_t* pcm, size_t samples);
  bool WriteChunk(Chunk& c);  // on the writer

  WavOutput& out_;
  int64_t written_ = 0;
  Chunk* filling_ = nullptr;  // the chunk the decoding thread fills (claimed)
  int chunksSinceSync_ = 0;   // on the writer
  int syncError_ = 0;         // on the syncer: the first failed sync's error
  bool failed_ = false;       // the decoding thread knows of a failed write
  // The syncer first: the writer hands it requests, so it goes last.
  std::unique_ptr<plat::WorkerThread<SyncRequest>> syncer_;
  std::unique_ptr<plat::WorkerThread<Chunk>> writer_;
};

}  // namespace kest
