#include "decoder/block_walker.h"

#include <algorithm>
#include <memory>
#include <new>

#include "decoder/byte_source.h"
#include "decoder/frame_syntax.h"
#include "decoder/inverse_transform.h"
#include "decoder/post_hit.h"

namespace kest {
namespace {

// A frame that codes nothing: no lines, no hits.
const HitFrame& QuietFrame() {
  static const HitFrame quiet{};
  return quiet;
}

// Entry k's end: the next entry when that one lies in the data area, else
// the end of the data (the last block, or one followed by an entry an
// interrupted encode never wrote).
uint32_t SizeOfBlock(const Container& c, uint32_t k) {
  const uint32_t dataOffset = c.header.dataoffset;
  const uint32_t entries = c.UsableBlocks();
  if (k >= entries) return 0;
  const uint64_t start = c.table[k];
  uint64_t end = uint64_t{dataOffset} + c.header.datasize;
  if (k + 1 < entries && c.table[k + 1] >= dataOffset) end = c.table[k + 1];
  return end > start ? static_cast<uint32_t>(std::min<uint64_t>(end - start, UINT32_MAX)) : 0;
}

bool InsideInput(const Container& c, uint64_t position) {
  return c.inputLength < 0 || position < static_cast<uint64_t>(c.inputLength);
}

}  // namespace

bool BlockReport::Mismatch() const {
  return hdr.sign != kBlockSign || hdr.crc != hdr.runningCrc || uint64_t{hdr.size} + kBlockHeaderBytes != tableSize;
}

bool BlockReport::Damaged() const { return missing || endedEarly || cut || damagedData || Mismatch(); }

BlockWalker::BlockWalker(ByteSource* source, const Container& container)
    : source_(source), container_(container), decoder_(std::make_unique<DecoderState>()) {
  Plan(0);
}

void BlockWalker::SetSource(ByteSource* source) {
  source_ = source;
  decoder_->storage.source = source;
}

void BlockWalker::Start(uint32_t block) {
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
  // The blocks whose table entries lie inside the input, up to the last one.
  uint32_t inside = c.UsableBlocks();
  while (inside > 0 && !InsideInput(c, uint64_t{c.tagLength} + c.table[inside - 1])) --inside;
  capacity_ = std::min(uint64_t{inside} * blockLength_, kMaxTimelineFrames);
  uint64_t frames = capacity_;
  openEnded_ = h.framecount == 0;
  if (!openEnded_) frames = std::min<uint64_t>(frames, h.framecount);
  frames_ = frames;
  blocks_ = blockLength_ ? static_cast<uint32_t>((frames_ + blockLength_ - 1) / blockLength_) : 0;
  const uint64_t needed = blockLength_ ? (uint64_t{h.framecount} + blockLength_ - 1) / blockLength_ : 0;
  blocksBeyond_ = needed > blocks_ ? needed - blocks_ : 0;

  position_ = std::min<uint64_t>(uint64_t{block} * blockLength_, frames_);
  inBlock_ = false;
}

bool BlockWalker::BeginBlock(uint32_t block) {
  const Container& c = container_;
  report_ = BlockReport{};
  report_.index = block;
  const uint64_t first = uint64_t{block} * blockLength_;
  report_.planned = static_cast<uint32_t>(std::min<uint64_t>(blockLength_, frames_ - first));
  report_.tableSize = SizeOfBlock(c, block);
  frameInBlock_ = 0;
  inBlock_ = true;
  silent_ = false;

  const uint64_t at = c.BlockFilePosition(block);
  const bool listed = block < c.UsableBlocks() && c.table[block] >= c.header.dataoffset;
  if (!listed || report_.tableSize < kBlockHeaderBytes || !InsideInput(c, at + kBlockHeaderBytes - 1) ||
      !source_ || !source_->Seek(static_cast<int64_t>(at), ByteSource::Origin::kStart)) {
    report_.missing = true;
    silent_ = true;
    return false;
  }
  available_ = c.inputLength < 0 ? report_.tableSize
                                  : std::min<uint64_t>(report_.tableSize, static_cast<uint64_t>(c.inputLength) - at);
  AriLossyStorage& st = decoder_->storage;
  StartDecodeBlock(st, *source_, report_.tableSize, 2);
  return true;
}

void BlockWalker::EndBlock() {
  if (!report_.missing) report_.hdr = decoder_->storage.hdr;
  inBlock_ = false;
  if (onBlockEnd_) onBlockEnd_(report_);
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
  AriLossyStorage& st = decoder_->storage;
  SignalPath& s = decoder_->signal;
  const bool lastBlock = position_ / blockLength_ + 1 >= blocks_;
  if (!silent_) {
    if (load_hits(st, s.frame) != 0) {
      report_.endedEarly = true;
      if (openEnded_ && lastBlock) {
        // No frame count to complete: the time line ends with the data.
        report_.endedEarly = false;
        report_.planned = frameInBlock_;
        frames_ = position_;
        EndBlock();
        return false;
      }
      silent_ = true;
    } else if (st.damaged || st.byteCount > available_) {
      // The damaged frame never reaches the signal path.
      report_.damagedData = true;
      silent_ = true;
    } else {
      DecodeFrameSignal(s, st.channels, &st.noiseSeed, pcm);
      ++report_.decoded;
    }
  }
  if (silent_) Silent(pcm);
  ++position_;
  ++frameInBlock_;
  if (frameInBlock_ >= report_.planned) {
    // A block's data ends with its end-of-block decision right after its
    // last frame.
    if (!silent_ && load_hits(st, s.frame) == 0) report_.cut = true;
    EndBlock();
  }
  return true;
}

}  // namespace kest
