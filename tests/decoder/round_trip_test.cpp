// Random frame sequences through the encoder and back through the decoder,
// block by block and through the container.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "coding_helpers.h"
#include "decoder/bitstream/container.h"
#include "support/kest_writer.h"
#include "support/random_frames.h"

namespace kest::test {
namespace {

// The frames held are those save_hits left behind, so values it clamps appear clamped, and these
// are what decoding must return. The storage is kept to compare the decoder's final model state
// with it.
struct EncodedBlock {
  std::vector<uint8_t> bytes;
  std::vector<HitFrame> coded;
  std::vector<uint32_t> stateHashes;  // model state after every frame
  std::unique_ptr<AriLossyStorage> state;
};

EncodedBlock Encode(const HitFrame* frames, size_t n, int channels) {
  EncodedBlock e;
  e.state = NewStorage();
  // A 4 MiB buffer (1 << 22 bytes), with no overflow expected, cut back to the flushed size.
  e.bytes.assign(1 << 22, 0);
  StartEncodeBlock(*e.state, e.bytes.data(), static_cast<uint32_t>(e.bytes.size()), channels);
  for (size_t i = 0; i < n; ++i) {
    HitFrame f = frames[i];
    // save_hits gets a copy of the frame; the copy, as it stands after the call, is what goes into
    // coded.
    save_hits(*e.state, f);
    e.coded.push_back(f);
    e.stateHashes.push_back(ModelHash(*e.state));
  }
  const uint32_t size = FlushBlock(*e.state);
  EXPECT_EQ(e.state->overflow, 0);
  e.bytes.resize(size);
  // The 12-byte header goes over the block's start, with entry 3 of the block header as its CRC,
  // which is the CRC of all bytes after the header, as CheckDecode verifies.
  const BlockHeader bh{kBlockSign, GetBlkHdr(*e.state)[1], GetBlkHdr(*e.state)[3]};
  StoreBlockHeader(bh, e.bytes.data());
  return e;
}

// Decodes e from `available` bytes with block limit `limit` and checks
// frames, model states, byte count and CRC.
void CheckDecode(const EncodedBlock& e, size_t available, uint32_t limit, int channels) {
  auto d = NewStorage();
  MemoryByteSource src(e.bytes.data(), available);
  StartDecodeBlock(*d, src, limit, channels);
  EXPECT_EQ(d->hdr.sign, kBlockSign);
  HitFrame f;
  std::memset(&f, 0, sizeof f);
  for (size_t i = 0; i < e.coded.size(); ++i) {
    // load_hits gives 0 for each frame decoded and 1 once the block is exhausted, which is checked
    // after the loop.
    ASSERT_EQ(load_hits(*d, f), 0) << "frame " << i;
    std::string why;
    ASSERT_TRUE(SameCodedFrame(f, e.coded[i], channels, &why)) << "frame " << i << ": " << why;
    ASSERT_EQ(ModelHash(*d), e.stateHashes[i]) << "frame " << i;
  }
  EXPECT_EQ(load_hits(*d, f), 1);
  EXPECT_TRUE(SameModelState(*d, *e.state));
  // The byte count reaches the limit even when the source holds fewer bytes than that.
  EXPECT_EQ(d->byteCount, limit);
  EXPECT_EQ(d->damaged, 0);
  const uint32_t size = static_cast<uint32_t>(e.bytes.size());
  const uint32_t zcrc = ZlibCrc(e.bytes.data() + 12, size - 12);
  EXPECT_EQ(d->hdr.crc, zcrc);
  EXPECT_EQ(d->hdr.size, size - 12);
  EXPECT_EQ(GetBlkHdr(*e.state)[3], zcrc);
  // Every call from RoundTrip meets one of these conditions, so there the running CRC must equal
  // the CRC over the whole block, even when trailing 0xFF bytes were left out of the source.
  if (available >= limit || limit == size) {
    EXPECT_EQ(d->hdr.runningCrc, zcrc);
  }
}

void RoundTrip(const std::vector<HitFrame>& frames, size_t blockFrames, int channels) {
  // Frames are cut into blocks of blockFrames, the last one shorter: 40 frames in blocks of 16
  // give 16, 16 and 8.
  for (size_t first = 0; first < frames.size(); first += blockFrames) {
    SCOPED_TRACE(testing::Message() << "block at frame " << first);
    const size_t n = std::min(blockFrames, frames.size() - first);
    const EncodedBlock e = Encode(frames.data() + first, n, channels);
    const uint32_t size = static_cast<uint32_t>(e.bytes.size());
    CheckDecode(e, size, size, channels);
    // Trailing 0xFF bytes dropped: from the source, and from the block.
    size_t cut = size;
    while (cut > 12 && e.bytes[cut - 1] == 0xFF) --cut;
    CheckDecode(e, cut, size, channels);
    if (cut != size) CheckDecode(e, cut, static_cast<uint32_t>(cut), channels);
  }
}

struct Variant {
  const char* name;
  int channels;
  uint32_t escapePercent;
  uint32_t postHitPercent;
  uint32_t density;
};

TEST(RoundTrip, RandomFrameSequences) {
  const Variant variants[] = {
      {"stereo", 2, 3, 50, 30},
      {"stereo, no post-hit", 2, 3, 0, 30},
      {"stereo, all post-hit, escapes", 2, 40, 100, 60},
      {"mono", 1, 3, 0, 30},
      {"mono, escapes", 1, 40, 0, 60},
  };
  TestRng rng(2024);
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    RandomFrameOptions o;
    o.channels = v.channels;
    o.escapePercent = v.escapePercent;
    o.postHitPercent = v.postHitPercent;
    o.lineDensityPercent = v.density;
    const auto frames = RandomHitFrames(rng, 40, o);
    // The block size is drawn from 1 to 16 frames for each variant.
    RoundTrip(frames, 1 + rng.Below(16), v.channels);
  }
}

TEST(RoundTrip, EscapeBoundariesAndClamping) {
  HitFrame f;
  std::memset(&f, 0, sizeof f);
  std::vector<int32_t> values;
  for (int j = 1; j <= kMaxEscapeBits; ++j) {
    // Each escape width j gets values just inside both ends: j = 1 gives 5 and 6, j = 2 gives 7
    // and 10, in both signs.
    const int32_t lo = (1 << j) + 3, hi = (1 << (j + 1)) + 2;
    values.insert(values.end(), {lo, hi, -lo, -hi});
  }
  // Values beyond the magnitude cap, up to the int32 extremes, test the clamping.
  values.insert(values.end(), {kMaxValueMagnitude + 1, INT32_MAX, INT32_MIN, -kMaxValueMagnitude - 1});
  for (size_t i = 0; i < values.size(); ++i) f.quantLines[0][2 * i] = values[i];
  // Band indices sit at values from the same list offset by kStartStored; b * 3 modulo the list
  // size spreads them across the list.
  for (int b = 0; b < kBandCount; ++b) f.bandIndex[0][b] = f.bandIndex[1][b] = band_model::kStartStored + values[b * 3 % values.size()];
  f.postHit = 1;
  for (size_t i = 0; i < values.size(); ++i) f.quantLines[1][703 - i] = values[values.size() - 1 - i];
  f.sideWord[0] = 3;
  f.sideWord[1] = 31;
  HitFrame g = f;
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < kBandCount; ++b) g.bandIndex[c][b] = static_cast<int32_t>(static_cast<uint32_t>(g.bandIndex[c][b]) ^ 0x80000000u);
  const std::vector<HitFrame> frames = {f, g, f};
  const EncodedBlock e = Encode(frames.data(), frames.size(), 2);
  CheckDecode(e, e.bytes.size(), static_cast<uint32_t>(e.bytes.size()), 2);
  // Every value within the cap came back as it was, the rest at the cap.
  for (size_t i = 0; i < values.size(); ++i) {
    const int32_t want = std::clamp(values[i], -kMaxValueMagnitude, kMaxValueMagnitude);
    EXPECT_EQ(e.coded[0].quantLines[0][2 * i], want) << i;
  }
}

