// One connected stream's decoding: the container read through the stream
// source with random access by block, and the decoding library instance that
// turns it into PCM frame by frame.
#pragma once

#include <cstdint>
#include <memory>

#include "decoder/bitstream/container.h"
#include "decoder/stream/block_walker.h"
#include "filter/stream_source.h"

namespace kestfilter {

struct DecoderStream {
  DecoderStream() = default;
  DecoderStream(const DecoderStream&) = delete;
  DecoderStream& operator=(const DecoderStream&) = delete;

  StreamSource* source = nullptr;  // not owned; null once the connection is gone
  uint32_t frameCounter = 0;       // next frame to decode (0: the stream restarts)
  uint32_t tagSize = 0;            // bytes of the leading ID3v2 tag
  double duration = 0;             // seconds
  int32_t reinitialise = 1;        // start the next frame from a fresh decoder
  uint32_t channels = 2;           // the header's channel count
  // The header (tagLength = tagSize) and its block offset table.
  kest::Container container;
  // The walk of the blocks with this stream's decoder; it restarts with a
  // fresh decoder whenever decoding (re)starts at a block.
  std::unique_ptr<kest::BlockWalker> walker;

  const kest::Header& header() const { return container.header; }
};

// Opens the stream behind `source`: publishes its ID3v2 tag, reads the
// header and the block table at the tag's end. Null when the header lacks
// the format's magic or its "i1" tag, declares no frame length or sample
// rate, a block length of 0, lists fewer table entries
// than blocks, or when the table cannot be read from the stream.
std::unique_ptr<DecoderStream> OpenStream(StreamSource* source);

// Detaches the stream from its source (which is going away); decoding then
// reads 0xFF bytes until it is attached to another one.
void DetachStream(DecoderStream& stream);

// Decodes the frame at the frame counter as 1024 interleaved 16-bit stereo
// sample frames (little-endian) into buffer[4096]; returns 4096, or 0 (and
// zeros) once the counter has passed the header's frame count or the time
// line of the blocks has ended. A counter of 0 or a pending
// re-initialisation starts a fresh decoder at the block that holds the
// counter.
int DecodeNextFrame(DecoderStream& stream, uint8_t* buffer);

// Start of block i in 100-ns units, truncated: framesize x blocksize x i /
// samplerate seconds (saturated at the largest time).
int64_t BlockStartTime(const kest::Header& h, uint32_t block);

// The block at which playback from `position` (100-ns units) restarts: the
// largest block whose start time is at or before the position, at most the
// last block; 0 for positions before the first block's end.
uint32_t BlockOfPosition(const kest::Header& h, int64_t position);

// The stream's length in 100-ns units, truncated (saturated).
int64_t DurationTime(double seconds);

// Time stamp of frame c's start in 100-ns units: trunc(c x 1024 / 44100 x
// 10^7).
int64_t FrameTime(uint64_t frame);

}  // namespace kestfilter
