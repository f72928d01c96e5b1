// The kernel's pass protocol and its output: block layout, the four-call
// lag, noise synchronisation, and whole passes decoded by the decoding
// library.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "decoder/bitstream/container.h"
#include "kernel/kernel_helpers.h"
#include "support/scoped_env.h"

namespace kest::test {
namespace {

using kernel::kSlotCount;

bool SameFloats(const float* a, const float* b, size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

// ---- the exports over the module state ----

TEST(KernelExports, OneFrameBlockHasHeaderSizeAndCrc) {
  auto records = MakeRecords(11, 5, {});
  std::vector<uint8_t> buffer(kKernelBufferBytes, 0xEE);
  KernelCalls exports;  // through the exports
  KernelData d = StartPass(exports, buffer.data(), records);
  d.frame = &records[4];
  d.firstOfBlock = 1;
  d.lastOfBlock = 1;
  const int n = CallEncoder(d);
  ASSERT_GT(n, 12);
  const uint8_t head[12] = {'<', 'B', 'L', '>', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buffer.data(), head, 12), 0);
  EXPECT_EQ(buffer[12], 0x00);  // the coder's first byte
  const uint32_t* hdr = GetBlkHdr();
  EXPECT_EQ(hdr[1], static_cast<uint32_t>(n - 12));
  EXPECT_EQ(hdr[3], ReferenceCrc32(buffer.data() + 12, static_cast<size_t>(n - 12)));
  EXPECT_EQ(hdr[2], 0u);  // no frame left out
  EXPECT_EQ(buffer[static_cast<size_t>(n)], 0xEE);  // nothing written past the block
  // The first GetSize of a block counts the header; a second one has nothing.
  EXPECT_EQ(GetSize(), n);
  EXPECT_EQ(GetSize(), 0);
  EXPECT_LE(GetHitSize(), n - 12);
  EXPECT_EQ(GetBlkHdr(), hdr);
}

TEST(KernelExports, CallsWithoutLastOfBlockReturnZero) {
  auto records = MakeRecords(12, 40, {});
  std::vector<uint8_t> buffer(kKernelBufferBytes);
  KernelCalls exports;  // through the exports
  KernelData d = StartPass(exports, buffer.data(), records);
  int written = 0;
  for (size_t y = 4; y < records.size(); ++y) {
    d.frame = &records[y];
    d.firstOfBlock = y == 4;
    EXPECT_EQ(CallEncoder(d), 0);
    written += GetSize();
  }
  EXPECT_GT(written, 100);  // bytes did leave the coder
  d.frame = &records[4];
  d.firstOfBlock = 0;
  d.lastOfBlock = 1;
  const int n = CallEncoder(d);
  EXPECT_EQ(n, written + GetSize());
}

TEST(KernelExports, FifthCallCodesTheFirstCallsRecord) {
  auto records = MakeRecords(13, 9, {});
  std::vector<uint8_t> buffer(kKernelBufferBytes);
  KernelCalls exports;  // through the exports
  KernelData d = StartPass(exports, buffer.data(), records);
  kernel::KernelState& k = kernel::kest_kernel_state();
  HitFrame quantised{};
  for (int call = 0; call < 5; ++call) {
    d.frame = &records[4 + call];
    d.firstOfBlock = call == 0;
    CallEncoder(d);
    if (call == 0) quantised = *k.slots[1];  // the record this call quantised
  }
  const HitFrame& coded = *k.slots[kSlotCount - 1];
  EXPECT_EQ(std::memcmp(coded.bandIndex, quantised.bandIndex, sizeof coded.bandIndex), 0);
  EXPECT_EQ(std::memcmp(coded.quantLines, quantised.quantLines, sizeof coded.quantLines), 0);
  EXPECT_EQ(std::memcmp(coded.sideWord, quantised.sideWord, sizeof coded.sideWord), 0);
  EXPECT_EQ(coded.postHit, records[4].postHit);
}

// ---- noise synchronisation ----

// The spectra a pass writes back (the kernel's reconstruction of each
// record).
std::vector<MdctInterfaceData> Reconstructed(KernelCalls& k, std::vector<MdctInterfaceData> records,
                                             const PassOptions& o) {
  RunPass(k, records, o);
  return records;
}

TEST(KernelNoise, SecondPassDrawsTheSameNoise) {
  const auto records = MakeRecords(21, 4 + 20, {});
  const PassOptions o{2, 8, true};
  KernelCalls exports;
  const auto first = Reconstructed(exports, records, o);
  const auto second = Reconstructed(exports, records, o);
  for (size_t j = 0; j < records.size(); ++j)
    ASSERT_TRUE(SameFloats(&first[j].spectrum[0][0], &second[j].spectrum[0][0], 2048)) << "record " << j;

  // Without the re-seed the blocks after the first draw other noise.
  PassOptions noReseed = o;
  noReseed.reseed = false;
  const auto drifted = Reconstructed(exports, records, noReseed);
  EXPECT_TRUE(SameFloats(&first[3].spectrum[0][0], &drifted[3].spectrum[0][0], 2048));
  EXPECT_FALSE(SameFloats(&first[9].spectrum[0][0], &drifted[9].spectrum[0][0], 2048));
}

// ---- whole passes through the decoder ----

struct RoundTripCase {
  const char* name;
  int channels;
  uint32_t blockFrames;
  size_t frames;  // coded frames of the pass
  uint32_t seed;
  bool viaExports;
};

class KernelRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(KernelRoundTrip, DecoderRebuildsTheKernelsFramesAndSpectra) {
  const RoundTripCase& tc = GetParam();
  SyntheticOptions so;
  so.channels = tc.channels;
  auto records = MakeRecords(tc.seed, tc.frames + 4, so);
  const auto original = records;
  auto own = NewKernelState();
  KernelCalls k;
  if (!tc.viaExports) k.state = own.get();
  const PassOptions po{tc.channels, tc.blockFrames, true};
  const PassResult pass = RunPass(k, records, po);
  ASSERT_EQ(pass.coded.size(), tc.frames);

