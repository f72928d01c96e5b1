// The time line of a .kest stream, block by block: the one walk of the
// blocks that the decode program and the filter share. It owns the decoder
// state, knows where every block lies and how many frames it must yield, and
// applies the damage policy, so that a damaged, short, long or missing block
// costs that block and never moves a later one in time.
//
// Frame i of the time line belongs to block i / L (L frames per block). Every
// block yields exactly its planned frames: L for every block but the last,
// the rest of the header's frame count for the last. A block whose
// end-of-block decision comes early is completed with silent frames; one
// that goes on past its frames is cut there; from the frame where the coder
// finds the data damaged (or the input ends inside the block), the rest of
// the block is silent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "decoder/ari_storage.h"
#include "decoder/container.h"
#include "decoder/decoder_state.h"

namespace kest {

class ByteSource;

// Longest time line the walker plans: the most frames a WAV file can hold
// after its 44-byte header (4096 bytes a frame, 32-bit sizes).
inline constexpr uint64_t kMaxTimelineFrames = (0xFFFFFFFFull - 44) / 4096;

// What became of one block of the time line.
struct BlockReport {
  uint32_t index = 0;
  BlockDescriptor hdr{};   // sign, size and crc as read; runningCrc of the payload read
  uint32_t tableSize = 0;  // the block's size from the table, BlockHeader included
  uint32_t planned = 0;    // frames the block must yield
  uint32_t decoded = 0;    // frames decoded from its data (the rest are silent)
  bool missing = false;    // no usable table entry, or no BlockHeader in the input
  bool endedEarly = false; // its end-of-block decision came before its frames
  bool cut = false;        // it went on past its frames
  bool damagedData = false;  // the coder found damage, or the input ended inside it

  // Whether its CRC, sign or size disagree with what was read.
  bool Mismatch() const;
  // Missing, completed, cut, found damaged, or in disagreement with itself.
  bool Damaged() const;
};

class BlockWalker {
 public:
  // Walks the blocks of `container` (read from `source`) through `source`,
  // which must stay alive until it is replaced; the container is read again
  // at every Start, so its owner may refresh it in between.
  BlockWalker(ByteSource* source, const Container& container);
  BlockWalker(const BlockWalker&) = delete;
  BlockWalker& operator=(const BlockWalker&) = delete;

  // Called once for every block the walk leaves, in order, before the first
  // frame of the next block (or before Next reports the end).
  void OnBlockEnd(std::function<void(const BlockReport&)> f) { onBlockEnd_ = std::move(f); }

  // Frames per block: the header's blocksize.
  uint32_t BlockLength() const { return blockLength_; }
  // Blocks of the time line: the table entries inside the input, as far as
  // the frames reach.
  uint32_t Blocks() const { return blocks_; }
  // Frames of the time line: the header's frame count, never more than the
  // blocks can yield; with a frame count of 0 the last block yields what it
  // decodes, so this is then an upper bound.
  uint64_t Frames() const { return frames_; }
  // The most frames the blocks listed inside the input can yield: their
  // count times the block length (what any final length is bounded by).
  uint64_t Capacity() const { return capacity_; }
  // Blocks the header needs beyond the ones the time line covers (its frame
  // count reaches past the table or the input).
  uint64_t BlocksBeyond() const { return blocksBeyond_; }

  // Replaces the input (null: every block from now on is missing, and the
  // bytes of the current one read as 0xFF).
  void SetSource(ByteSource* source);

  // Restarts with a fresh decoder (nothing of earlier frames carries over)
  // at the first frame of `block`.
  void Start(uint32_t block);

  // Decodes the next frame of the time line into pcm (1024 interleaved
  // stereo samples); false (pcm untouched) once the time line has ended.
  bool Next(int16_t* pcm);

  // Index of the next frame Next will produce.
  uint64_t Position() const { return position_; }

  DecoderState& decoder() { return *decoder_; }

 private:
  // Lays out the time line from the container and stands at `block`.
  void Plan(uint32_t block);
  bool BeginBlock(uint32_t block);
  void EndBlock();
  void Silent(int16_t* pcm);

  ByteSource* source_;
  const Container& container_;
  std::function<void(const BlockReport&)> onBlockEnd_;
  std::unique_ptr<DecoderState> decoder_;

  uint32_t blockLength_ = 0;
  uint32_t blocks_ = 0;
  uint64_t frames_ = 0;
  uint64_t capacity_ = 0;
  uint64_t blocksBeyond_ = 0;
  bool openEnded_ = false;  // frame count 0: the last block ends with its data

  uint64_t position_ = 0;
  bool inBlock_ = false;
  bool silent_ = false;     // the rest of the current block is silent
  uint64_t available_ = 0;  // bytes of the current block that the input holds
  uint32_t frameInBlock_ = 0;
  BlockReport report_;
};

}  // namespace kest
