// Container: layout arithmetic, header bytes, ID3v2 prefix, table bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decoder/bitstream/byte_source.h"
#include "decoder/bitstream/container.h"
#include "support/kest_writer.h"
#include "support/random_frames.h"
#include "support/scratch_dir.h"

namespace kest::test {
namespace {

// The expected values fit framecount = ceil(samples / 1024) + 7 and padding = framecount * 1024 −
// samples. For example, 1025 samples give 2 + 7 = 9 frames and 9216 − 1025 = 8191, and 0 samples
// still give 7 frames. A block holds up to 430 frames, so 430 frames stay in one block and 431
// need two.
TEST(ContainerLayout, SamplesToFramesAndPadding) {
  struct Case {
    uint64_t samples;
    uint32_t frames;
    uint32_t blocks;
    uint16_t padding;
  };
  const Case cases[] = {
      {1024, 8, 1, 7168}, {1025, 9, 1, 8191}, {44100, 51, 1, 8124}, {0, 7, 1, 7168},
      {433152, 430, 1, 7168}, {433153, 431, 2, 8191},
  };
  for (const Case& c : cases) {
    const StreamLayout l = LayoutForSamples(c.samples);
    EXPECT_EQ(l.framecount, c.frames) << c.samples;
    EXPECT_EQ(l.blockcount, c.blocks) << c.samples;
    EXPECT_EQ(l.padding, c.padding) << c.samples;
  }
}

// Checks three things in turn: the default header's exact 48 bytes, that every field set here
// survives a store and load, and the 12-byte block header on its own.
TEST(ContainerHeader, BytesAndRoundTrip) {
  uint8_t bytes[48];
  StoreHeader(DefaultHeader(), bytes);
  const uint8_t start[] = {0x84, 0xC6, 0xF9, 0x11, 0x44, 0xAC, 0, 0, 2, 0, 0, 0, 0, 4, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, start, sizeof start), 0);
  for (int i = 16; i < 44; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[44], 'i');
  EXPECT_EQ(bytes[45], '1');
  EXPECT_EQ(bytes[46], 0);
  EXPECT_EQ(bytes[47], 0);

  Header h = DefaultHeader();
  h.blocksize = 430;
  h.blockcount = 3;
  h.framecount = 1000;
  h.dataoffset = 60;
  h.datasize = 0xDEADBEEF;
  h.tableoffset = 48;
  h.tablesize = 12;
  h.padding = 0xBEEF;
  StoreHeader(h, bytes);
  const Header back = LoadHeader(bytes, 48);
  EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
  // A short header keeps the defaults behind the bytes that were there.
  const Header cut = LoadHeader(bytes, 20);
  // blocksize lies in bytes 16 to 19, inside the 20 kept bytes. blockcount starts at byte 20 and
  // tableoffset at byte 36, so both keep the default 0.
  EXPECT_EQ(cut.blocksize, 430u);
  EXPECT_EQ(cut.blockcount, 0u);
  EXPECT_EQ(cut.tableoffset, 0u);

