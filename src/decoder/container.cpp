/*
 * Reads and writes the stream container: an optional ID3v2 tag that is skipped, a fixed
 * little-endian header beginning with the magic, and a table of 32-bit block offsets placed right
 * after the header. ReadContainer parses these in order into a Container. The Container's
 * UsableBlocks, BlockOffset and BlockSize then answer per-block queries from the table and the
 * header's data range. StoreHeader and LoadHeader share one byte layout, and LayoutForSamples
 * gives a writer the frame, block and padding counts.
 */
#include "decoder/container.h"

#include <algorithm>
#include <cstring>

#include "decoder/byte_source.h"
#include "platform/byte_order.h"

namespace kest {
namespace {


// Reads n bytes or fewer at the end of the source; returns the count.
size_t ReadFull(ByteSource& src, uint8_t* dst, size_t n) {
  // Read may stop short before the end, so it is repeated until n bytes arrive or it returns 0.
  size_t got = 0;
  while (got < n) {
    const size_t r = src.Read(dst + got, n - got);
    if (r == 0) break;
    got += r;
  }
  return got;
}

}  // namespace

Header DefaultHeader() {
  Header h{};
  h.magic = kKestMagic;
  h.samplerate = 44100;
  h.channels = 2;
  h.framesize = kFrameSize;
  h.formattag[0] = 'i';
  h.formattag[1] = '1';
  h.padding = 0;
  return h;
}

void StoreHeader(const Header& h, uint8_t out[kHeaderBytes]) {
  const uint32_t words[11] = {h.magic,      h.samplerate, h.channels, h.framesize,  h.blocksize, h.blockcount,
                              h.framecount, h.dataoffset, h.datasize, h.tableoffset, h.tablesize};
  for (int i = 0; i < 11; ++i) plat::StoreLe32(out + 4 * i, words[i]);
  out[44] = static_cast<uint8_t>(h.formattag[0]);
  out[45] = static_cast<uint8_t>(h.formattag[1]);
  out[46] = static_cast<uint8_t>(h.padding);
  out[47] = static_cast<uint8_t>(h.padding >> 8);
}

Header LoadHeader(const uint8_t* in, size_t n) {
  uint8_t bytes[kHeaderBytes];
  StoreHeader(DefaultHeader(), bytes);
  // Bytes past n keep the default header's encoding: with n = 4 only the magic comes from in, and
  // samplerate reads 44100.
  std::memcpy(bytes, in, std::min<size_t>(n, kHeaderBytes));
  Header h{};
  uint32_t* words[11] = {&h.magic,      &h.samplerate, &h.channels, &h.framesize,   &h.blocksize, &h.blockcount,
                         &h.framecount, &h.dataoffset, &h.datasize, &h.tableoffset, &h.tablesize};
  for (int i = 0; i < 11; ++i) *words[i] = plat::LoadLe32(bytes + 4 * i);
  h.formattag[0] = static_cast<char>(bytes[44]);
  h.formattag[1] = static_cast<char>(bytes[45]);
  h.padding = static_cast<uint16_t>(bytes[46] | (bytes[47] << 8));
  return h;
}

void StoreBlockHeader(const BlockHeader& h, uint8_t out[kBlockHeaderBytes]) {
  plat::StoreLe32(out, h.sign);
  plat::StoreLe32(out + 4, h.size);
  plat::StoreLe32(out + 8, h.crc);
}

BlockHeader LoadBlockHeader(const uint8_t in[kBlockHeaderBytes]) {
  return BlockHeader{plat::LoadLe32(in), plat::LoadLe32(in + 4), plat::LoadLe32(in + 8)};
}

uint32_t Id3TagLength(const uint8_t t[10]) {
  // Each size byte carries seven bits, plus 10 for the tag header and 10 more when flag 0x10 marks
  // a footer: size bytes 0, 0, 2, 1 give 256 + 1 + 10 = 267.
  uint32_t len = (uint32_t{t[6]} << 21) + (uint32_t{t[7]} << 14) + (uint32_t{t[8]} << 7) + t[9] + 10u;
  if (t[5] & 0x10) len += 10;
  return len;
}

StreamLayout LayoutForSamples(uint64_t s, uint32_t blockFrames) {
  // padded is s + 7167 rounded down to whole frames plus one more frame, so it always exceeds s; a
  // blockFrames of 0 gives no blocks instead of a division by zero.
  const uint64_t padded = ((s + 7167) / kFrameSize) * kFrameSize + kFrameSize;
  StreamLayout l{};
  l.framecount = static_cast<uint32_t>(padded / kFrameSize);
  l.blockcount = blockFrames ? static_cast<uint32_t>((uint64_t{l.framecount} + blockFrames - 1) / blockFrames) : 0;
  l.padding = static_cast<uint16_t>(padded - s);
  return l;
}

uint32_t Container::UsableBlocks() const {
  // Capping by the table size keeps every index used below inside table, even when the header
  // claims more blocks.
  return static_cast<uint32_t>(std::min<uint64_t>(header.blockcount, table.size()));
}

uint32_t Container::BlockOffset(uint32_t k) const { return k < UsableBlocks() ? table[k] : 0; }

uint32_t Container::BlockSize(uint32_t k) const {
  if (k >= UsableBlocks()) return 0;
  uint64_t end;
  // The last usable block ends at dataoffset + datasize, summed in 64 bits: table {48, 100} with
  // dataoffset 48 and datasize 200 gives sizes 52 and 148.
  if (k + 1 < UsableBlocks())
    end = table[k + 1];
  else
    end = uint64_t{header.dataoffset} + header.datasize;
  const uint64_t start = table[k];
  if (end <= start) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(end - start, UINT32_MAX));
}

