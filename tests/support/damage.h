// Damaged copies of a .kest file for the tests of both readers: one block's
// payload zeroed or filled with 0xFF, the block truncated inside, or cut at
// its start. A truncated or cut block that is followed by others keeps them
// where the (updated) table says; a last block is cut by the end of the file.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "decoder/bitstream/container.h"
#include "platform/byte_order.h"

namespace kest::test {

enum class Damage { kZeroed, kFilledFF, kTruncatedInside, kCutAtStart };

inline const char* DamageName(Damage d) {
  switch (d) {
    case Damage::kZeroed: return "payload zeroed";
    case Damage::kFilledFF: return "payload filled with 0xFF";
    case Damage::kTruncatedInside: return "truncated inside";
    case Damage::kCutAtStart: return "cut at its start";
  }
  return "?";
}

inline constexpr Damage kAllDamage[] = {Damage::kZeroed, Damage::kFilledFF, Damage::kTruncatedInside,
                                        Damage::kCutAtStart};

// Header fields and the table as the file has them (tag length `tag`).
struct KestLayout {
  uint32_t tag = 0;
  Header header{};
  std::vector<uint32_t> table;
};

inline KestLayout LayoutOf(const std::vector<uint8_t>& file) {
  KestLayout l;
  if (file.size() >= 10 && file[0] == 'I' && file[1] == 'D' && file[2] == '3') l.tag = Id3TagLength(file.data());
  if (file.size() < l.tag + kHeaderBytes) throw std::runtime_error("not a .kest file");
  l.header = LoadHeader(file.data() + l.tag, kHeaderBytes);
  for (uint32_t k = 0; k < l.header.blockcount; ++k) l.table.push_back(plat::LoadLe32(file.data() + l.tag + 48 + 4 * k));
  return l;
}

// Block k's bytes in the file: [first, end).
inline std::pair<size_t, size_t> BlockBytes(const KestLayout& l, uint32_t k) {
  const size_t first = l.tag + l.table[k];
  const size_t end = k + 1 < l.table.size() ? l.tag + l.table[k + 1] : l.tag + l.header.dataoffset + l.header.datasize;
  return {first, end};
}

inline std::vector<uint8_t> Damaged(const std::vector<uint8_t>& file, uint32_t k, Damage d) {
  const KestLayout l = LayoutOf(file);
  const auto [first, end] = BlockBytes(l, k);
  std::vector<uint8_t> out = file;
  switch (d) {
    case Damage::kZeroed:
    case Damage::kFilledFF:
      for (size_t i = first + kBlockHeaderBytes; i < end; ++i) out[i] = d == Damage::kZeroed ? 0x00 : 0xFF;
      return out;
    case Damage::kTruncatedInside:
    case Damage::kCutAtStart: {
      const size_t keep = d == Damage::kCutAtStart ? 0 : (end - first) / 2;
      const size_t removed = end - first - keep;
      out.erase(out.begin() + static_cast<long>(first + keep), out.begin() + static_cast<long>(end));
      if (k + 1 == l.table.size()) return out;  // the file ends inside the last block, or at its start
      // The blocks after it move up; the table and the data size follow.
      for (uint32_t j = k + 1; j < l.table.size(); ++j)
        plat::StoreLe32(out.data() + l.tag + 48 + 4 * j, l.table[j] - static_cast<uint32_t>(removed));
      plat::StoreLe32(out.data() + l.tag + 32, l.header.datasize - static_cast<uint32_t>(removed));
      return out;
    }
  }
  return out;
}

}  // namespace kest::test

namespace kest::test {

// A 64-byte file: the header, one table entry and a BlockHeader without
// payload, with the header's block length and frame count as given.
inline std::vector<uint8_t> HeaderOnlyBlockFile(uint32_t blocksize, uint32_t framecount) {
  Header h = DefaultHeader();
  h.blocksize = blocksize;
  h.blockcount = 1;
  h.framecount = framecount;
  h.tableoffset = kHeaderBytes;
  h.tablesize = 4;
  h.dataoffset = kHeaderBytes + 4;
  h.datasize = kBlockHeaderBytes;
  std::vector<uint8_t> bytes(kHeaderBytes + 4 + kBlockHeaderBytes);
  StoreHeader(h, bytes.data());
  plat::StoreLe32(bytes.data() + kHeaderBytes, h.dataoffset);
  StoreBlockHeader(BlockHeader{kBlockSign, 0, 0}, bytes.data() + h.dataoffset);
  return bytes;
}

// How far behind a damaged block its damage may reach, in frames of the time
// line counted from the next block's first frame: that frame and the next
// overlap with the damaged block's last one, and a correction that the
// damaged block's last hits kept running would take the next block's hits
// of its first three frames in (blended); each of those runs three more
// frames and closes with a flush of 128 samples.
inline constexpr uint64_t kDamageSpanSamples = 5 * 1024 + 128;

// Sample frames (stereo pairs) where two 16-bit stereo PCM streams differ:
// the first and one past the last; {0, 0} when they are equal over the
// shorter one's length.
inline std::pair<uint64_t, uint64_t> DifferingSpan(const uint8_t* a, const uint8_t* b, size_t bytes) {
  uint64_t first = 0, end = 0;
  bool any = false;
  for (size_t i = 0; i + 4 <= bytes; i += 4) {
    if (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2] || a[i + 3] != b[i + 3]) {
      if (!any) first = i / 4;
      any = true;
      end = i / 4 + 1;
    }
  }
  return {first, end};
}

}  // namespace kest::test
