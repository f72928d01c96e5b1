// The filter's stream source, ID3v2 value, stream open and per-frame driver,
// driven directly over an in-memory reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "filter/decoder_stream.h"
#include "filter/filter_ids.h"
#include "filter/memory_reader.h"
#include "filter/stream_source.h"
#include "filter/test_files.h"
#include "platform/registry.h"
#include "support/damage.h"
#include "support/scratch_dir.h"

namespace kestfilter {
namespace {

using test::MemoryReader;

class FilterStream : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::RegSetStorageRoots(dir_.sub("reg"), dir_.sub("vreg"));
  }
  void TearDown() override { plat::RegSetStorageRoots("", ""); }

  // The "ID3v2" value's bytes; false when it is missing.
  static bool Id3Value(std::vector<uint8_t>* bytes) {
    plat::HKEY key = nullptr;
    if (plat::RegOpenKeyExA(plat::HKEY_LOCAL_MACHINE, kId3KeyPath, 0, plat::KEY_READ, &key) != plat::ERROR_SUCCESS)
      return false;
    uint32_t type = 0, size = 0;
    bool ok = plat::RegQueryValueExA(key, kId3ValueName, nullptr, &type, nullptr, &size) == plat::ERROR_SUCCESS &&
              type == plat::REG_BINARY;
    bytes->assign(size, 0);
    if (ok && size) ok = plat::RegQueryValueExA(key, kId3ValueName, nullptr, &type, bytes->data(), &size) == plat::ERROR_SUCCESS;
    plat::RegCloseKey(key);
    return ok;
  }

  // Every frame the stream yields from its frame counter on, up to `limit`.
  static std::vector<uint8_t> DecodeAll(DecoderStream& s, size_t limit = 1000) {
    std::vector<uint8_t> out;
    uint8_t frame[kFrameBytes];
    for (size_t i = 0; i < limit && s.frameCounter < s.header().framecount; ++i) {
      EXPECT_EQ(DecodeNextFrame(s, frame), kFrameBytes);
      out.insert(out.end(), frame, frame + kFrameBytes);
    }
    return out;
  }

  ScratchDir dir_;
};

TEST_F(FilterStream, SourceReadsWholeOrNothingAndSeeksFromStartOrHere) {
  std::vector<uint8_t> bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  MemoryReader reader(bytes);
  HRESULT hr = E_FAIL;
  auto src = CreateStreamSource(&reader, &hr);
  ASSERT_TRUE(src);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(src->Length(), 100);
  EXPECT_EQ(src->Tell(), 0);

  uint8_t buf[16] = {};
  EXPECT_EQ(StreamSourceRead(*src, buf, 10), 1);
  EXPECT_EQ(src->Tell(), 10);
  EXPECT_EQ(buf[9], 9);
  EXPECT_EQ(StreamSourceSeek(*src, 95, 0), 1);
  // Ten bytes at five before the end: the read fails and the position stays.
  EXPECT_EQ(StreamSourceRead(*src, buf, 10), 0);
  EXPECT_EQ(src->Tell(), 95);
  EXPECT_EQ(StreamSourceSeek(*src, -3, 1), 1);
  EXPECT_EQ(src->Tell(), 92);
  EXPECT_EQ(StreamSourceRead(*src, buf, 8), 1);
  EXPECT_EQ(buf[0], 92);
  EXPECT_EQ(src->Tell(), 100);
  StreamSourceSeek(*src, -1, 0);
  EXPECT_EQ(StreamSourceRead(*src, buf, 1), 0);  // nothing before the start

  MemoryReader broken(bytes);
  broken.FailLength();
  EXPECT_FALSE(CreateStreamSource(&broken, &hr));
  EXPECT_TRUE(FAILED(hr));
}

