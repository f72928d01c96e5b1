// The range coder: encoder and decoder mirror each other decision by
// decision, with carries, termination, byte counts and CRC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "coding_helpers.h"
#include "decoder/bitstream/range_coder.h"
#include "support/random_frames.h"

namespace kest::test {
namespace {

// Holds one encoded block together with its size and CRC header words, the largest pending count
// seen while encoding, and whether a carry ever occurred.
struct Encoded {
  std::vector<uint8_t> block;
  uint32_t crcWord;
  uint32_t sizeWord;
  uint32_t maxPending = 0;
  bool carried = false;
};

// Encodes each step as an n-bit direct value when n is nonzero, otherwise as one decision with
// probability p. It flushes, then trims the buffer to the returned byte count.
Encoded EncodeSteps(const std::vector<Step>& steps) {
  auto s = NewStorage();
  Encoded e;
  // The capacity is 12 header bytes, 8 per step and 64 spare; for example, 100 steps give 876
  // bytes, which the encoding must not exceed.
  e.block.assign(12 + steps.size() * 8 + 64, 0);
  StartEncodeBlock(*s, e.block.data(), static_cast<uint32_t>(e.block.size()), 2);
  for (const Step& st : steps) {
    if (st.n)
      EncodeDirect(*s, st.v, st.n);
    else
      EncodeBit(*s, static_cast<int>(st.v), st.p);
    e.maxPending = std::max(e.maxPending, s->pending);
    e.carried |= s->carry != 0;
  }
  const uint32_t n = FlushBlock(*s);
  EXPECT_EQ(s->overflow, 0);
  e.block.resize(n);
  // Header words are read only after the flush, when they hold the final payload size and CRC.
  e.sizeWord = GetBlkHdr(*s)[1];
  e.crcWord = GetBlkHdr(*s)[3];
  return e;
}

// Decodes the steps back from `bytes` with the given block limit.
void ExpectDecodes(const std::vector<Step>& steps, const uint8_t* bytes, size_t available, uint32_t limit,
                   uint32_t expectCrc) {
  auto s = NewStorage();
  MemoryByteSource src(bytes, available);
  // Decoding must follow the same step sequence that was encoded, and it reads exactly the widths
  // and probabilities the encoder used.
  StartDecodeBlock(*s, src, limit, 2);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    const uint32_t got = st.n ? DecodeUniform(*s, st.n) : static_cast<uint32_t>(DecodeDecision(*s, st.p));
    ASSERT_EQ(got, st.v) << "step " << i;
  }
  EXPECT_EQ(DecodeDecision(*s, 1), 0);  // the end-of-block decision
  // Once decoding ends, the byte count equals the limit even if the source ran short, as the cut
  // tests below rely on.
  EXPECT_EQ(s->byteCount, limit);
  EXPECT_EQ(s->hdr.runningCrc, expectCrc);
  EXPECT_EQ(s->damaged, 0);
}

// Each of the three step styles is run for 40 rounds of up to 3000 steps. Every round checks the
// header words against the payload and then decodes the steps back.
TEST(RangeCoder, RandomRoundTrips) {
  TestRng rng(99);
  uint32_t maxPending = 0;
  bool carried = false;
  for (StepStyle style : {StepStyle::kAny, StepStyle::kConfident, StepStyle::kLikelyOnes}) {
    for (int round = 0; round < 40; ++round) {
      const auto steps = RandomSteps(rng, rng.Range(0, 3000), style);
      const Encoded e = EncodeSteps(steps);
      maxPending = std::max(maxPending, e.maxPending);
      carried |= e.carried;
      const uint32_t size = static_cast<uint32_t>(e.block.size());
      ASSERT_GE(size, 13u);
      EXPECT_EQ(e.block[12], 0x00);  // the first payload byte
      EXPECT_EQ(e.sizeWord, size - 12);
      const uint32_t zcrc = ZlibCrc(e.block.data() + 12, size - 12);
      EXPECT_EQ(e.crcWord, zcrc);
      ExpectDecodes(steps, e.block.data(), e.block.size(), size, zcrc);

      // Trailing 0xFF bytes left out: read past the source or past the limit,
      // the decoder sees the same values.
      size_t cut = size;
      while (cut > 12 && e.block[cut - 1] == 0xFF) --cut;
      // The source now lacks the trailing 0xFF bytes, but the limit still covers them. Missing
      // bytes enter the CRC as 0xFF, so the CRC matches the full block's.
      ExpectDecodes(steps, e.block.data(), cut, size, zcrc);
      auto s = NewStorage();
      MemoryByteSource src(e.block.data(), cut);
      // Here the limit itself is cut; bytes past it read as 0xFF, so only the decoded values are
      // compared.
      StartDecodeBlock(*s, src, static_cast<uint32_t>(cut), 2);
      for (const Step& st : steps)
        ASSERT_EQ(st.n ? DecodeUniform(*s, st.n) : static_cast<uint32_t>(DecodeDecision(*s, st.p)), st.v);
    }
  }
  // The runs exercised the held-back byte paths.
  EXPECT_GE(maxPending, 2u);
  // Carry and pending are aggregated over all rounds, since a single block may never trigger them.
  EXPECT_TRUE(carried);
}

TEST(RangeCoder, BlockStartAndCounters) {
  auto s = NewStorage();
  std::vector<uint8_t> buf(256, 0xEE);
  StartEncodeBlock(*s, buf.data(), static_cast<uint32_t>(buf.size()), 2);
  // Starting a block writes "<BL>" followed by eight zero bytes, for the size and CRC words before
  // they are filled.
  EXPECT_EQ(std::memcmp(buf.data(), "<BL>\0\0\0\0\0\0\0\0", 12), 0);
  EXPECT_EQ(GetSize(*s), 12u);
  // GetSize counts bytes since its previous call, so a second call with nothing encoded returns 0.
  EXPECT_EQ(GetSize(*s), 0u);
  for (int i = 0; i < 200; ++i) EncodeBit(*s, i & 1, 16384);
  const uint32_t mid = GetSize(*s);
  EXPECT_GT(mid, 0u);
  const uint32_t n = FlushBlock(*s);
  // The header was counted by the first call, so the counts after it sum to the payload alone.
  EXPECT_EQ(mid + GetSize(*s), n - 12);
  EXPECT_EQ(GetSize(*s), 0u);
  EXPECT_EQ(GetBlkHdr(*s)[1], n - 12);
  EXPECT_EQ(GetBlkHdr(*s)[3], ZlibCrc(buf.data() + 12, n - 12));
  EXPECT_EQ(buf[n], 0xEE);  // nothing written past the block
}

TEST(RangeCoder, DecoderBlockHeaderAndLimit) {
  // "<BL>", size 0, crc 0, then a few payload bytes.
  std::vector<uint8_t> block = {0x3C, 0x42, 0x4C, 0x3E, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  struct Case {
    uint32_t limit;
    uint32_t byteCount;
    uint32_t code;
  };
  // The decoder reads 12 header bytes, the leading payload byte, and four code bytes, 17 in all.
  // With a limit of 14, only 0x00 and 0x11 fall within it, giving code 0x11FFFFFF and byte count
  // 14.
  const Case cases[] = {
      {100, 17, 0x11223344u},
      {17, 17, 0x11223344u},
      {14, 14, 0x11FFFFFFu},  // bytes past the limit read as 0xFF
      {5, 5, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    auto s = NewStorage();
    MemoryByteSource src(block.data(), block.size());
    StartDecodeBlock(*s, src, c.limit, 2);
    EXPECT_EQ(s->byteCount, c.byteCount);
    EXPECT_EQ(s->code, c.code);
    EXPECT_EQ(s->range, 0xFFFFFFFFu);
    // With a limit below 12 the header is incomplete, so its fields are not checked.
    if (c.limit >= 12) {
      EXPECT_EQ(s->hdr.sign, 0x3E4C423Cu);
      EXPECT_EQ(s->hdr.size, 0u);
      EXPECT_EQ(s->hdr.crc, 0u);
    }
    EXPECT_EQ(src.Tell(), static_cast<int64_t>(std::min<uint32_t>(c.limit, 17)));
  }
}

TEST(RangeCoder, UnreadableBytesEnterTheCrcAsFF) {
  std::vector<uint8_t> block = {0x3C, 0x42, 0x4C, 0x3E, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x11};
  auto s = NewStorage();
  MemoryByteSource src(block.data(), block.size());
  // The CRC covers the payload from byte 12 onward: the two real bytes, then three 0xFF bytes.
  StartDecodeBlock(*s, src, 17, 2);  // three bytes the source does not have
  const uint8_t seen[] = {0x00, 0x11, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(s->hdr.runningCrc, ZlibCrc(seen, sizeof seen));
  EXPECT_EQ(s->byteCount, 17u);
}

TEST(RangeCoder, OutputBeyondCapacityIsDroppedAndFlagged) {
  TestRng rng(5);
  const auto steps = RandomSteps(rng, 2000, StepStyle::kAny);
  const Encoded full = EncodeSteps(steps);
  // Half the needed capacity forces the encoder to drop output past the buffer.
  std::vector<uint8_t> small(full.block.size() / 2);
  auto s = NewStorage();
  StartEncodeBlock(*s, small.data(), static_cast<uint32_t>(small.size()), 2);
  for (const Step& st : steps) {
    if (st.n)
      EncodeDirect(*s, st.v, st.n);
    else
      EncodeBit(*s, static_cast<int>(st.v), st.p);
  }
  const uint32_t n = FlushBlock(*s);
  EXPECT_EQ(s->overflow, 1);
  // The returned count still equals the full encoding's length, and the bytes that fit match it
  // exactly.
  EXPECT_EQ(n, full.block.size());  // still counted
  EXPECT_EQ(std::memcmp(small.data(), full.block.data(), small.size()), 0);
}

}  // namespace
}  // namespace kest::test
