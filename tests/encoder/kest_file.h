// Reads back a .kest file as the encoder wrote it: the Header, the block
// table and every block with its BlockHeader, checking each block's size and
// CRC-32 against its bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoder/bitstream/container.h"
#include "decoder/bitstream/crc32.h"

namespace blockcoder_test {

// Opens at the end so that tellg gives the size, then reads from the start. An unopenable file
// yields an empty vector, and a short read is trimmed to the bytes actually read.
inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(size_t(std::max<std::streamoff>(in.tellg(), 0)));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  bytes.resize(size_t(in.gcount()));
  return bytes;
}

// Little-endian 32-bit word at `at`; there is no bounds check, so callers must ensure at + 4 <=
// b.size().
inline uint32_t Le32At(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// sign, storedSize and storedCrc are the three words of the 12-byte BlockHeader; payloadCrc is
// computed here over the bytes after them, for comparison with storedCrc.
struct KestBlock {
  uint32_t offset = 0;
  uint32_t size = 0;  // BlockHeader included
  uint32_t sign = 0;
  uint32_t storedSize = 0;
  uint32_t storedCrc = 0;
  uint32_t payloadCrc = 0;
  std::vector<uint8_t> payload;
};

struct KestFile {
  // Set only once the header, table and every listed block fit inside the file; on an earlier
  // failure the fields filled so far remain.
  bool ok = false;
  size_t fileSize = 0;
  kest::Header header{};
  std::vector<uint32_t> table;
  std::vector<KestBlock> blocks;  // the blocks with a non-zero table entry
};

inline KestFile ReadKest(const std::string& path) {
  KestFile k;
  const std::vector<uint8_t> b = ReadBytes(path);
  k.fileSize = b.size();
  if (b.size() < kest::kHeaderBytes) return k;
  k.header = kest::LoadHeader(b.data(), b.size());
  const kest::Header& h = k.header;
  // Summed in 64 bits so that a large offset plus size cannot wrap past the check.
  if (uint64_t(h.tableoffset) + h.tablesize > b.size()) return k;
  for (uint32_t i = 0; i < h.tablesize / 4; ++i) k.table.push_back(Le32At(b, h.tableoffset + 4 * i));
  const uint64_t dataEnd = uint64_t(h.dataoffset) + h.datasize;
  if (dataEnd > b.size()) return k;
  // The table ends at its first zero entry.
  for (size_t i = 0; i < k.table.size() && k.table[i] != 0; ++i) {
    KestBlock blk;
    blk.offset = k.table[i];
    // Entries 100, 300, 0 with dataEnd 500 give blocks [100,300) and [300,500).
    const uint64_t end = i + 1 < k.table.size() && k.table[i + 1] != 0 ? k.table[i + 1] : dataEnd;
    // A block shorter than its 12-byte BlockHeader, or one running past the file, fails the whole
    // read.
    if (end < uint64_t(blk.offset) + 12 || end > b.size()) return k;
    blk.size = uint32_t(end - blk.offset);
    blk.sign = Le32At(b, blk.offset);
    blk.storedSize = Le32At(b, blk.offset + 4);
    blk.storedCrc = Le32At(b, blk.offset + 8);
    blk.payload.assign(b.begin() + blk.offset + 12, b.begin() + long(end));
    blk.payloadCrc = kest::Crc32(blk.payload.data(), blk.payload.size());
    k.blocks.push_back(std::move(blk));
  }
  k.ok = true;
  return k;
}

}  // namespace blockcoder_test
