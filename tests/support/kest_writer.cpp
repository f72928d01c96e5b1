/*
 * Builds .kest images for tests. Each group of frames is range-coded into a block, and then a
 * header, a little-endian table of block offsets and the blocks are laid out, optionally behind an
 * ID3v2 tag. Offsets in the table and the header count from the header's first byte, so a leading
 * tag shifts none of them. The detailed result also records where each block sits and the frames
 * as the coder normalised them.
 */
#include "support/kest_writer.h"

#include <cstdio>
#include <memory>

#include "decoder/bitstream/ari_storage.h"
#include "decoder/bitstream/frame_syntax.h"
#include "decoder/bitstream/range_coder.h"

namespace kest::test {

std::vector<uint8_t> EncodeBlock(const HitFrame* frames, size_t count, int channels, std::vector<HitFrame>* coded) {
  auto s = std::make_unique<AriLossyStorage>();
  std::vector<uint8_t> out(65536 + count * 4096);
  // Each pass encodes all frames from scratch, and an overflow doubles the buffer and starts
  // again. This is why coded is only appended after the pass that fits, so a retry never adds a
  // frame twice.
  for (;;) {
    StartEncodeBlock(*s, out.data(), static_cast<uint32_t>(out.size()), channels);
    std::vector<HitFrame> done;
    for (size_t i = 0; i < count; ++i) {
      // The frame is copied because save_hits may rewrite it to what the coder carries, and that
      // rewritten copy is what goes to coded.
      HitFrame f = frames[i];
      save_hits(*s, f);
      if (coded) done.push_back(f);
    }
    const uint32_t n = FlushBlock(*s);
    if (s->overflow) {
      out.assign(out.size() * 2, 0);
      continue;
    }
    out.resize(n);
    const BlockHeader bh{kBlockSign, GetBlkHdr(*s)[1], GetBlkHdr(*s)[3]};
    StoreBlockHeader(bh, out.data());
    if (coded) coded->insert(coded->end(), done.begin(), done.end());
    return out;
  }
}

KestWriteResult WriteKestDetailed(const std::vector<HitFrame>& frames, const KestWriteOptions& o) {
  KestWriteResult r;
  // A blockFrames of 0 is treated as 1. Example: 1000 frames at 430 per block give 3 blocks, of
  // 430, 430 and 140 frames.
  const uint32_t per = o.blockFrames ? o.blockFrames : 1;
  const uint32_t blockcount = static_cast<uint32_t>((frames.size() + per - 1) / per);
  std::vector<std::vector<uint8_t>> blocks;
  for (uint32_t b = 0; b < blockcount; ++b) {
    const size_t first = size_t{b} * per;
    const size_t n = std::min<size_t>(per, frames.size() - first);
    blocks.push_back(EncodeBlock(frames.data() + first, n, o.channels, &r.coded));
  }
  Header h = DefaultHeader();
  h.channels = static_cast<uint32_t>(o.channels);
  h.blocksize = per;
  h.blockcount = blockcount;
  h.framecount = static_cast<uint32_t>(frames.size());
  // The table follows the header directly, at 4 bytes per block, and the blocks follow the table.
  h.dataoffset = kHeaderBytes + 4 * blockcount;
  h.tableoffset = kHeaderBytes;
  h.tablesize = 4 * blockcount;
  h.padding = o.padding;
  uint32_t at = h.dataoffset;
  std::vector<uint32_t> table;
  for (uint32_t b = 0; b < blockcount; ++b) {
    const auto& blk = blocks[b];
    table.push_back(at);
    r.blocks.push_back(KestBlockInfo{at, static_cast<uint32_t>(blk.size()), LoadBlockHeader(blk.data()).crc,
                                     static_cast<uint32_t>(std::min<size_t>(per, frames.size() - size_t{b} * per))});
    at += static_cast<uint32_t>(blk.size());
  }
  h.datasize = at - h.dataoffset;
  // This runs after all offsets and sizes are fixed, so its changes reach the stored header and
  // r.header but not the table or the blocks.
  if (o.editHeader) o.editHeader(h);
  r.header = h;

  if (o.id3) {
    const uint32_t body = o.id3BodySize;
    // The body size is stored syncsafe, 7 bits per byte: a body of 200 gives 0, 0, 1, 72. Flag
    // 0x10 marks a footer, which repeats these size bytes.
    const uint8_t tag[10] = {'I', 'D', '3', 3, 0, static_cast<uint8_t>(o.id3Footer ? 0x10 : 0),
                             static_cast<uint8_t>((body >> 21) & 0x7F), static_cast<uint8_t>((body >> 14) & 0x7F),
                             static_cast<uint8_t>((body >> 7) & 0x7F), static_cast<uint8_t>(body & 0x7F)};
    r.bytes.insert(r.bytes.end(), tag, tag + 10);
    for (uint32_t i = 0; i < body; ++i) r.bytes.push_back(static_cast<uint8_t>(i * 7 + 1));
    if (o.id3Footer) {
      const uint8_t foot[10] = {'3', 'D', 'I', 3, 0, 0x10, tag[6], tag[7], tag[8], tag[9]};
      r.bytes.insert(r.bytes.end(), foot, foot + 10);
    }
    // tagLength covers the 10-byte header, the body and any footer: 110 for the default body
    // without a footer.
    r.tagLength = static_cast<uint32_t>(r.bytes.size());
  }
  uint8_t hb[kHeaderBytes];
  StoreHeader(h, hb);
  r.bytes.insert(r.bytes.end(), hb, hb + kHeaderBytes);
  for (uint32_t e : table)
    for (int i = 0; i < 4; ++i) r.bytes.push_back(static_cast<uint8_t>(e >> (8 * i)));
  for (const auto& blk : blocks) r.bytes.insert(r.bytes.end(), blk.begin(), blk.end());
  return r;
}

std::vector<uint8_t> WriteKest(const std::vector<HitFrame>& frames, const KestWriteOptions& options) {
  return WriteKestDetailed(frames, options).bytes;
}

bool WriteKestFile(const std::string& path, const std::vector<HitFrame>& frames, const KestWriteOptions& options) {
  const std::vector<uint8_t> bytes = WriteKest(frames, options);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Success needs the whole image written and the close to succeed.
  return std::fclose(f) == 0 && ok;
}

}  // namespace kest::test
