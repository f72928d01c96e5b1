/*
 * Reads and writes the container's fixed-layout records as little-endian words: the stream header,
 * the 12-byte block header and the block table. ReadContainer walks the input in order: it
 * measures the length, skips an optional ID3 tag, loads and checks the header, seeks to the table
 * and reads its entries. BlockOffset and BlockSize then derive each block's extent from the table.
 * LayoutForSamples computes frames, blocks and padding for a sample count.
 */
#include "decoder/bitstream/container.h"

#include <algorithm>
#include <cstring>

#include "decoder/bitstream/byte_source.h"
#include "platform/byte_order.h"

namespace kest {
namespace {


// Reads n bytes or fewer at the end of the source; returns the count.
size_t ReadFull(ByteSource& src, uint8_t* dst, size_t n) {
  // Stops at the first Read that returns 0, so a short count means the data ended or failed.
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
  // Starts from the default header's bytes, so fields beyond a short input keep their default
  // values: an input of 20 bytes gives magic through blocksize from the input and the rest from
  // DefaultHeader.
  StoreHeader(DefaultHeader(), bytes);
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
  // The four size bytes carry seven bits each, 10 adds the tag header, and flag 0x10 of byte 5
  // adds a 10-byte footer; size bytes 0,0,1,0 give 128 + 10 = 138.
  uint32_t len = (uint32_t{t[6]} << 21) + (uint32_t{t[7]} << 14) + (uint32_t{t[8]} << 7) + t[9] + 10u;
  if (t[5] & 0x10) len += 10;
  return len;
}

StreamLayout LayoutForSamples(uint64_t s, uint32_t blockFrames) {
  // Rounds s + 7167 down to whole frames and adds one frame more; padding is the padded sample
  // total minus s.
  const uint64_t padded = ((s + 7167) / kFrameSize) * kFrameSize + kFrameSize;
  StreamLayout l{};
  l.framecount = static_cast<uint32_t>(padded / kFrameSize);
  // A blockFrames of 0 gives no blocks instead of dividing by zero; otherwise the block count
  // rounds up.
  l.blockcount = blockFrames ? static_cast<uint32_t>((uint64_t{l.framecount} + blockFrames - 1) / blockFrames) : 0;
  l.padding = static_cast<uint16_t>(padded - s);
  return l;
}

uint32_t Container::UsableBlocks() const {
  return static_cast<uint32_t>(std::min<uint64_t>(header.blockcount, table.size()));
}

uint32_t Container::BlockOffset(uint32_t k) const { return k < UsableBlocks() ? table[k] : 0; }

uint32_t Container::BlockSize(uint32_t k) const {
  if (k >= UsableBlocks()) return 0;
  uint64_t end;
  // The last block ends where the header's data region ends; an end not past this block's start
  // gives size 0.
  if (k + 1 < UsableBlocks())
    end = table[k + 1];
  else
    end = uint64_t{header.dataoffset} + header.datasize;
  const uint64_t start = table[k];
  if (end <= start) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(end - start, UINT32_MAX));
}

int ReadContainer(ByteSource& src, Container& out, const ContainerRules& rules) {
  out = Container{};
  // A source that cannot seek to its end leaves inputLength unmeasured.
  if (src.Seek(0, ByteSource::Origin::kEnd)) out.inputLength = src.Tell();
  if (!src.Seek(0, ByteSource::Origin::kStart)) return kContainerBadMagic;

  uint8_t tag[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const size_t tagBytes = ReadFull(src, tag, sizeof tag);
  // The strict rule needs only four bytes that match kId3Marker; the loose rule needs all ten
  // bytes and an "ID3" start.
  const bool isTag = rules.anyTagVersion ? (tagBytes == sizeof tag && std::memcmp(tag, "ID3", 3) == 0)
                                         : (tagBytes >= 4 && plat::LoadLe32(tag) == kId3Marker);
  if (isTag) out.tagLength = Id3TagLength(tag);
  // Skip the tag without holding it.
  if (!src.Seek(out.tagLength, ByteSource::Origin::kStart)) return kContainerBadMagic;

  uint8_t bytes[kHeaderBytes];
  const size_t got = ReadFull(src, bytes, kHeaderBytes);
  if (got < 4 || plat::LoadLe32(bytes) != kKestMagic) return kContainerBadMagic;
  out.header = LoadHeader(bytes, got);
  const Header& h = out.header;
  if (rules.formatTagI1 && (h.formattag[0] != 'i' || h.formattag[1] != '1')) return kContainerBadFormatTag;
  if (rules.tableRightAfterHeader && h.tableoffset != kHeaderBytes) return kContainerBadTableOffset;

  const uint64_t tablePos = uint64_t{out.tagLength} + h.tableoffset;
  // A table placed right after the header is already at the read position, so only other offsets
  // need a seek.
  if (tablePos != uint64_t{out.tagLength} + kHeaderBytes &&
      !src.Seek(static_cast<int64_t>(tablePos), ByteSource::Origin::kStart))
    return kContainerShortTable;
  // tablesize / 4 caps the entries at the bytes the header declares for the table.
  const uint32_t entries = std::min(h.blockcount, h.tablesize / 4);
  // A table that the input cannot hold is refused before anything is
  // allocated for it.
  if (out.inputLength >= 0 && tablePos + uint64_t{entries} * 4 > static_cast<uint64_t>(out.inputLength))
    return kContainerShortTable;
  // Read in bounded chunks: with an input of unknown length the memory
  // grows only with the bytes that actually arrive.
  uint8_t chunk[4096];
  while (out.table.size() < entries) {
    const size_t want = std::min<size_t>(entries - out.table.size(), sizeof chunk / 4);
    if (ReadFull(src, chunk, 4 * want) != 4 * want) return kContainerShortTable;
    for (size_t i = 0; i < want; ++i) out.table.push_back(plat::LoadLe32(chunk + 4 * i));
  }
  return kContainerOk;
}

}  // namespace kest
