// The coder's side of one block of the time line: the range decoder and its
// models started afresh at the block, frame records taken from its data, and
// the damage policy that decides where its data stops counting. Nothing of
// it carries from one block to the next, so the blocks of a file can be run
// in any order, on any thread; the signal path that turns the records into
// sound stays in order (block_walker.h).
#pragma once

#include <cstdint>

#include "decoder/bitstream/ari_storage.h"
#include "decoder/bitstream/container.h"
#include "decoder/bitstream/records.h"

namespace kest {

class ByteSource;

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

// What the time line asks of one block.
struct BlockSpan {
  uint32_t index = 0;
  uint32_t planned = 0;       // frames it must yield
  bool endsWithData = false;  // the last block of a file without a frame count
};

// Size of block k, BlockHeader included: up to the next entry when that one
// lies in the data area, else up to the end of the data (the last block, or
// one followed by an entry that an interrupted encode never wrote); 0 for a
// block outside the table.
uint32_t SizeOfBlock(const Container& c, uint32_t k);

// Whether the input holds the byte at `position` (always, when its length
// is unknown).
bool InsideInput(const Container& c, uint64_t position);

class BlockRun {
 public:
  enum class Step {
    kFrame,   // the record holds the block's next frame
    kSilent,  // this frame and the rest of the block are silent
    kEnd,     // the block ends here, and with it the time line
  };

  // Starts the block through `source` with `storage` (reset to its start
  // values); both stay in use until the block is finished. A block without
  // a table entry, or whose BlockHeader the input does not hold, is missing:
  // its frames are silent (a block that ends with its data then has none).
  void Begin(AriLossyStorage& storage, ByteSource* source, const Container& c, const BlockSpan& span);

  // The next frame's record, while the block is neither silent nor ended.
  // A block whose end-of-block decision comes before its frames, or whose
  // data turns out damaged (or reaches past the input), is silent from that
  // frame on; the last block of a file without a frame count ends there
  // instead.
  Step Next(HitFrame& frame);

  // After the block's planned frames (unless it ended): whether its data
  // goes on past them (decoding one more record into `scratch`), and the
  // BlockHeader as read.
  void Finish(HitFrame& scratch);

  const BlockReport& report() const { return report_; }
  bool silent() const { return silent_; }
  // The input position after the frames taken so far: the block's start
  // plus the bytes its coder took from the input.
  uint64_t InputPosition() const;
  // The dequantiser's noise word at the block's start.
  uint32_t StartSeed() const { return startSeed_; }

 private:
  AriLossyStorage* st_ = nullptr;
  BlockReport report_;
  uint64_t at_ = 0;         // file position of the block
  uint64_t available_ = 0;  // bytes of the block that the input holds
  bool endsWithData_ = false;
  bool silent_ = false;
  uint32_t startSeed_ = 0;
};

}  // namespace kest