int ReadContainer(ByteSource& src, Container& out) {
  out = Container{};
  uint8_t first[4] = {0, 0, 0, 0};
  if (ReadFull(src, first, 4) != 4) std::memset(first, 0, 4);
  if (plat::LoadLe32(first) == kId3Marker) {
    uint8_t tag[10];
    std::memcpy(tag, first, 4);
    std::memset(tag + 4, 0, 6);
    ReadFull(src, tag + 4, 6);
    out.tagLength = Id3TagLength(tag);
    // Skip the tag's body without holding it.
    uint64_t left = out.tagLength - 10u;
    uint8_t scratch[4096];
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, sizeof scratch));
      const size_t got = ReadFull(src, scratch, want);
      left -= got;
      if (got < want) break;
    }
    if (ReadFull(src, first, 4) != 4) std::memset(first, 0, 4);
  }
  if (plat::LoadLe32(first) != kKestMagic) return kContainerBadMagic;

  uint8_t bytes[kHeaderBytes];
  std::memcpy(bytes, first, 4);
  const size_t got = ReadFull(src, bytes + 4, kHeaderBytes - 4);
  out.header = LoadHeader(bytes, 4 + got);
  if (out.header.tableoffset != kHeaderBytes) return kContainerBadTableOffset;

  const uint32_t tablesize = out.header.tablesize;
  std::vector<uint8_t> raw;
  uint32_t read = 0;
  while (read < tablesize) {
    // Reading in 64 KiB pieces grows raw only as data arrives, so a huge tablesize on a short
    // source allocates at most one piece beyond what was read.
    const uint32_t chunk = std::min<uint32_t>(tablesize - read, 65536);
    raw.resize(read + chunk);
    const size_t r = ReadFull(src, raw.data() + read, chunk);
    read += static_cast<uint32_t>(r);
    if (r < chunk) return kContainerShortTable;
  }
  // A trailing 1..3 bytes beyond whole entries are ignored.
  out.table.resize(tablesize / 4);
  for (size_t i = 0; i < out.table.size(); ++i) out.table[i] = plat::LoadLe32(raw.data() + 4 * i);
  return kContainerOk;
}

}  // namespace kest
