/*
 * Writes a pass's .kest file through a staged output. Begin creates the file and seeks past the
 * Header to the data offset. PlaceBlock appends each finished block and fills its entry in the
 * offset table. Finish writes the Header at offset 0 and keeps the file as the finished one. Calls
 * go Begin, any number of PlaceBlock calls, then Finish, and header_ and blocksWritten_ carry the
 * state between them.
 */
#include "encoder/kest_output.h"

#include <cstdio>

#include "encoder/driver.h"
#include "platform/byte_order.h"

namespace kest {

int KestOutput::Failed(const plat::StagedOutput& file) {
  std::fprintf(stderr, "%s\n", file.problem().c_str());
  return kExitFileFailure;
}

int KestOutput::Begin(const std::string& name, const Header& planned, bool diskFull) {
  header_ = planned;
  // The data size counts up from zero: PlaceBlock adds each block's bytes, and Finish stores the
  // total.
  header_.datasize = 0;
  blocksWritten_ = 0;
  plat::StagedOutputOptions options;
  options.diskFull = diskFull;
  file_ = std::make_unique<plat::StagedOutput>();
  if (!file_->Create(name, options) || !file_->Seek(header_.dataoffset)) return Failed(*file_);
  return kExitOk;
}

uint32_t KestOutput::position() const {
  const int64_t p = file_ ? file_->Tell() : -1;
  return p > 0 ? uint32_t(p) : 0u;
}

int KestOutput::PlaceBlock(uint8_t* block, int n, const uint32_t* descriptor) {
  // The block must hold at least its BlockHeader, since the stored size is n minus the header
  // bytes.
  if (n < int(kBlockHeaderBytes) || size_t(n) > kCoderBufferBytes) {
    std::fprintf(stderr, "The coder reported a block of %d bytes, which does not fit its buffer\n", n);
    return kExitCoderFailure;
  }
  if (descriptor[2] != 0) {
    std::fprintf(stderr, "Block %u of %s does not fit the coder's buffer: %u of its frames would be lost\n",
                 unsigned(blocksWritten_), file_->name().c_str(), unsigned(descriptor[2]));
    return kExitCoderFailure;
  }
  // The table has one entry per planned block; a block beyond them would
  // overwrite the first block's bytes.
  if (blocksWritten_ >= header_.blockcount) {
    std::fprintf(stderr, "The coder made more blocks than %s plans\n", file_->name().c_str());
    return kExitCoderFailure;
  }
  const int64_t p = file_->Tell();
  if (p < 0) {
    file_->WriteFailed();
    return Failed(*file_);
  }
  uint8_t entry[4];
  plat::StoreLe32(entry, uint32_t(p));
  // Entry i lies at tableoffset + 4 x i, so the third block's entry is at tableoffset + 8. The
  // seek back to p makes the block land where its entry points.
  if (!file_->Seek(header_.tableoffset + 4ull * blocksWritten_) || !file_->Write(entry, 4) ||
      !file_->Seek(uint64_t(p))) {
    return Failed(*file_);
  }
  BlockHeader bh = LoadBlockHeader(block);
  bh.size = uint32_t(n) - kBlockHeaderBytes;
  bh.crc = descriptor[3];
  StoreBlockHeader(bh, block);
  if (!file_->Write(block, size_t(n))) return Failed(*file_);
  ++blocksWritten_;
  header_.datasize += uint32_t(n);
  return kExitOk;
}

int KestOutput::Finish() {
  uint8_t bytes[kHeaderBytes];
  StoreHeader(header_, bytes);
  if (!file_->Seek(0) || !file_->Write(bytes, sizeof bytes) || !file_->Finish()) return Failed(*file_);
  // The pass's file becomes finished_, which releases the one held before, and file_ is left
  // empty.
  finished_ = std::move(file_);
  return kExitOk;
}


}  // namespace kest
