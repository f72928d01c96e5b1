// The .kest container: optional ID3v2 prefix, the 48-byte Header, the block
// offset table and the 12-byte BlockHeader at the head of every block. All
// multi-byte fields are little-endian; offsets count from the Header's first
// byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kest {

class ByteSource;

inline constexpr uint32_t kKestMagic = 0x11F9C684u;
inline constexpr uint32_t kBlockSign = 0x3E4C423Cu;  // "<BL>"
inline constexpr uint32_t kId3Marker = 0x03334449u;  // "ID3" and major version 3
inline constexpr uint32_t kHeaderBytes = 48;
inline constexpr uint32_t kBlockHeaderBytes = 12;
inline constexpr uint32_t kFrameSize = 1024;
inline constexpr uint32_t kBlockFrames = 430;

struct Header {
  uint32_t magic;
  uint32_t samplerate;
  uint32_t channels;
  uint32_t framesize;
  uint32_t blocksize;
  uint32_t blockcount;
  uint32_t framecount;
  uint32_t dataoffset;
  uint32_t datasize;
  uint32_t tableoffset;
  uint32_t tablesize;
  char formattag[2];
  uint16_t padding;
};
static_assert(sizeof(Header) == 48);
static_assert(offsetof(Header, tableoffset) == 36);
static_assert(offsetof(Header, formattag) == 44);
static_assert(offsetof(Header, padding) == 46);

struct BlockHeader {
  uint32_t sign;
  uint32_t size;  // payload bytes: block size - 12
  uint32_t crc;   // CRC-32 of the payload
};
static_assert(sizeof(BlockHeader) == 12);

// The writer's defaults before the computed fields are filled: magic, 44100,
// 2, 1024, zeros, "i1", padding 0.
Header DefaultHeader();

void StoreHeader(const Header& h, uint8_t out[kHeaderBytes]);
// Fields covered by the n available bytes come from in, the rest keep the
// defaults.
Header LoadHeader(const uint8_t* in, size_t n);
void StoreBlockHeader(const BlockHeader& h, uint8_t out[kBlockHeaderBytes]);
BlockHeader LoadBlockHeader(const uint8_t in[kBlockHeaderBytes]);

// Length in the file of an ID3v2 tag from its 10-byte tag header: the size
// bytes used whole (bit 7 not masked), plus 10, plus 10 more with a footer.
uint32_t Id3TagLength(const uint8_t tagHeader[10]);

// Frame count, block count and padding for S input samples per channel: the
// input is padded to P = ((S + 7167) rounded down to a multiple of 1024) +
// 1024 samples.
struct StreamLayout {
  uint32_t framecount;
  uint32_t blockcount;
  uint16_t padding;
};
StreamLayout LayoutForSamples(uint64_t samplesPerChannel, uint32_t blockFrames = kBlockFrames);

enum ContainerStatus : int {
  kContainerOk = 0,
  kContainerBadMagic = -1,        // also: a tag longer than the file
  kContainerBadTableOffset = -2,  // also: a short Header
  kContainerShortTable = -3,      // the table is longer than what the file holds
  kContainerBadFormatTag = -4,    // the format tag is not "i1" (when required)
};

// What a reader accepts. The decode program recognises only an ID3v2.3 tag
// and needs the table right behind the Header; the filter skips a tag of any
// version, reads the table wherever `tableoffset` says and needs "i1".
struct ContainerRules {
  bool anyTagVersion = false;
  bool tableRightAfterHeader = true;
  bool formatTagI1 = false;
};

struct Container {
  uint32_t tagLength = 0;  // bytes in front of the Header
  Header header = DefaultHeader();
  // The entries that `blockcount` needs, as far as the input holds them.
  std::vector<uint32_t> table;
  int64_t inputLength = -1;  // bytes in the whole input; -1 when unknown

  // Blocks that can be addressed: bounded by both blockcount and the table.
  uint32_t UsableBlocks() const;
  // Offset of block k from the Header, or 0 when k is not usable.
  uint32_t BlockOffset(uint32_t k) const;
  // Size of block k, BlockHeader included: the next entry minus this one, and
  // for the last block dataoffset + datasize minus its entry; 0 for a block
  // outside the table or an entry past its end.
  uint32_t BlockSize(uint32_t k) const;
  // File position of block k (tag included).
  uint64_t BlockFilePosition(uint32_t k) const { return uint64_t{tagLength} + BlockOffset(k); }
};

// Reads the optional tag, the Header and the table from the start of the
// source, leaving it at the first byte after the table. The tag is skipped,
// never held in memory. Only the min(blockcount, tablesize / 4) entries that
// the blocks need are read, never past the end of the input, so a header
// claim allocates nothing beyond what the input holds.
int ReadContainer(ByteSource& src, Container& out, const ContainerRules& rules = {});

}  // namespace kest
