// Builds complete .kest files from HitFrame records for tests: header, block
// offset table and range-coded blocks with correct size and crc, optionally
// behind an ID3v2 tag.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "decoder/bitstream/container.h"
#include "decoder/bitstream/records.h"

namespace kest::test {

struct KestWriteOptions {
  int channels = 2;             // coder channel count (1 selects the one-channel syntax)
  uint32_t blockFrames = 430;   // frames per block, written as blocksize
  uint16_t padding = 7168;      // header padding field
  bool id3 = false;             // put an ID3v2.3 tag in front
  uint32_t id3BodySize = 100;   // tag bytes after its 10-byte tag header (footer excluded)
  bool id3Footer = false;       // set the footer flag and append a 10-byte footer
  // Runs on the finished header before it is stored, for tests that need odd
  // fields (the table and blocks are written as computed).
  std::function<void(Header&)> editHeader;
};

struct KestBlockInfo {
  uint32_t offset;  // from the Header's first byte
  uint32_t size;    // BlockHeader included
  uint32_t crc;     // CRC-32 of the payload
  uint32_t frames;
};

struct KestWriteResult {
  std::vector<uint8_t> bytes;
  Header header;
  uint32_t tagLength = 0;
  std::vector<KestBlockInfo> blocks;
  // The frames as the decoder will return them (the encoder normalises flag
  // bytes, presence flags, and clamps values beyond what the coder carries).
  std::vector<HitFrame> coded;
};

// Encodes count frames from first as one block: "<BL>", size, crc, payload.
// coded (optional) receives the frames as the decoder will return them.
std::vector<uint8_t> EncodeBlock(const HitFrame* frames, size_t count, int channels,
                                 std::vector<HitFrame>* coded = nullptr);

KestWriteResult WriteKestDetailed(const std::vector<HitFrame>& frames, const KestWriteOptions& options = {});
std::vector<uint8_t> WriteKest(const std::vector<HitFrame>& frames, const KestWriteOptions& options = {});
bool WriteKestFile(const std::string& path, const std::vector<HitFrame>& frames,
                   const KestWriteOptions& options = {});

}  // namespace kest::test
