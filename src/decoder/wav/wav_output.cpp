#include "decoder/wav/wav_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/byte_order.h"

namespace kest {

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

// Little-endian bytes of interleaved 16-bit samples.
void PcmBytes(const int16_t* pcm, size_t samples, uint8_t* out) {
  for (size_t i = 0; i < samples; ++i) plat::StoreLe16(out + 2 * i, static_cast<uint16_t>(pcm[i]));
}

bool WriterThreadPays(int threads, uint64_t frames) {
  return threads > 1 && frames >= PcmWriter::kWriterThreadFrames;
}

PcmWriter::PcmWriter(WavOutput& out, bool ownThread) : out_(out) {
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

bool PcmWriter::Put(const int16_t* pcm, size_t samples) {
  written_ += static_cast<int64_t>(2 * samples);
  if (!thread_.joinable()) return WriteFrame(pcm, samples);
  Chunk& c = chunks_[filling_];
  std::copy(pcm, pcm + samples, c.pcm.data() + c.samples);
  c.sizes[c.frames++] = static_cast<uint16_t>(samples);
  c.samples += samples;
  return c.frames < kChunkFrames || Submit();
}

bool PcmWriter::Drain() {
  if (!thread_.joinable()) return !out_.failed();
  if (chunks_[filling_].frames > 0 && !Submit()) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  freeCv_.wait(lock, [this] { return done_ == submitted_; });
  return !failed_;
}

void PcmWriter::Stop() {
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

// Converts and writes one frame's samples.
bool PcmWriter::WriteFrame(const int16_t* pcm, size_t samples) {
  uint8_t bytes[kPcmFrameBytes];
  PcmBytes(pcm, samples, bytes);
  out_.Write(bytes, 2 * samples);
  return !out_.failed();
}

// Hands the chunk being filled to the writer and waits for the next place.
bool PcmWriter::Submit() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++submitted_;
  readyCv_.notify_one();
  filling_ = static_cast<int>(submitted_ % kChunks);
  freeCv_.wait(lock, [this] { return submitted_ - done_ < kChunks; });
  return !failed_;
}

void PcmWriter::Run() {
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

void PcmWriter::Sync() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    syncCv_.wait(lock, [this] { return stop_ || syncWanted_; });
    // A sync asked for before the stop is done (its failure counts);
    // Finish syncs the rest.
    if (!syncWanted_) return;
    syncWanted_ = false;
    lock.unlock();
    const int error = out_.SyncWritten();
    lock.lock();
    if (syncError_ == 0) syncError_ = error;
  }
}
}  // namespace kest