  const auto file = AssembleKest(pass, tc.blockFrames, tc.channels);
  const auto blocks = DecodeKest(file, tc.channels, tc.blockFrames);
  ASSERT_EQ(blocks.size(), pass.blocks.size());
  size_t y = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    SCOPED_TRACE(testing::Message() << "block " << b);
    const DecodedBlock& blk = blocks[b];
    EXPECT_TRUE(blk.ended);
    EXPECT_EQ(blk.damaged, 0);
    EXPECT_EQ(blk.header.sign, kBlockSign);
    EXPECT_EQ(blk.header.size, blk.size - 12);
    EXPECT_EQ(blk.byteCount, blk.size);  // the decoder stops exactly at the block's end
    EXPECT_EQ(blk.header.crc, blk.payloadCrc);
    ASSERT_EQ(blk.frames.size(), pass.blockFrameCounts[b]);
    int sizeSum = 0;
    for (const DecodedFrame& f : blk.frames) {
      EXPECT_LE(pass.hitSizes[y], pass.sizes[y]);
      std::string why;
      ASSERT_TRUE(SameCodedFrame(f.frame, pass.coded[y], tc.channels, &why)) << "frame " << y << ": " << why;
      // Frame y of the pass is record y; the kernel wrote its reconstruction
      // there.
      for (int c = 0; c < tc.channels; ++c)
        for (int i = 0; i < 1024; ++i)
          ASSERT_EQ(std::bit_cast<uint32_t>(static_cast<float>(f.lines[c][i]) / 16383.5f),
                    std::bit_cast<uint32_t>(records[y].spectrum[c][i]))
              << "frame " << y << " channel " << c << " line " << i;
      sizeSum += pass.sizes[y];
      ++y;
    }
    EXPECT_EQ(static_cast<uint32_t>(sizeSum), blk.size);  // GetSize accounts for every byte
  }
  EXPECT_EQ(y, tc.frames);
  // Hit data did travel (it is saved six calls after it arrives).
  int framesWithHits = 0;
  for (const HitFrame& f : pass.coded)
    for (int c = 0; c < tc.channels; ++c) framesWithHits += f.hitData[c].hasPart1 != 0;
  if (tc.frames > 10) {
    EXPECT_GT(framesWithHits, 0);
  }
  // With one channel the second channel's spectrum is neither quantised nor
  // rewritten.
  if (tc.channels == 1) {
    for (size_t j = 0; j < records.size(); ++j)
      ASSERT_TRUE(SameFloats(records[j].spectrum[1], original[j].spectrum[1], 1024)) << "record " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Passes, KernelRoundTrip,
    testing::Values(RoundTripCase{"StereoShortBlocks", 2, 8, 37, 101, false},
                    RoundTripCase{"MonoShortBlocks", 1, 8, 29, 102, false},
                    RoundTripCase{"StereoFullBlocksThroughExports", 2, 430, 445, 103, true},
                    RoundTripCase{"MonoOneFrameBlocks", 1, 5, 12, 104, true}),
    [](const testing::TestParamInfo<RoundTripCase>& i) { return std::string(i.param.name); });

// ---- threads ----

// The kernel works ahead on threads of its own only when its own setting
// allows more than one thread, whatever OMP_NUM_THREADS says; a kernel that
// was never told (0) goes by it. The bytes are the same in every case.
TEST(KernelThreads, TheKernelSettingHoldsOverTheProcessSetting) {
  const auto records = MakeRecords(61, 4 + 14, {});
  PassOptions po{2, 8, true};
  po.askSizes = false;  // nothing keeps the kernel in step but its setting
  ScopedEnv env("OMP_NUM_THREADS", nullptr);
  const struct {
    const char* env;
    int setting;
    bool ahead;
  } cases[] = {{"8", 1, false}, {"1", 2, true}, {"4", 0, true}, {"1", 0, false}};
  std::vector<std::vector<uint8_t>> reference;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "OMP_NUM_THREADS=" << c.env << ", setting " << c.setting);
    env.Set(c.env);
    auto k = NewKernelState();
    k->threads = c.setting;
    KernelCalls calls{k.get()};
    auto copy = records;
    const auto blocks = RunPass(calls, copy, po).blocks;
    EXPECT_EQ(k->blocks.started() > 0, c.ahead);
    if (reference.empty()) reference = blocks;
    EXPECT_EQ(blocks, reference);
  }
}