// 23 frames in blocks of 5 give five blocks (5, 5, 5, 5 and 3), read once without and once with
// the ID3 tag.
TEST(RoundTrip, ThroughTheContainer) {
  TestRng rng(77);
  RandomFrameOptions o;
  o.lineDensityPercent = 15;
  const auto frames = RandomHitFrames(rng, 23, o);
  for (bool tag : {false, true}) {
    KestWriteOptions w;
    w.blockFrames = 5;
    w.id3 = tag;
    const KestWriteResult r = WriteKestDetailed(frames, w);
    MemoryByteSource src(r.bytes.data(), r.bytes.size());
    Container c;
    ASSERT_EQ(ReadContainer(src, c), kContainerOk);
    ASSERT_EQ(c.header.blockcount, 5u);
    ASSERT_EQ(c.header.framecount, 23u);
    // Sequential reading: every block ends exactly where the next begins.
    auto d = NewStorage();
    HitFrame f;
    std::memset(&f, 0, sizeof f);
    size_t at = 0;
    for (uint32_t k = 0; k < c.header.blockcount; ++k) {
      // The source has to stand at each block's recorded position with no seek, so each decode
      // must consume exactly its block.
      ASSERT_EQ(src.Tell(), static_cast<int64_t>(c.BlockFilePosition(k)));
      StartDecodeBlock(*d, src, c.BlockSize(k), 2);
      while (!load_hits(*d, f)) {
        ASSERT_LT(at, r.coded.size());
        std::string why;
        ASSERT_TRUE(SameCodedFrame(f, r.coded[at], 2, &why)) << at << ": " << why;
        ++at;
      }
      EXPECT_EQ(d->byteCount, c.BlockSize(k));
      // The CRC accumulated while reading must match the one in the block's header and the one the
      // writer recorded.
      EXPECT_EQ(d->hdr.runningCrc, d->hdr.crc);
      EXPECT_EQ(d->hdr.crc, r.blocks[k].crc);
    }
    EXPECT_EQ(at, frames.size());
    // After the last block nothing is left unread.
    EXPECT_EQ(src.Tell(), static_cast<int64_t>(r.bytes.size()));
  }
}

