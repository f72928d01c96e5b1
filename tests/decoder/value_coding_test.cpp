// The decisions that values, hit values and whole frames turn into, and the
// frame syntax's edge cases, in both directions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "coding_helpers.h"
#include "decoder/bitstream/frame_syntax.h"
#include "decoder/bitstream/hit_models.h"
#include "support/random_frames.h"

namespace kest::test {
namespace {

std::vector<Op> Repeat(Op op, int n) { return std::vector<Op>(n, op); }
std::vector<Op> Cat(std::initializer_list<std::vector<Op>> parts) {
  std::vector<Op> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A zero frame that matches the state after a block reset: stored band
// values, side words 31, nothing else.
HitFrame QuietFrame() {
  HitFrame f;
  std::memset(&f, 0, sizeof f);
  for (auto& ch : f.bandIndex)
    for (int b = 0; b < kBandCount; ++b) ch[b] = band_model::kStartStored;
  f.sideWord[0] = f.sideWord[1] = 31;
  return f;
}

struct ValueCase {
  int32_t value;
  std::vector<Op> ops;
  int32_t coded;  // what the decoder returns
};

std::vector<ValueCase> ValueCases() {
  const int32_t kMax = kMaxValueMagnitude;
  return {
      {0, {D(1)}, 0},
      {1, {D(0), D(0), D(1)}, 1},
      {-1, {D(0), D(1), D(1)}, -1},
      {2, {D(0), D(0), D(0), D(1)}, 2},
      {-3, {D(0), D(1), D(0), D(0), D(1)}, -3},
      {4, {D(0), D(0), D(0), D(0), D(0), D(1)}, 4},
      {5, Cat({{D(0), D(0)}, Repeat(D(0), 4), {D(1), U(0, 1)}}), 5},
      {6, Cat({{D(0), D(0)}, Repeat(D(0), 4), {D(1), U(1, 1)}}), 6},
      {-7, Cat({{D(0), D(1)}, Repeat(D(0), 4), {D(0), D(1), U(0, 2)}}), -7},
      {(1 << 24) + 3, Cat({{D(0), D(0)}, Repeat(D(0), 4), Repeat(D(0), 23), {D(1), U(0, 24)}}), (1 << 24) + 3},
      {kMax, Cat({{D(0), D(0)}, Repeat(D(0), 4), Repeat(D(0), 23), {D(1), U((1u << 24) - 1, 24)}}), kMax},
      // Beyond what the coder carries: clamped to the largest magnitude.
      {INT32_MAX, Cat({{D(0), D(0)}, Repeat(D(0), 4), Repeat(D(0), 23), {D(1), U((1u << 24) - 1, 24)}}), kMax},
      {INT32_MIN, Cat({{D(0), D(1)}, Repeat(D(0), 4), Repeat(D(0), 23), {D(1), U((1u << 24) - 1, 24)}}), -kMax},
  };
}

// Codes value with process_c (lines) or process_d (bands) on a fresh state,
// checks the decisions, then decodes them back.
void CheckValueCoding(bool lines) {
  for (const ValueCase& c : ValueCases()) {
    SCOPED_TRACE(c.value);
    auto enc = NewStorage();
    std::vector<uint8_t> buf(4096);
    StartEncodeBlock(*enc, buf.data(), static_cast<uint32_t>(buf.size()), 2);
    TracingEncoder k{*enc, {}};
    int32_t v = c.value;
    if (lines)
      process_c(k, &v, 10, 0);
    else
      process_d(k, &v, 3, kHistBands, 1);
    EXPECT_EQ(k.ops, c.ops);
    EXPECT_EQ(v, c.coded);  // rewritten with what the decoder holds
    const int32_t last = enc->lastValue;
    buf.resize(FlushBlock(*enc));

    auto dec = NewStorage();
    MemoryByteSource src(buf.data(), buf.size());
    StartDecodeBlock(*dec, src, static_cast<uint32_t>(buf.size()), 2);
    RangeDecoder d{*dec};
    int32_t got = 12345;
    if (lines)
      process_c(d, &got, 10, 0);
    else
      process_d(d, &got, 3, kHistBands, 1);
    EXPECT_EQ(got, c.coded);
    EXPECT_EQ(dec->lastValue, last);
    EXPECT_TRUE(SameModelState(*enc, *dec));
    EXPECT_EQ(DecodeDecision(*dec, 1), 0);
    EXPECT_EQ(dec->byteCount, buf.size());
  }
}

TEST(ValueCoding, LineDecisions) { CheckValueCoding(true); }
TEST(ValueCoding, BandDecisions) { CheckValueCoding(false); }

TEST(ValueCoding, ZeroKeepsLastValue) {
  auto s = NewStorage();
  std::vector<uint8_t> buf(4096);
  StartEncodeBlock(*s, buf.data(), static_cast<uint32_t>(buf.size()), 2);
  RangeEncoder k{*s};
  int32_t v = -9;
  process_c(k, &v, 0, 0);
  EXPECT_EQ(s->lastValue, -9);
  EXPECT_EQ(s->nonZeroCount, 1);
  v = 0;
  process_c(k, &v, 1, 0);
  EXPECT_EQ(s->lastValue, -9);
  EXPECT_EQ(s->nonZeroCount, 0);
  EXPECT_EQ(s->lastBits, 1u);  // zero decisions: 0 then 1
}

struct HitValueCase {
  int8_t value;
  std::vector<Op> ops;
};

TEST(HitValueCoding, ClassesAndBits) {
  const HitValueCase cases[] = {
      {0, {D(0)}},
      {1, {D(1), D(0), D(0)}},                           // class 1, sign, no bits
      {-1, {D(1), D(0), D(1)}},
      {2, {D(1), D(1), D(0), D(0), D(0)}},               // class 2, one bit
      {4, {D(1), D(1), D(1), D(0), D(0), D(0), D(0)}},   // class 3, two bits
      {8, {D(1), D(1), D(1), D(1), D(0), D(0), D(0), D(0)}},  // class 4 without a fourth class decision
      {15, {D(1), D(1), D(1), D(1), D(0), D(1), D(1), D(1)}},
      {-13, {D(1), D(1), D(1), D(1), D(1), D(1), D(0), D(1)}},
  };
  for (const HitValueCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.value));
    auto s = NewStorage();
    std::vector<uint8_t> buf(256);
    StartEncodeBlock(*s, buf.data(), static_cast<uint32_t>(buf.size()), 2);
    TracingEncoder k{*s, {}};
    int8_t v = c.value;
    ProcessSkale(k, &v, 3);
    EXPECT_EQ(k.ops, c.ops);
    EXPECT_EQ(v, c.value);
  }
}

TEST(HitValueCoding, ContextWords) {
  auto s = NewStorage();
  std::vector<uint8_t> buf(256);
  StartEncodeBlock(*s, buf.data(), static_cast<uint32_t>(buf.size()), 2);
  RangeEncoder k{*s};
  int8_t v = -5;  // class 3, bits 0 then 1
  ProcessSkale(k, &v, 2);
  const int32_t* ctx = s->hitContext;
  EXPECT_EQ(ctx[hit_model::kPrevClass], 3);
  EXPECT_EQ(ctx[hit_model::kSignContext], 1);
  EXPECT_EQ(ctx[hit_model::kBitContext + 2], 1);
  EXPECT_EQ(ctx[hit_model::kBitContext + 1], 0);
  EXPECT_EQ(ctx[hit_model::kBitContext + 0], 1);
  v = 0;  // a zero clears all of them
  ProcessSkale(k, &v, 2);
  for (int i = hit_model::kBitContext; i <= hit_model::kPrevClass; ++i) EXPECT_EQ(ctx[i], 0) << i;
  // Out-of-range input is coded as the nearest value the streams allow.
  v = 100;
  ProcessSkale(k, &v, 2);
  EXPECT_EQ(v, 15);
}

TEST(HitTrees, RootWithoutSplitAndWorkedPair) {
  auto enc = NewStorage();
  std::vector<uint8_t> buf(512);
  StartEncodeBlock(*enc, buf.data(), static_cast<uint32_t>(buf.size()), 2);
  TracingEncoder k{*enc, {}};
  uint8_t flags[8] = {0x00, 0x00, 0x00, 0xFF};
  int8_t values[8] = {7, 3, -2, 5};
  // Root with split flag 0: one flag and one value.
  enc->hitFlagCursor = flags;
  enc->hitValueCursor = values;
  ProcessBlok_3_Lev(k);
  EXPECT_EQ(enc->hitFlagCursor, flags + 1);
  EXPECT_EQ(enc->hitValueCursor, values + 1);
  // 2x2 area with D = 0, first half flag 0, second 255: flags D, 0, 255;
  // values p, then q and r.
  ProcessBlok_1_Lev(k);
  EXPECT_EQ(enc->hitFlagCursor, flags + 4);
  EXPECT_EQ(enc->hitValueCursor, values + 4);
  buf.resize(FlushBlock(*enc));

  auto dec = NewStorage();
  MemoryByteSource src(buf.data(), buf.size());
  StartDecodeBlock(*dec, src, static_cast<uint32_t>(buf.size()), 2);
  RangeDecoder d{*dec};
  uint8_t outFlags[8];
  int8_t outValues[8];
  std::memset(outFlags, 0xAA, sizeof outFlags);
  std::memset(outValues, 0x55, sizeof outValues);
  dec->hitFlagCursor = outFlags;
  dec->hitValueCursor = outValues;
  ProcessBlok_3_Lev(d);
  EXPECT_EQ(outFlags[0], 0x00);
  EXPECT_EQ(outFlags[1], 0xAA);
  EXPECT_EQ(outValues[0], 7);
  EXPECT_EQ(outValues[1], 0x55);
  ProcessBlok_1_Lev(d);
  EXPECT_EQ(std::memcmp(outFlags, flags, 4), 0);
  EXPECT_EQ(std::memcmp(outValues, values, 4), 0);
  EXPECT_TRUE(SameModelState(*enc, *dec));
}

TEST(HitTrees, FlagBytesAreNormalised) {
  auto s = NewStorage();
  std::vector<uint8_t> buf(512);
  StartEncodeBlock(*s, buf.data(), static_cast<uint32_t>(buf.size()), 2);
  RangeEncoder k{*s};
  uint8_t flag = 0x01;
  EXPECT_EQ(ProcessUpr(k, &flag, 4), 1);
  EXPECT_EQ(flag, 0xFF);
  flag = 0xFE;  // the lowest bit is the flag
  EXPECT_EQ(ProcessUpr(k, &flag, 4), 0);
  EXPECT_EQ(flag, 0x00);
}

struct FrameTrace {
  std::vector<Op> ops;
  HitFrame coded;
};

FrameTrace TraceFrame(const std::vector<HitFrame>& before, HitFrame f, int channels) {
  auto s = NewStorage();
  std::vector<uint8_t> buf(1 << 20);
  StartEncodeBlock(*s, buf.data(), static_cast<uint32_t>(buf.size()), channels);
  for (HitFrame g : before) save_hits(*s, g);
  TracingEncoder k{*s, {}};
  CodeFrame(k, f);
  return FrameTrace{k.ops, f};
}

TEST(FrameSyntax, QuietFrameDecisions) {
  // continue, post-hit, four part flags, then per channel band reuse and
  // lines present, then the side-word keep decision (previous words are 31).
  const std::vector<Op> stereo = {D(1), D(0), D(0), D(0), D(0), D(0), D(0), D(0), D(0), D(0), D(1)};
  EXPECT_EQ(TraceFrame({}, QuietFrame(), 2).ops, stereo);
  // The same again after a frame: nothing changed.
  EXPECT_EQ(TraceFrame({QuietFrame()}, QuietFrame(), 2).ops, stereo);
  // One channel: two part flags, one channel, no post-hit flag.
  const std::vector<Op> mono = {D(1), D(0), D(0), D(0), D(0), D(1)};
  EXPECT_EQ(TraceFrame({}, QuietFrame(), 1).ops, mono);
}

TEST(FrameSyntax, ChannelOneCopiesChannelZero) {
  HitFrame f = QuietFrame();
  for (int b = 0; b < kBandCount; ++b) f.bandIndex[0][b] = f.bandIndex[1][b] = band_model::kStartStored + (b % 3);
  const FrameTrace t = TraceFrame({}, f, 2);
  // ... band reuse 1 for channel 0 and its 29 values; channel 1: reuse 1, copy 0.
  // Channel 1's decisions sit right before its lines-present and the keep.
  const size_t n = t.ops.size();
  ASSERT_GE(n, 5u);
  EXPECT_EQ(t.ops[n - 4], D(1));  // band reuse of channel 1: changed
  EXPECT_EQ(t.ops[n - 3], D(0));  // copy decision: same as channel 0
  EXPECT_EQ(t.ops[n - 2], D(0));  // lines present
  EXPECT_EQ(t.ops[n - 1], D(1));  // keep
  EXPECT_EQ(std::memcmp(t.coded.bandIndex[1], f.bandIndex[0], sizeof(int32_t) * kBandCount), 0);
}

// Decodes buf's frames until the end-of-block decision.
std::vector<HitFrame> DecodeAll(const std::vector<uint8_t>& buf, int channels, AriLossyStorage& s,
                                const HitFrame& start) {
  MemoryByteSource src(buf.data(), buf.size());
  StartDecodeBlock(s, src, static_cast<uint32_t>(buf.size()), channels);
  std::vector<HitFrame> out;
  HitFrame f = start;
  for (int i = 0; i < 100 && !load_hits(s, f); ++i) out.push_back(f);
  return out;
}

TEST(FrameSyntax, LinesOfChannelOneWithoutPostHit) {
  HitFrame a = QuietFrame();
  a.quantLines[1][5] = 3;
  a.quantLines[1][300] = 9;  // outside the 256 lines coded without post-hit
  a.quantLines[0][700] = -2;
  HitFrame b = QuietFrame();  // no line: the histories stay as they are
  auto s = NewStorage();
  std::vector<uint8_t> buf(1 << 16);
  StartEncodeBlock(*s, buf.data(), static_cast<uint32_t>(buf.size()), 2);
  for (HitFrame f : {a, b}) save_hits(*s, f);
  buf.resize(FlushBlock(*s));
  auto d = NewStorage();
  HitFrame start;
  std::memset(&start, 0x11, sizeof start);
  const auto out = DecodeAll(buf, 2, *d, start);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].quantLines[1][5], 3);
  EXPECT_EQ(out[0].quantLines[1][300], 0);
  EXPECT_EQ(out[0].quantLines[0][700], -2);
  for (int i = 704; i < 1024; ++i) ASSERT_EQ(out[0].quantLines[0][i], 0);
  for (int i = 256; i < 1024; ++i) ASSERT_EQ(out[0].quantLines[1][i], 0);
  EXPECT_EQ(d->histNew[kHistLines][1][5].mag, 3);
  EXPECT_EQ(d->histOld[kHistLines][1][5].mag, 0);
  EXPECT_EQ(d->histNew[kHistLines][0][700].value, -2);
  EXPECT_EQ(d->byteCount, buf.size());
}