// ---- the output guard ----

TEST(KernelOutputGuard, ABlockThatWouldOutgrowTheBufferEndsEarly) {
  SyntheticOptions so;
  so.silentBandPercent = 0;
  so.indexLo = 0;  // fine steps: many large lines
  so.indexHi = 10;
  auto records = MakeRecords(31, 4 + 24, so);
  auto k = NewKernelState();
  const uint32_t capacity = 20000;
  k->capacity = capacity;
  std::vector<uint8_t> buffer(capacity + 4096, 0xA5);
  KernelCalls calls{k.get()};
  const PassOptions po{2, 12, true};
  const PassResult pass = RunPass(calls, records, po, &buffer);
  ASSERT_EQ(pass.blocks.size(), 2u);
  for (size_t i = capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << "byte " << i;

  const auto blocks = DecodeKest(AssembleKest(pass, 12, 2), 2, 12);
  ASSERT_EQ(blocks.size(), 2u);
  size_t first = 0;
  for (size_t b = 0; b < 2; ++b) {
    SCOPED_TRACE(testing::Message() << "block " << b);
    const DecodedBlock& blk = blocks[b];
    EXPECT_LE(blk.size, capacity);
    EXPECT_TRUE(blk.ended);
    EXPECT_EQ(blk.byteCount, blk.size);
    EXPECT_EQ(blk.header.crc, blk.payloadCrc);
    // Fewer frames than the block was given, each the one the kernel coded.
    EXPECT_GT(blk.frames.size(), 0u);
    EXPECT_LT(blk.frames.size(), 12u);
    for (size_t j = 0; j < blk.frames.size(); ++j)
      ASSERT_TRUE(SameCodedFrame(blk.frames[j].frame, pass.coded[first + j], 2)) << "frame " << j;
    // The next block starts afresh: its frames rebuild exactly what the
    // kernel modelled.
    for (size_t j = 0; j < blk.frames.size(); ++j)
      for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 1024; ++i)
          ASSERT_EQ(static_cast<float>(blk.frames[j].lines[c][i]) / 16383.5f, records[first + j].spectrum[c][i]);
    first += 12;
  }
  EXPECT_EQ(k->current->dropped, static_cast<int32_t>(12 - blocks[1].frames.size()));
  // The caller learns of the frames left out from the block descriptor.
  ASSERT_EQ(pass.blockDropped.size(), 2u);
  for (size_t b = 0; b < 2; ++b) EXPECT_EQ(pass.blockDropped[b], 12u - blocks[b].frames.size()) << "block " << b;
  // Dropped frames have no bytes.
  EXPECT_EQ(pass.sizes[11], 0);
  EXPECT_EQ(pass.hitSizes[11], 0);
}

TEST(KernelOutputGuard, CodingWithoutAnOpenBlockWritesNothing) {
  auto records = MakeRecords(32, 6, {});
  auto k = NewKernelState();
  std::vector<uint8_t> buffer(64, 0x5A);
  KernelData d{buffer.data(), nullptr, 2, 0, 0};
  kernel::InitKernelLib(*k, d);
  for (int j = 0; j < 4; ++j) {
    d.frame = &records[j];
    kernel::InitHitDetector(*k, d);
  }
  d.frame = &records[4];
  EXPECT_EQ(kernel::CallEncoder(*k, d), 0);
  d.frame = &records[5];
  d.lastOfBlock = 1;
  EXPECT_EQ(kernel::CallEncoder(*k, d), 0);
  EXPECT_EQ(kernel::GetSize(*k), 0);
  for (uint8_t b : buffer) ASSERT_EQ(b, 0x5A);
}

}  // namespace
}  // namespace kest::test