// The block coder's single bytes come from a window read ahead: a few
// reader calls for a whole stream, the position counting the bytes taken,
// reads and seeks carrying on from there; a range the reader fails on
// fails byte by byte, exactly where single reads would.
TEST_F(FilterStream, SourceServesSingleBytesFromAWindowReadAhead) {
  std::vector<uint8_t> bytes(10000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  MemoryReader reader(bytes);
  HRESULT hr = E_FAIL;
  auto src = CreateStreamSource(&reader, &hr);
  ASSERT_TRUE(src);
  const int before = reader.Reads();
  uint8_t b = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_TRUE(src->TakeByte(&b));
    ASSERT_EQ(b, bytes[i]) << i;
  }
  EXPECT_LE(reader.Reads() - before, 3);  // 4 KB, 4 KB and the rest
  StreamSourceSeek(*src, 4999, 0);
  ASSERT_TRUE(src->TakeByte(&b));
  EXPECT_EQ(src->Tell(), 5000);
  uint8_t buf[8] = {};
  ASSERT_EQ(StreamSourceRead(*src, buf, 8), 1);
  EXPECT_TRUE(std::equal(buf, buf + 8, bytes.begin() + 5000));
  EXPECT_EQ(src->Tell(), 5008);
  ASSERT_TRUE(src->TakeByte(&b));
  EXPECT_EQ(b, bytes[5008]);
  StreamSourceSeek(*src, -9, 1);
  EXPECT_EQ(src->Tell(), 5000);
  ASSERT_TRUE(src->TakeByte(&b));
  EXPECT_EQ(b, bytes[5000]);
  // The last bytes, then none.
  StreamSourceSeek(*src, 9998, 0);
  ASSERT_TRUE(src->TakeByte(&b));
  EXPECT_EQ(b, bytes[9998]);
  ASSERT_TRUE(src->TakeByte(&b));
  EXPECT_EQ(b, bytes[9999]);
  EXPECT_FALSE(src->TakeByte(&b));
  EXPECT_EQ(src->Tell(), 10000);

  MemoryReader failing(bytes);
  failing.FailReads(3000, 10);
  auto src2 = CreateStreamSource(&failing, &hr);
  ASSERT_TRUE(src2);
  for (size_t i = 0; i < 3000; ++i) {
    ASSERT_TRUE(src2->TakeByte(&b)) << i;
    ASSERT_EQ(b, bytes[i]) << i;
  }
  EXPECT_FALSE(src2->TakeByte(&b));
  EXPECT_EQ(src2->Tell(), 3000);  // a failed byte is not taken
  StreamSourceSeek(*src2, 3010, 0);
  ASSERT_TRUE(src2->TakeByte(&b));
  EXPECT_EQ(b, bytes[3010]);
}

