#include "decoder/stream/block_walker.h"

#include <algorithm>
#include <memory>
#include <new>

#include "decoder/bitstream/byte_source.h"
#include "decoder/signal/inverse_transform.h"
#include "decoder/signal/post_hit.h"
#include "decoder/stream/blocks_ahead.h"
#include "decoder/stream/frame_pack.h"

namespace kest {
namespace {

// A helper takes about four and a half times as long over a block as the
// signal path does (the decode program writes the PCM on a thread of its
// own), so five helpers keep the signal path fed: with four it waited for
// them about a fifth of the time after the first block. Each costs a coder
// state (about 0.35 MB); the records of the blocks held share a store of
// 1.25 MB (blocks_ahead.h), so the peak memory of the decode program stays
// under 8 MB for any input.
constexpr int kMaxAheadHelpers = 5;

// A frame that codes nothing: no lines, no hits.
const HitFrame& QuietFrame() {
  static const HitFrame quiet{};
  return quiet;
}

// What a time line of `frames` frames in `blocks` blocks of `length` asks
// of block b.
BlockSpan SpanOfBlock(uint32_t b, uint32_t length, uint64_t frames, uint32_t blocks, bool openEnded) {
  BlockSpan s;
  s.index = b;
  s.planned = static_cast<uint32_t>(std::min<uint64_t>(length, frames - uint64_t{b} * length));
  s.endsWithData = openEnded && b + 1 >= blocks;
  return s;
}

}  // namespace

BlockWalker::BlockWalker(ByteSource* source, const Container& container)
    : source_(source), container_(container), decoder_(std::make_unique<DecoderState>()),
      current_(std::make_unique<AheadBlock>()) {
  Plan(0);
}

BlockWalker::~BlockWalker() = default;

void BlockWalker::SetThreads(int threads) { threads_ = std::max(1, threads); }

void BlockWalker::SetSource(ByteSource* source) {
  // Helpers read clones of the old source: they stop, and the rest of this
  // walk runs on the caller's thread (a block already taken stays readable).
  ahead_.reset();
  aheadTried_ = true;
  source_ = source;
  decoder_->storage.source = source;
}

void BlockWalker::Start(uint32_t block) {
  ahead_.reset();
  aheadTried_ = false;
  // Nothing of a block read before is read again.
  current_->chunks.clear();
  current_->used.clear();
  current_->store.reset();
  // A fresh decoder in place: nothing that the synthesis, the correction or
  // the limiter carried across frames survives.
  DecoderState* d = decoder_.get();
  std::destroy_at(d);
  ::new (static_cast<void*>(d)) DecoderState();
  d->storage.source = source_;
  Plan(block);
}

void BlockWalker::Plan(uint32_t block) {
  const Container& c = container_;
  const Header& h = c.header;
  blockLength_ = h.blocksize;
  capacity_ = kMaxTimelineFrames;
  bool wavBound = true;  // the capacity is the WAV's, not the input's
  if (c.inputLength >= 0) {
    const uint64_t bytes = static_cast<uint64_t>(c.inputLength) > c.tagLength ? c.inputLength - c.tagLength : 0;
    if (bytes * kFramesPerInputByte < capacity_) {
      capacity_ = bytes * kFramesPerInputByte;
      wavBound = false;
    }
  }
  openEnded_ = h.framecount == 0;
  if (openEnded_) {
    // Up to the last block that the table lists inside the input.
    uint32_t listed = c.UsableBlocks();
    while (listed > 0 && (c.table[listed - 1] < h.dataoffset ||
                          !InsideInput(c, uint64_t{c.tagLength} + c.table[listed - 1])))
      --listed;
    frames_ = std::min(uint64_t{listed} * blockLength_, capacity_);
    framesBeyond_ = 0;
    bound_ = FramesBound::kNone;
  } else {
    // The blocks the table lists, present or not, as far as the input's
    // bytes reach.
    frames_ = std::min({uint64_t{h.framecount}, uint64_t{c.UsableBlocks()} * blockLength_, capacity_});
    framesBeyond_ = h.framecount - frames_;
    bound_ = framesBeyond_ == 0          ? FramesBound::kNone
             : frames_ < capacity_       ? FramesBound::kTable
             : wavBound                  ? FramesBound::kWavSize
                                         : FramesBound::kInputBytes;
  }
  blocks_ = blockLength_ ? static_cast<uint32_t>((frames_ + blockLength_ - 1) / blockLength_) : 0;
  if (blockLength_ == 0) frames_ = 0;

  position_ = std::min<uint64_t>(uint64_t{block} * blockLength_, frames_);
  inputPosition_ = 0;
  inBlock_ = false;
  packed_ = false;
}

BlockSpan BlockWalker::SpanOf(uint32_t block) const {
  return SpanOfBlock(block, blockLength_, frames_, blocks_, openEnded_);
}

void BlockWalker::BeginBlock(uint32_t block) {
  const BlockSpan span = SpanOf(block);
  planned_ = span.planned;
  frameInBlock_ = 0;
  inBlock_ = true;
  silent_ = false;
  packed_ = false;

  if (threads_ > 1 && !aheadTried_ && source_) {
    aheadTried_ = true;
    // A helper per block at most (no thread waits for work that is not
    // there), and no more than keep the signal path fed.
    const uint32_t left = blocks_ - block;
    const int helpers = static_cast<int>(std::min<uint64_t>(std::min(threads_ - 1, kMaxAheadHelpers), left));
    // The walker waits for its first block either way: helpers pay only
    // when the blocks after it hold a block's length of frames or more (a
    // short last block saves less than the helpers' start and hand-overs
    // cost, which on a busy machine include waiting to be scheduled).
    const uint64_t afterFirst = frames_ - std::min<uint64_t>(frames_, (uint64_t{block} + 1) * blockLength_);
    if (left >= 2 && afterFirst >= blockLength_) {
      // The plan as it stands (only the end of the last block can change it).
      const uint32_t length = blockLength_, blocks = blocks_;
      const uint64_t frames = frames_;
      const bool openEnded = openEnded_;
      auto spanOf = [length, blocks, frames, openEnded](uint32_t b) {
        return SpanOfBlock(b, length, frames, blocks, openEnded);
      };
      ahead_ = std::make_unique<BlocksAhead>(
          container_, *source_, spanOf, block, blocks_, helpers,
          BlocksAhead::kRecordChunks - (ownCoderUsed_ ? BlocksAhead::kCoderChunks : 0));
      if (ahead_->helpers() == 0) ahead_.reset();
    }
  }
  if (ahead_) {
    ahead_->Take(block, *current_);
    if (!current_->givenUp) {
      packed_ = true;
      packedChunk_ = 0;
      packedAt_ = packedEnd_ = nullptr;
      packedSeed_ = current_->startSeed;
      inputPosition_ = container_.BlockFilePosition(block);
      return;
    }
  }
  // The walker's own coder comes into use (its pages stay with the process
  // from then on): the helpers' store makes room for it.
  if (!ownCoderUsed_) {
    ownCoderUsed_ = true;
    if (ahead_) ahead_->Shrink(BlocksAhead::kCoderChunks);
  }
  run_.Begin(decoder_->storage, source_, container_, span);
  inputPosition_ = run_.InputPosition();
}

void BlockWalker::EndBlock(const BlockReport& report) {
  inBlock_ = false;
  packed_ = false;
  if (onBlockEnd_) onBlockEnd_(report);
}

void BlockWalker::Silent(int16_t* pcm) {
  SignalPath& s = decoder_->signal;
  static const int32_t zeros[1024] = {};
  // The transform of an empty spectrum is empty: only the overlap of the
  // previous frame fades out.
  for (int c = 0; c < 2; ++c) OverlapAdd(s.synthesis, c, zeros);
  s.correction.channels = 2;
  PerformCorrection(s.correction, s.synthesis, pcm, QuietFrame());
}

bool BlockWalker::Next(int16_t* pcm) {
  if (!inBlock_) {
    if (position_ >= frames_ || blockLength_ == 0) return false;
    BeginBlock(static_cast<uint32_t>(position_ / blockLength_));
  }
  SignalPath& s = decoder_->signal;
  AriLossyStorage& st = decoder_->storage;
  if (!silent_) {
    BlockRun::Step step;
    uint32_t* seed;
    if (packed_) {
      if (frameInBlock_ < current_->report.decoded) {
        // The frames lie in order in the block's chunks; a chunk read goes
        // back to the helpers' store.
        while (packedAt_ == packedEnd_) {
          if (packedChunk_ > 0 && ahead_) ahead_->Return(*current_, packedChunk_ - 1);
          packedAt_ = current_->Chunk(packedChunk_);
          packedEnd_ = packedAt_ + current_->used[packedChunk_];
          ++packedChunk_;
        }
        packedAt_ = UnpackFrame(packedAt_, frameInBlock_ == 0, s.frame, &inputPosition_);
        step = BlockRun::Step::kFrame;
      } else {
        step = current_->tail;
      }
      seed = &packedSeed_;
    } else {
      step = run_.Next(s.frame);
      inputPosition_ = run_.InputPosition();
      seed = &st.noiseSeed;
    }
    if (step == BlockRun::Step::kEnd) {
      frames_ = position_;
      EndBlock(packed_ ? current_->report : run_.report());
      return false;
    }
    if (step == BlockRun::Step::kFrame)
      DecodeFrameSignal(s, st.channels, seed, pcm);
    else
      silent_ = true;
  }
  if (silent_) Silent(pcm);
  ++position_;
  ++frameInBlock_;
  if (frameInBlock_ >= planned_) {
    if (packed_) {
      EndBlock(current_->report);
    } else {
      run_.Finish(s.frame);
      EndBlock(run_.report());
    }
  }
  return true;
}

}  // namespace kest