// Two decoders side by side share nothing: interleaved decoding of two
// different blocks gives what each gives alone.
TEST(RoundTrip, IndependentDecoders) {
  TestRng rng(8);
  RandomFrameOptions o;
  const auto a = RandomHitFrames(rng, 6, o);
  const auto b = RandomHitFrames(rng, 6, o);
  const EncodedBlock ea = Encode(a.data(), a.size(), 2);
  const EncodedBlock eb = Encode(b.data(), b.size(), 2);
  auto da = NewStorage();
  auto db = NewStorage();
  MemoryByteSource sa(ea.bytes.data(), ea.bytes.size());
  MemoryByteSource sb(eb.bytes.data(), eb.bytes.size());
  StartDecodeBlock(*da, sa, static_cast<uint32_t>(ea.bytes.size()), 2);
  StartDecodeBlock(*db, sb, static_cast<uint32_t>(eb.bytes.size()), 2);
  HitFrame fa, fb;
  std::memset(&fa, 0, sizeof fa);
  std::memset(&fb, 0, sizeof fb);
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(load_hits(*da, fa), 0);
    ASSERT_EQ(load_hits(*db, fb), 0);
    EXPECT_TRUE(SameCodedFrame(fa, ea.coded[i], 2));
    EXPECT_TRUE(SameCodedFrame(fb, eb.coded[i], 2));
  }
}

}  // namespace
}  // namespace kest::test
