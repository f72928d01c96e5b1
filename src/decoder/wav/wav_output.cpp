#include "decoder/wav/wav_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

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
  // A staged file is synced on the way, a few megabytes at a time, on a
  // thread that mostly waits for the disk, so that the writes go on
  // meanwhile: the file's wait for the disk at the end is short. Two places:
  // the sync under way and one asked for after it, which covers any asked
  // for while it waits (it syncs all that is written by then).
  if (!out.inPlace()) {
    syncer_ = std::make_unique<plat::WorkerThread<SyncRequest>>("kest-syncer", 2, 1, [this](SyncRequest&) {
      const int error = out_.SyncWritten();
      if (syncError_ == 0) syncError_ = error;
    });
    if (!syncer_->Start()) syncer_.reset();  // no syncer: the end waits for the whole file
  }
  writer_ = std::make_unique<plat::WorkerThread<Chunk>>("kest-writer", kChunks, kWakeChunks,
                                                        [this](Chunk& c) { return WriteChunk(c); });
  if (!writer_->Start()) {
    writer_.reset();  // no writer: the decoding thread writes itself
    if (syncer_) syncer_->Stop();
    syncer_.reset();
  }
}

bool PcmWriter::Put(const int16_t* pcm, size_t samples) {
  written_ += static_cast<int64_t>(2 * samples);
  if (!writer_) return WriteFrame(pcm, samples);
  if (failed_) return false;
  if (!filling_) {
    filling_ = writer_->Claim();
    if (!filling_) {
      failed_ = true;  // the writer stopped at a failed write
      return false;
    }
    filling_->frames = 0;
    filling_->samples = 0;
  }
  Chunk& c = *filling_;
  std::copy(pcm, pcm + samples, c.pcm.data() + c.samples);
  c.sizes[c.frames++] = static_cast<uint16_t>(samples);
  c.samples += samples;
  if (c.frames == kChunkFrames) {
    filling_ = nullptr;
    writer_->Publish();
  }
  return true;
}

bool PcmWriter::Drain() {
  if (!writer_) return !out_.failed();
  if (filling_) {
    filling_ = nullptr;
    writer_->Publish();
  }
  if (!writer_->Drain()) failed_ = true;
  return !failed_;
}

void PcmWriter::Stop() {
  if (writer_) {
    Drain();
    writer_->Stop();
  }
  // A sync asked for before the stop is done (its failure counts); Finish
  // syncs the rest.
  if (syncer_) {
    syncer_->Drain();
    syncer_->Stop();
  }
}

// Converts and writes one frame's samples.
bool PcmWriter::WriteFrame(const int16_t* pcm, size_t samples) {
  uint8_t bytes[kPcmFrameBytes];
  PcmBytes(pcm, samples, bytes);
  out_.Write(bytes, 2 * samples);
  return !out_.failed();
}

bool PcmWriter::WriteChunk(Chunk& c) {
  const int16_t* p = c.pcm.data();
  for (int i = 0; i < c.frames; ++i) {
    if (!WriteFrame(p, c.sizes[i])) return false;  // the writer stops: Put and Drain see it
    p += c.sizes[i];
  }
  // The disk's work overlaps the decoding: at the end, the wait until
  // the file is on the disk finds little left to write.
  // The writer never waits for the disk: a sync asked for while another
  // waits to start is already covered.
  if (syncer_ && ++chunksSinceSync_ >= kSyncChunks) {
    chunksSinceSync_ = 0;
    if (syncer_->TryClaim()) syncer_->Publish();
  }
  return true;
}

}  // namespace kest
