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
// the block is silent; a block that the table lists but the input lacks is
// silent throughout, the last one included, so the time line has the
// header's length. A file whose header has no frame count (0) ends with the
// data of its last block instead.
//
// The time line never goes past the blocks that the table lists, nor past
// what the input's bytes can hold: at most kFramesPerInputByte frames for
// every byte from the header on. Every block that the encoder writes takes
// at least 16 bytes (its BlockHeader and table entry) for its 430 frames, so
// no file it wrote comes near that bound, even one of pure silence (about 8
// frames a byte, 24,000 times its size as WAV). Nor does it go past what a
// WAV file can hold (kMaxTimelineFrames: its sizes are 32-bit, so 4 GiB,
// about 6.8 hours). Frames that a header claims beyond these bounds are
// missing.
//
// With more than one thread the coder's work of later blocks runs ahead on
// helper threads (blocks_ahead.h); the signal path stays on the caller's
// thread, and everything the walker yields and reports is the same for
// every thread count.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "decoder/bitstream/ari_storage.h"
#include "decoder/bitstream/container.h"
#include "decoder/stream/block_run.h"
#include "decoder/stream/decoder_state.h"

namespace kest {

class BlocksAhead;
struct AheadBlock;
class ByteSource;

// Longest time line the walker plans: the most frames a WAV file can hold
// after its 44-byte header (4096 bytes a frame, 32-bit sizes).
inline constexpr uint64_t kMaxTimelineFrames = (0xFFFFFFFFull - 44) / 4096;
// Most frames of the time line per byte of the input (from its header on).
inline constexpr uint64_t kFramesPerInputByte = 32;

// What keeps the time line shorter than the header's frame count.
enum class FramesBound {
  kNone,        // nothing: the time line has the header's length
  kTable,       // the blocks that the table lists
  kInputBytes,  // what the input's bytes can hold (kFramesPerInputByte)
  kWavSize,     // what a WAV file can hold (kMaxTimelineFrames: 4 GiB)
};

class BlockWalker {
 public:
  // Walks the blocks of `container` (read from `source`) through `source`,
  // which must stay alive until it is replaced; the container is read again
  // at every Start, so its owner may refresh it in between.
  BlockWalker(ByteSource* source, const Container& container);
  ~BlockWalker();
  BlockWalker(const BlockWalker&) = delete;
  BlockWalker& operator=(const BlockWalker&) = delete;

  // Threads the walk may keep busy, the caller's included (default 1: no
  // thread is started). Takes effect from the next block that the walk
  // starts; with more than one, the source must be able to clone itself and
  // neither it nor the container may change until the next Start.
  void SetThreads(int threads);

  // Called once for every block the walk leaves, in order, before the first
  // frame of the next block (or before Next reports the end).
  void OnBlockEnd(std::function<void(const BlockReport&)> f) { onBlockEnd_ = std::move(f); }

  // Frames per block: the header's blocksize.
  uint32_t BlockLength() const { return blockLength_; }
  // Blocks of the time line.
  uint32_t Blocks() const { return blocks_; }
  // Frames of the time line: the header's frame count, never more than the
  // table's blocks or the input's bytes can hold; with a frame count of 0
  // the last block yields what it decodes, so this is then an upper bound.
  uint64_t Frames() const { return frames_; }
  // The most frames the input's bytes can hold (what any final length is
  // bounded by).
  uint64_t Capacity() const { return capacity_; }
  // Frames of the header's frame count beyond the table's blocks, what
  // the input can hold or what a WAV file can hold.
  uint64_t FramesBeyond() const { return framesBeyond_; }
  // The bound that cut those frames off (kNone when there are none).
  FramesBound Bound() const { return bound_; }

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
  // The input position that a reader of the blocks, front to back, would
  // have reached with the frames produced so far.
  uint64_t InputPosition() const { return inputPosition_; }

  DecoderState& decoder() { return *decoder_; }

 private:
  // Lays out the time line from the container and stands at `block`.
  void Plan(uint32_t block);
  BlockSpan SpanOf(uint32_t block) const;
  void BeginBlock(uint32_t block);
  void EndBlock(const BlockReport& report);
  void Silent(int16_t* pcm);

  ByteSource* source_;
  const Container& container_;
  std::function<void(const BlockReport&)> onBlockEnd_;
  std::unique_ptr<DecoderState> decoder_;

  uint32_t blockLength_ = 0;
  uint32_t blocks_ = 0;
  uint64_t frames_ = 0;
  uint64_t capacity_ = 0;
  uint64_t framesBeyond_ = 0;
  FramesBound bound_ = FramesBound::kNone;
  bool openEnded_ = false;  // frame count 0: the last block ends with its data

  int threads_ = 1;
  std::unique_ptr<BlocksAhead> ahead_;
  bool aheadTried_ = false;  // helpers were started (or could not be) for this walk
  bool ownCoderUsed_ = false;  // the walker has decoded a block with its own coder

  uint64_t position_ = 0;
  uint64_t inputPosition_ = 0;
  bool inBlock_ = false;
  bool silent_ = false;     // the rest of the current block is silent
  uint32_t frameInBlock_ = 0;
  uint32_t planned_ = 0;    // frames the current block yields
  // The current block's records come either from a run of the walker's own
  // decoder or, decoded ahead, from packed records.
  BlockRun run_;
  std::unique_ptr<AheadBlock> current_;  // the block decoded ahead being read
  bool packed_ = false;
  size_t packedChunk_ = 0;  // the next chunk of the block's records to read
  const uint8_t* packedAt_ = nullptr;
  const uint8_t* packedEnd_ = nullptr;  // the end of the frames of the chunk being read
  uint32_t packedSeed_ = 0;  // the noise word of a block decoded ahead
};

}  // namespace kest