TEST(FrameSyntax, OneChannelLeavesChannelOneAlone) {
  TestRng rng(21);
  RandomFrameOptions o;
  o.channels = 1;
  o.hitPartPercent = 90;
  auto frames = RandomHitFrames(rng, 5, o);
  auto s = NewStorage();
  std::vector<uint8_t> buf(1 << 20);
  StartEncodeBlock(*s, buf.data(), static_cast<uint32_t>(buf.size()), 1);
  for (HitFrame f : frames) save_hits(*s, f);
  buf.resize(FlushBlock(*s));
  HitFrame start;
  std::memset(&start, 0x5A, sizeof start);
  auto d = NewStorage();
  const auto out = DecodeAll(buf, 1, *d, start);
  ASSERT_EQ(out.size(), frames.size());
  for (const HitFrame& f : out) {
    EXPECT_EQ(f.postHit, start.postHit);
    EXPECT_EQ(std::memcmp(&f.hitData[1], &start.hitData[1], sizeof(HitData)), 0);
    EXPECT_EQ(std::memcmp(f.bandIndex[1], start.bandIndex[1], sizeof f.bandIndex[1]), 0);
  }
}

TEST(FrameSyntax, EmptyBlockEndsAtOnce) {
  auto s = NewStorage();
  std::vector<uint8_t> buf(64);
  StartEncodeBlock(*s, buf.data(), static_cast<uint32_t>(buf.size()), 2);
  buf.resize(FlushBlock(*s));
  auto d = NewStorage();
  MemoryByteSource src(buf.data(), buf.size());
  StartDecodeBlock(*d, src, static_cast<uint32_t>(buf.size()), 2);
  HitFrame f;
  std::memset(&f, 0x33, sizeof f);
  EXPECT_EQ(load_hits(*d, f), 1);
  EXPECT_EQ(d->endOfBlock, 1);
  for (const auto& ch : f.quantLines)
    for (int32_t x : ch) ASSERT_EQ(x, 0);
  EXPECT_EQ(f.sideWord[0], 0x33333333);  // nothing else read or written
  EXPECT_EQ(d->byteCount, buf.size());
}

TEST(FrameSyntax, SideWordsAndPresenceAreNormalised) {
  HitFrame f = QuietFrame();
  f.sideWord[0] = 40;  // beyond 5 bits: coded as 31
  f.sideWord[1] = -3;  // coded as 0
  f.hitData[0].hasPart1 = 7;
  f.hitData[0].slot1 = 99;
  TestRng rng(4);
  RandomHitPart(rng, f.hitData[0].flags1, f.hitData[0].values1);
  f.hitData[1].hasPart2 = -1;  // not greater than 0: absent
  const FrameTrace t = TraceFrame({}, f, 2);
  EXPECT_EQ(t.coded.sideWord[0], 31);
  EXPECT_EQ(t.coded.sideWord[1], 0);
  EXPECT_EQ(t.coded.hitData[0].hasPart1, 1);
  EXPECT_EQ(t.coded.hitData[0].slot1, 31);
  EXPECT_EQ(t.coded.hitData[1].hasPart2, 0);
}

}  // namespace
}  // namespace kest::test
