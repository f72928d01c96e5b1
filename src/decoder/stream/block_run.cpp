/*
 * Sizes blocks from the container's table and decodes one block at a time. Begin checks that the
 * block is listed and that its BlockHeader lies inside the input, then seeks there and starts the
 * coder. Next takes frame records until the coder stops early, finds damage or reads past the
 * bytes the input holds, and Finish decodes one more record to see whether the data runs past its
 * frames.
 */
#include "decoder/stream/block_run.h"

#include <algorithm>

#include "decoder/bitstream/byte_source.h"
#include "decoder/bitstream/frame_syntax.h"

namespace kest {

// The end is the next entry only when that entry lies in the data area; e.g. entries 1000 and 1400
// give 400, while a next entry below dataoffset makes the block run to dataoffset plus datasize.
// The result is clamped to 32 bits, and it is 0 when the end is not past the start.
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

bool BlockReport::Mismatch() const {
  // hdr.size leaves the BlockHeader out, while tableSize counts it, hence the added
  // kBlockHeaderBytes.
  return hdr.sign != kBlockSign || hdr.crc != hdr.runningCrc || uint64_t{hdr.size} + kBlockHeaderBytes != tableSize;
}

bool BlockReport::Damaged() const { return missing || endedEarly || cut || damagedData || Mismatch(); }

void BlockRun::Begin(AriLossyStorage& storage, ByteSource* source, const Container& c, const BlockSpan& span) {
  st_ = &storage;
  report_ = BlockReport{};
  report_.index = span.index;
  report_.planned = span.planned;
  report_.tableSize = SizeOfBlock(c, span.index);
  endsWithData_ = span.endsWithData;
  silent_ = false;

  at_ = c.BlockFilePosition(span.index);
  const bool listed = span.index < c.UsableBlocks() && c.table[span.index] >= c.header.dataoffset;
  if (!listed || report_.tableSize < kBlockHeaderBytes || !InsideInput(c, at_ + kBlockHeaderBytes - 1) ||
      !source || !source->Seek(static_cast<int64_t>(at_), ByteSource::Origin::kStart)) {
    report_.missing = true;
    silent_ = true;
    available_ = 0;
    return;
  }
  // The InsideInput check above keeps at_ below inputLength, so the subtraction cannot wrap; e.g.
  // a 500-byte block with 300 bytes left in the input gives 300.
  available_ = c.inputLength < 0 ? report_.tableSize
                                  : std::min<uint64_t>(report_.tableSize, static_cast<uint64_t>(c.inputLength) - at_);
  StartDecodeBlock(storage, *source, report_.tableSize, 2);
  startSeed_ = storage.noiseSeed;
}

BlockRun::Step BlockRun::Next(HitFrame& frame) {
  if (!report_.missing) {
    AriLossyStorage& st = *st_;
    if (load_hits(st, frame) != 0) {
      report_.endedEarly = true;
    } else if (st.damaged || st.byteCount > available_) {
      // A damaged frame never reaches the signal path.
      report_.damagedData = true;
    } else {
      ++report_.decoded;
      return Step::kFrame;
    }
  }
  silent_ = true;
  if (endsWithData_) {
    // No frame count to complete: the time line ends with the block's data.
    report_.endedEarly = false;
    report_.planned = report_.decoded;
    if (!report_.missing) report_.hdr = st_->hdr;
    return Step::kEnd;
  }
  return Step::kSilent;
}

void BlockRun::Finish(HitFrame& scratch) {
  if (report_.missing) return;
  // A block's data ends with its end-of-block decision right after its last
  // frame.
  if (!silent_ && load_hits(*st_, scratch) == 0) report_.cut = true;
  report_.hdr = st_->hdr;
}

uint64_t BlockRun::InputPosition() const {
  // A missing block, or one never begun, took no bytes, so the position stays at its start.
  if (report_.missing || !st_) return at_;
  return at_ + std::min<uint64_t>(st_->byteCount, available_);
}

}  // namespace kest