  const BlockHeader bh{kBlockSign, 77, 0x12345678};
  uint8_t b12[12];
  StoreBlockHeader(bh, b12);
  // The block sign is stored as the four characters <BL>, which the read test also looks for at
  // each block's file position.
  EXPECT_EQ(std::memcmp(b12, "<BL>", 4), 0);
  const BlockHeader bb = LoadBlockHeader(b12);
  EXPECT_EQ(bb.sign, kBlockSign);
  EXPECT_EQ(bb.size, 77u);
  EXPECT_EQ(bb.crc, 0x12345678u);
}

// ID3v2 sizes are syncsafe, seven bits per byte, so {0,0,2,1} is 2 * 128 + 1 = 257 body bytes,
// plus the 10-byte header for 267. Flag 0x10 announces a footer and adds another 10, giving 277.
TEST(ContainerHeader, Id3TagLength) {
  struct Case {
    uint8_t flags;
    uint8_t size[4];
    uint32_t length;
  };
  const Case cases[] = {
      {0x00, {0, 0, 2, 1}, 2 * 128 + 1 + 10},
      {0x10, {0, 0, 2, 1}, 2 * 128 + 1 + 20},
      {0x00, {0, 0, 0, 0x80}, 128 + 10},  // size bytes are used whole
      {0x00, {1, 0, 0, 0}, (1u << 21) + 10},
  };
  for (const Case& c : cases) {
    const uint8_t tag[10] = {'I', 'D', '3', 3, 0, c.flags, c.size[0], c.size[1], c.size[2], c.size[3]};
    EXPECT_EQ(Id3TagLength(tag), c.length);
  }
}

// Frames come from a TestRng seeded with `seed` and have a 10% line density, so repeated calls
// with one seed start the generator from the same state.
std::vector<HitFrame> SomeFrames(size_t n, uint32_t seed = 11) {
  TestRng rng(seed);
  RandomFrameOptions o;
  o.lineDensityPercent = 10;
  return RandomHitFrames(rng, n, o);
}

// Seven frames at three per block make blocks of 3, 3 and 1 frames. A tag of 300 body bytes plus
// its 10-byte header is 310 bytes, and a footer adds 10 more for 320. The header and table read
// the same either way; only the blocks' file positions move by the tag length.
TEST(ContainerRead, WithAndWithoutTag) {
  const auto frames = SomeFrames(7);
  KestWriteOptions o;
  o.blockFrames = 3;
  const KestWriteResult plain = WriteKestDetailed(frames, o);
  for (bool footer : {false, true}) {
    // The options object is reused, so the plain file was written before id3 is switched on here.
    o.id3 = true;
    o.id3Footer = footer;
    o.id3BodySize = 300;
    const KestWriteResult tagged = WriteKestDetailed(frames, o);
    EXPECT_EQ(tagged.tagLength, footer ? 320u : 310u);
    MemoryByteSource a(plain.bytes.data(), plain.bytes.size());
    MemoryByteSource b(tagged.bytes.data(), tagged.bytes.size());
    Container ca, cb;
    ASSERT_EQ(ReadContainer(a, ca), kContainerOk);
    ASSERT_EQ(ReadContainer(b, cb), kContainerOk);
    EXPECT_EQ(ca.tagLength, 0u);
    EXPECT_EQ(cb.tagLength, tagged.tagLength);
    EXPECT_EQ(std::memcmp(&ca.header, &cb.header, sizeof(Header)), 0);
    EXPECT_EQ(ca.table, cb.table);
    ASSERT_EQ(ca.UsableBlocks(), 3u);
    // Both sources stand at block 0.
    EXPECT_EQ(a.Tell(), static_cast<int64_t>(ca.BlockFilePosition(0)));
    EXPECT_EQ(b.Tell(), static_cast<int64_t>(cb.BlockFilePosition(0)));
    for (uint32_t k = 0; k < 3; ++k) {
      EXPECT_EQ(cb.BlockSize(k), plain.blocks[k].size);
      const uint8_t* blk = tagged.bytes.data() + cb.BlockFilePosition(k);
      EXPECT_EQ(std::memcmp(blk, "<BL>", 4), 0);
    }
  }
}

TEST(ContainerRead, RefusedFiles) {
  const auto frames = SomeFrames(2);
  const std::vector<uint8_t> good = WriteKest(frames);
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, uint32_t>> words;  // little-endian words written at offsets
    size_t cut;                                      // keep this many bytes (SIZE_MAX: all)
    int expect;
  };
  // Cut to 30 bytes, the table offset at byte 36 is missing and keeps its default 0. That is
  // refused as a table offset rather than as a short file. The empty file fails first, on its
  // magic.
  const Case cases[] = {
      {"bad magic", {{0, 0x11F9C685u}}, SIZE_MAX, kContainerBadMagic},
      {"table offset", {{36, 52}}, SIZE_MAX, kContainerBadTableOffset},
      {"short header", {}, 30, kContainerBadTableOffset},
      {"empty file", {}, 0, kContainerBadMagic},
      {"blocks and table beyond the file", {{20, 0x3FFFFFF0u}, {40, 0xFFFFFFF0u}}, SIZE_MAX, kContainerShortTable},
      {"table cut by the end of the file", {}, 50, kContainerShortTable},
      // Only the entries that blockcount needs are read.
      {"table longer than the blocks need", {{40, 0xFFFFFFF0u}}, SIZE_MAX, kContainerOk},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> f = good;
    for (const auto& [offset, value] : c.words)
      for (int i = 0; i < 4; ++i) f[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    if (c.cut != SIZE_MAX) f.resize(c.cut);
    MemoryByteSource src(f.data(), f.size());
    Container ct;
    EXPECT_EQ(ReadContainer(src, ct), c.expect) << c.name;
    // Table entries are 4 bytes each. This check confirms that no header claim, such as a table
    // size near 4 GiB, makes the table hold more entries than the file has bytes.
    EXPECT_LE(ct.table.size() * 4, f.size()) << c.name;
  }
  // A tag longer than the whole file: the bytes behind it are missing, so the
  // magic is not found.
  std::vector<uint8_t> tagged = {'I', 'D', '3', 3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
  // Size bytes of 0x7F four times give the syncsafe maximum, 2^28 − 1 = 268435455 body bytes, plus
  // 10. That reaches far past the end of the file.
  tagged.insert(tagged.end(), good.begin(), good.end());
  MemoryByteSource src(tagged.data(), tagged.size());
  Container ct;
  EXPECT_EQ(ReadContainer(src, ct), kContainerBadMagic);
}

// Five frames at two per block give blocks of 2, 2 and 1 frames. Any index at or past the usable
// count, including UINT32_MAX, gives size 0.
TEST(ContainerRead, BlockSizesAreBounded) {
  const auto frames = SomeFrames(5);
  KestWriteOptions o;
  o.blockFrames = 2;  // blocks of 2, 2, 1 frames
  o.editHeader = [](Header& h) { h.datasize += 5; };  // the last block's size comes from here
  const KestWriteResult r = WriteKestDetailed(frames, o);
  MemoryByteSource src(r.bytes.data(), r.bytes.size());
  Container c;
  ASSERT_EQ(ReadContainer(src, c), kContainerOk);
  EXPECT_EQ(c.BlockSize(0), r.blocks[0].size);
  EXPECT_EQ(c.BlockSize(1), r.blocks[1].size);
  EXPECT_EQ(c.BlockSize(2), r.blocks[2].size + 5);
  EXPECT_EQ(c.BlockSize(3), 0u);
  EXPECT_EQ(c.BlockSize(UINT32_MAX), 0u);

  // More blocks claimed than the table holds: only the table's are usable.
  c.header.blockcount = 100;
  // UsableBlocks behaves as the smaller of blockcount and the table's entry count. That is
  // min(100, 3) = 3 here and min(2, 3) = 2 below.
  EXPECT_EQ(c.UsableBlocks(), 3u);
  EXPECT_EQ(c.BlockSize(3), 0u);
  EXPECT_EQ(c.BlockOffset(50), 0u);
  // Fewer: the table's extra entries are not used.
  c.header.blockcount = 2;
  EXPECT_EQ(c.UsableBlocks(), 2u);
  EXPECT_EQ(c.BlockSize(2), 0u);
}

// Both sources must give the same seek and read results over the same bytes. A read of 16 bytes
// with only 10 left returns 10, not a failure.
TEST(ByteSources, FileAndMemoryAgree) {
  ScratchDir dir;
  const auto frames = SomeFrames(4);
  const std::string path = dir.sub("a.kest");
  ASSERT_TRUE(WriteKestFile(path, frames));
  const std::vector<uint8_t> mem = WriteKest(frames);
  FileByteSource file;
  ASSERT_TRUE(file.Open(path));
  MemoryByteSource memory(mem.data(), mem.size());
  // Both sources are driven through the ByteSource base, so the same calls exercise each
  // implementation.
  for (ByteSource* s : {static_cast<ByteSource*>(&file), static_cast<ByteSource*>(&memory)}) {
    ASSERT_TRUE(s->Seek(0, ByteSource::Origin::kEnd));
    EXPECT_EQ(s->Tell(), static_cast<int64_t>(mem.size()));
    ASSERT_TRUE(s->Seek(-10, ByteSource::Origin::kCurrent));
    uint8_t tail[16];
    EXPECT_EQ(s->Read(tail, sizeof tail), 10u);
    EXPECT_EQ(std::memcmp(tail, mem.data() + mem.size() - 10, 10), 0);
    ASSERT_TRUE(s->Seek(48, ByteSource::Origin::kStart));
    uint8_t b[4];
    ASSERT_EQ(s->Read(b, 4), 4u);
    EXPECT_EQ(std::memcmp(b, mem.data() + 48, 4), 0);
  }
  // The memory source refuses a seek that lands before its first byte or past its end, rather than
  // clamping it.
  EXPECT_FALSE(memory.Seek(-1, ByteSource::Origin::kStart));
  EXPECT_FALSE(memory.Seek(1, ByteSource::Origin::kEnd));
}

}  // namespace
}  // namespace kest::test