TEST_F(FilterStream, Id3ValueHoldsTheWholeTagAsFarAsTheStreamHasIt) {
  const auto frames = test::RandomFrames(4, 11);
  struct Case {
    const char* what;
    bool tag;
    uint8_t version;
    bool footer;
    uint32_t body;
    int64_t keep;        // bytes of the file kept (-1: all)
    int64_t failAt;      // a read failure at this offset (-1: none)
    uint32_t tagSize;    // expected length of the tag
    size_t valueBytes;   // expected bytes of the value
  } cases[] = {
      {"no tag", false, 3, false, 0, -1, -1, 0, 0},
      {"v2.3 tag", true, 3, false, 100, -1, -1, 110, 110},
      {"v2.4 tag with footer", true, 4, true, 100, -1, -1, 120, 120},
      {"tag longer than the stream", true, 3, false, 5000, 300, -1, 5010, 300},
      {"tag that cannot be read", true, 3, false, 100, -1, 50, 110, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kest::test::KestWriteOptions o;
    o.id3 = c.tag;
    o.id3BodySize = c.body;
    o.id3Footer = c.footer;
    std::vector<uint8_t> bytes = kest::test::WriteKest(frames, o);
    if (c.tag) bytes[3] = c.version;
    if (c.keep >= 0) bytes.resize(static_cast<size_t>(c.keep));
    MemoryReader reader(bytes);
    if (c.failAt >= 0) reader.FailReads(c.failAt, 1);
    HRESULT hr;
    auto src = CreateStreamSource(&reader, &hr);
    ASSERT_TRUE(src);
    EXPECT_EQ(PublishId3Tag(*src), c.tagSize);
    EXPECT_EQ(src->Tell(), 0);
    std::vector<uint8_t> value;
    ASSERT_TRUE(Id3Value(&value));
    ASSERT_EQ(value.size(), c.valueBytes);
    EXPECT_TRUE(std::equal(value.begin(), value.end(), bytes.begin()));
  }
  // The key is volatile: the value is gone after a restart.
  plat::RegClearVolatileStore();
  std::vector<uint8_t> value;
  EXPECT_FALSE(Id3Value(&value));
}

TEST_F(FilterStream, OpenRefusesHeadersThatCannotBePlayed) {
  const auto frames = test::RandomFrames(10, 12);
  using Edit = void (*)(kest::Header&);
  struct Case {
    const char* what;
    Edit edit;
    size_t keep;  // bytes kept (0: all)
    bool opens;
  } cases[] = {
      {"valid", [](kest::Header&) {}, 0, true},
      {"wrong magic", [](kest::Header& h) { h.magic ^= 1; }, 0, false},
      {"format tag i2", [](kest::Header& h) { h.formattag[1] = '2'; }, 0, false},
      {"table offset not checked", [](kest::Header& h) { h.tableoffset = 52; }, 0, true},
      {"zero block length", [](kest::Header& h) { h.blocksize = 0; }, 0, false},
      {"block length beyond the encoder's", [](kest::Header& h) { h.blocksize = 431; }, 0, true},
      {"zero frame length", [](kest::Header& h) { h.framesize = 0; }, 0, false},
      {"zero sample rate", [](kest::Header& h) { h.samplerate = 0; }, 0, false},
      {"table shorter than the blocks", [](kest::Header& h) { h.tablesize -= 4; }, 0, false},
      {"table beyond the stream", [](kest::Header& h) { h.tablesize = 0x7FFFFFF0; }, 0, false},
      {"stream shorter than a header", [](kest::Header&) {}, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kest::test::KestWriteOptions o = test::BlocksOf(4);
    o.editHeader = c.edit;
    std::vector<uint8_t> bytes = kest::test::WriteKest(frames, o);
    if (c.keep) bytes.resize(c.keep);
    MemoryReader reader(bytes);
    HRESULT hr;
    auto src = CreateStreamSource(&reader, &hr);
    ASSERT_TRUE(src);
    auto stream = OpenStream(src.get());
    ASSERT_EQ(stream != nullptr, c.opens);
    if (!stream) continue;
    EXPECT_EQ(stream->frameCounter, 0u);
    EXPECT_EQ(stream->reinitialise, 1);
    EXPECT_EQ(stream->header().framecount, 10u);
    EXPECT_EQ(stream->header().blockcount, 3u);
    EXPECT_DOUBLE_EQ(stream->duration, 10 * 1024 / 44100.0);
    EXPECT_EQ(DurationTime(stream->duration), 2321995);
  }
}

// The time line is the decode program's: a 64-byte file claiming blocks of
// 4294967295 frames plays the 64 x 32 frames that its bytes can hold, as
// silence, and then ends.
TEST_F(FilterStream, HeaderClaimsAreBoundedByTheStreamsBytes) {
  const std::vector<uint8_t> bytes = kest::test::HeaderOnlyBlockFile(0xFFFFFFFFu, 0xFFFFFFFFu);
  MemoryReader reader(bytes);
  HRESULT hr;
  auto src = CreateStreamSource(&reader, &hr);
  ASSERT_TRUE(src);
  auto stream = OpenStream(src.get());
  ASSERT_TRUE(stream);
  uint8_t frame[kFrameBytes];
  size_t played = 0;
  while (played < 3000 && DecodeNextFrame(*stream, frame) == kFrameBytes) {
    ++played;
    ASSERT_TRUE(std::all_of(frame, frame + kFrameBytes, [](uint8_t b) { return b == 0; })) << played;
  }
  EXPECT_EQ(played, 64u * 32);
}

TEST_F(FilterStream, BlockOfAPositionIsTheLastBlockStartedByThen) {
  for (uint32_t blockFrames : {430u, 6u}) {
    SCOPED_TRACE(blockFrames);
    kest::Header h = kest::DefaultHeader();
    h.blocksize = blockFrames;
    h.blockcount = 5;
    for (uint32_t i = 0; i < 5; ++i) {
      const int64_t start = BlockStartTime(h, i);
      EXPECT_EQ(start, static_cast<int64_t>(uint64_t{1024} * blockFrames * i * 10000000 / 44100));
      EXPECT_EQ(BlockOfPosition(h, start), i);
      if (i > 0) {
        EXPECT_EQ(BlockOfPosition(h, start - 1), i - 1);
      }
    }
    EXPECT_EQ(BlockOfPosition(h, -1), 0u);
    EXPECT_EQ(BlockOfPosition(h, std::numeric_limits<int64_t>::min()), 0u);
    EXPECT_EQ(BlockOfPosition(h, BlockStartTime(h, 3) + BlockStartTime(h, 1) / 2), 3u);
    EXPECT_EQ(BlockOfPosition(h, std::numeric_limits<int64_t>::max()), 4u);
  }
  kest::Header h = kest::DefaultHeader();
  h.blocksize = 430;
  h.blockcount = 2;
  // Block 1 starts at 440320 samples: 99845804 units, which the plain
  // floating-point quotient would put at the end of block 0.
  EXPECT_EQ(BlockStartTime(h, 1), 99845804);
  EXPECT_EQ(BlockOfPosition(h, 99845804), 1u);
  h.blockcount = 0;
  EXPECT_EQ(BlockOfPosition(h, 99845804), 0u);
  // Absurd headers saturate instead of overflowing.
  h.framesize = h.blocksize = 0xFFFFFFFFu;
  h.samplerate = 1;
  EXPECT_EQ(BlockStartTime(h, 0xFFFFFFFFu), std::numeric_limits<int64_t>::max());

  EXPECT_EQ(FrameTime(0), 0);
  EXPECT_EQ(FrameTime(1), 232199);
  EXPECT_EQ(FrameTime(2), 464399);
  EXPECT_EQ(FrameTime(3), 696598);
  EXPECT_EQ(DurationTime(1e300), std::numeric_limits<int64_t>::max());
}

TEST_F(FilterStream, RestartAtABlockEqualsAFreshDecoderOfTheCutStream) {
  const auto frames = test::RandomFrames(14, 13);
  const std::vector<uint8_t> whole = kest::test::WriteKest(frames, test::BlocksOf(4));
  MemoryReader reader(whole);
  HRESULT hr;
  auto src = CreateStreamSource(&reader, &hr);
  auto stream = OpenStream(src.get());
  ASSERT_TRUE(stream);
  const std::vector<uint8_t> first = DecodeAll(*stream);
  ASSERT_EQ(first.size(), 14u * kFrameBytes);

  // From the start again after a partial run: nothing of the earlier frames
  // carries over.
  stream->frameCounter = 0;
  EXPECT_EQ(DecodeAll(*stream, 3), std::vector<uint8_t>(first.begin(), first.begin() + 3 * kFrameBytes));
  stream->frameCounter = 0;
  EXPECT_EQ(DecodeAll(*stream), first);

  for (uint32_t block : {1u, 2u, 3u}) {
    SCOPED_TRACE(block);
    MemoryReader cutReader(test::CutAtBlock(frames, 4, block));
    auto cutSrc = CreateStreamSource(&cutReader, &hr);
    auto cut = OpenStream(cutSrc.get());
    ASSERT_TRUE(cut);
    const std::vector<uint8_t> expected = DecodeAll(*cut);
    stream->frameCounter = 4 * block;
    stream->reinitialise = 1;
    EXPECT_EQ(DecodeAll(*stream), expected);
  }

  // Past the end: zeros and no bytes.
  stream->frameCounter = 15;
  uint8_t frame[kFrameBytes];
  std::memset(frame, 0x55, sizeof frame);
  EXPECT_EQ(DecodeNextFrame(*stream, frame), 0);
  EXPECT_TRUE(std::all_of(frame, frame + kFrameBytes, [](uint8_t b) { return b == 0; }));
}

TEST_F(FilterStream, ReadFailureInsideABlockDecodesAsFFBytes) {
  const auto frames = test::RandomFrames(12, 14);
  const kest::test::KestWriteResult w = kest::test::WriteKestDetailed(frames, test::BlocksOf(4));
  // Reads fail over twenty bytes in the middle of block 1. A failed read
  // leaves the source where it was, so every later byte of the block is
  // missing too; the next block starts at its table entry all the same.
  const size_t at = w.blocks[1].offset + w.blocks[1].size / 2;
  const size_t blockEnd = w.blocks[1].offset + w.blocks[1].size;
  std::vector<uint8_t> damaged = w.bytes;
  std::fill(damaged.begin() + static_cast<long>(at), damaged.begin() + static_cast<long>(blockEnd), 0xFF);

  auto decode = [](MemoryReader& reader) {
    HRESULT hr;
    auto src = CreateStreamSource(&reader, &hr);
    auto stream = OpenStream(src.get());
    EXPECT_TRUE(stream);
    return stream ? DecodeAll(*stream) : std::vector<uint8_t>();
  };
  MemoryReader intact(w.bytes), failing(w.bytes), filled(damaged);
  failing.FailReads(static_cast<LONGLONG>(at), 20);
  const std::vector<uint8_t> good = decode(intact);
  const std::vector<uint8_t> bad = decode(failing);
  EXPECT_EQ(bad, decode(filled));
  ASSERT_EQ(bad.size(), good.size());
  EXPECT_NE(bad, good);
  // The frames before the damaged block are untouched.
  EXPECT_TRUE(std::equal(good.begin(), good.begin() + 4 * kFrameBytes, bad.begin()));
}

}  // namespace
}  // namespace kestfilter
