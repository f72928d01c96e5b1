// The fast spectral-line coders against the reference (process_c line by
// line), bit for bit, in both directions: the lines and everything the two
// leave behind (every model, the run state, the coder registers, the byte
// counts, the running CRC, the damage and overflow flags, the source
// position, the output bytes), from random model states and histories over
// random, biased and short payloads (decoding) and random lines with coder
// registers in any state and buffers that fill up (encoding).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "coding_helpers.h"
#include "decoder/bitstream/frame_syntax.h"
#include "decoder/bitstream/line_decoder.h"
#include "decoder/bitstream/line_encoder.h"

namespace kest::test {
namespace {

// A coder state as a block may hold it: every probability in 1..32767, every
// weight in 0..32768, every count within its table, histories as the frame
// syntax writes them (clamped values with their magnitudes).
void RandomiseLineState(AriLossyStorage& s, std::mt19937& rng, int flavour) {
  auto pick = [&rng](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<uint32_t>(hi - lo + 1)); };
  auto prob = [&]() { return static_cast<uint16_t>(flavour == 1 ? pick(30000, 32767) : pick(1, 32767)); };
  for (auto& p : s.lineModelsA) p = prob();
  for (auto& p : s.lineModelsB) p = prob();
  for (auto& w : s.lineMixA) w = static_cast<uint16_t>(pick(0, 32768));
  for (auto& w : s.lineMixB) w = static_cast<uint16_t>(pick(0, 32768));
  const CoderTables& t = GetCoderTables();
  for (auto& m : s.lineSign) m = BitModel{static_cast<uint16_t>(pick(1, 32767)), static_cast<uint16_t>(pick(1, t.t[8][0]))};
  for (auto& m : s.lineMag) m = BitModel{static_cast<uint16_t>(pick(1, 32767)), static_cast<uint16_t>(pick(1, t.t[11][0]))};
  // Escapes are common when the magnitude stages lean towards "more".
  auto stage = [&]() { return static_cast<uint16_t>(flavour == 2 ? pick(20000, 32767) : pick(1, 32767)); };
  for (auto& p : s.lineSetH) p = stage();
  for (auto& p : s.lineSetI) p = stage();
  for (auto& p : s.lineSetJ) p = stage();
  for (auto& p : s.lineSetK) p = stage();
  for (auto& kind : {&s.histNew, &s.histOld})
    for (auto& ch : (*kind)[kHistLines])
      for (auto& e : ch) {
        const int r = pick(0, 9);
        const int v = r < 5 ? 0 : (r < 8 ? pick(-8, 8) : pick(-300, 300));
        e = detail::HistOf(v);
      }
  const int r = pick(0, 3);
  s.lastValue = r == 0 ? 0 : (r == 1 ? pick(-9, 9) : (r == 2 ? pick(-5000, 5000) : kMaxValueMagnitude));
  s.nonZeroCount = pick(0, 3) == 0 ? pick(0, 800) : pick(0, 40);
  s.lastBits = static_cast<uint32_t>(pick(0, 31));
}

struct Decoding {
  std::unique_ptr<AriLossyStorage> s = NewStorage();
  std::unique_ptr<MemoryByteSource> src;
  std::vector<int32_t> lines = std::vector<int32_t>(1024, 0x5A5A5A5A);
};

// Two identical decoders over the same payload.
void Prepare(Decoding& want, Decoding& got, const std::vector<uint8_t>& payload, uint32_t limit, std::mt19937& rng,
             int flavour) {
  want.src = std::make_unique<MemoryByteSource>(payload.data(), payload.size());
  got.src = std::make_unique<MemoryByteSource>(payload.data(), payload.size());
  StartDecodeBlock(*want.s, *want.src, limit, 2);
  RandomiseLineState(*want.s, rng, flavour);
  StartDecodeBlock(*got.s, *got.src, limit, 2);
  static_cast<CoderModelState&>(*got.s) = *want.s;
}

void ExpectSame(const Decoding& want, const Decoding& got, const char* what) {
  EXPECT_EQ(got.lines, want.lines) << what;
  EXPECT_TRUE(SameModelState(*got.s, *want.s)) << what;
  EXPECT_EQ(got.s->range, want.s->range) << what;
  EXPECT_EQ(got.s->code, want.s->code) << what;
  EXPECT_EQ(got.s->byteCount, want.s->byteCount) << what;
  EXPECT_EQ(got.s->hdr.runningCrc, want.s->hdr.runningCrc) << what;
  EXPECT_EQ(got.s->damaged, want.s->damaged) << what;
  EXPECT_EQ(got.src->Tell(), want.src->Tell()) << what;
}

TEST(LineDecoder, FastEqualsReferenceFromRandomStates) {
  std::mt19937 rng(16);
  int damaged = 0, nonZero = 0, zero = 0, limited = 0;
  for (int round = 0; round < 168; ++round) {
    // Payload kinds: random bytes, runs of one byte, bytes biased low or high.
    const int kind = round % 4;
    std::vector<uint8_t> payload(64 + rng() % 4000);
    for (auto& b : payload) {
      const uint32_t r = rng();
      b = kind == 0 ? static_cast<uint8_t>(r) : kind == 1 ? static_cast<uint8_t>(round * 37) : kind == 2 ? static_cast<uint8_t>(r & 0x0F) : static_cast<uint8_t>(0xF0 | r);
    }
    // Some blocks end before the lines do: the rest reads as 0xFF.
    const uint32_t limit = round % 3 == 0 ? 17 + rng() % 300 : static_cast<uint32_t>(payload.size());
    static constexpr int kCounts[] = {704, 256, 1, 17, 255, 257, 703};
    const int n = kCounts[round % 7];
    const int c = (round / 7) % 2;
    const int flavour = (round / 3) % 3;

    Decoding want, got;
    Prepare(want, got, payload, limit, rng, flavour);
    ASSERT_TRUE(SameModelState(*want.s, *got.s));
    DecodeLines_c(*want.s, want.lines.data(), n, c);
    DecodeLines(*got.s, got.lines.data(), n, c);
    ExpectSame(want, got, ("round " + std::to_string(round)).c_str());
    if (::testing::Test::HasFailure()) return;

    damaged += want.s->damaged;
    limited += want.s->byteCount == limit;
    for (int i = 0; i < n; ++i) (want.lines[i] != 0 ? nonZero : zero)++;
  }
  std::printf("zero %d non-zero %d damaged %d limited %d\n", zero, nonZero, damaged, limited);
  // The rounds reached what they are meant to: both outcomes, escapes past
  // the longest, blocks read to their limit.
  EXPECT_GT(zero, 10000);
  EXPECT_GT(nonZero, 10000);
  EXPECT_GT(damaged, 5);
  EXPECT_GT(limited, 10);
}

// Frames of a real block: the frame decoder (which uses the fast form) and
// the reference decode the same lines from the same states, frame after
// frame, with the histories moving on between them.
TEST(LineDecoder, FastEqualsReferenceThroughCodedFrames) {
  std::mt19937 rng(7);
  auto enc = NewStorage();
  std::vector<uint8_t> block(1 << 20);
  StartEncodeBlock(*enc, block.data(), static_cast<uint32_t>(block.size()), 2);
  std::vector<int32_t> coded[2];
  for (int frame = 0; frame < 12; ++frame) {
    for (int c = 0; c < 2; ++c) {
      std::vector<int32_t> v(704);
      for (int i = 0; i < 704; ++i) {
        const uint32_t r = rng() % 100;
        v[i] = r < 60 ? 0 : r < 90 ? static_cast<int32_t>(rng() % 9) - 4 : static_cast<int32_t>(rng() % 4001) - 2000;
      }
      RangeEncoder k{*enc};
      enc->lastValue = 0;
      enc->lastBits = 0;
      enc->nonZeroCount = 0;
      for (int i = 0; i < 704; ++i) process_c(k, &v[i], i, c);
      HistEntry* newer = enc->histNew[kHistLines][c];
      HistEntry* older = enc->histOld[kHistLines][c];
      for (int i = 0; i < 704; ++i) {
        older[i] = newer[i];
        newer[i] = detail::HistOf(v[i]);
      }
      coded[c].insert(coded[c].end(), v.begin(), v.end());
    }
  }
  const uint32_t size = FlushBlock(*enc);

  Decoding want, got;
  want.src = std::make_unique<MemoryByteSource>(block.data(), size);
  got.src = std::make_unique<MemoryByteSource>(block.data(), size);
  StartDecodeBlock(*want.s, *want.src, size, 2);
  StartDecodeBlock(*got.s, *got.src, size, 2);
  for (int frame = 0; frame < 12; ++frame) {
    for (int c = 0; c < 2; ++c) {
      for (Decoding* r : {&want, &got}) {
        r->s->lastValue = 0;
        r->s->lastBits = 0;
        r->s->nonZeroCount = 0;
      }
      DecodeLines_c(*want.s, want.lines.data(), 704, c);
      DecodeLines(*got.s, got.lines.data(), 704, c);
      ExpectSame(want, got, ("frame " + std::to_string(frame)).c_str());
      ASSERT_EQ(std::vector<int32_t>(got.lines.begin(), got.lines.begin() + 704),
                std::vector<int32_t>(coded[c].begin() + 704 * frame, coded[c].begin() + 704 * (frame + 1)));
      for (Decoding* r : {&want, &got}) {
        HistEntry* newer = r->s->histNew[kHistLines][c];
        HistEntry* older = r->s->histOld[kHistLines][c];
        for (int i = 0; i < 704; ++i) {
          older[i] = newer[i];
          newer[i] = detail::HistOf(r->lines[i]);
        }
      }
    }
  }
}

// Lines as the kernel hands them in: mostly zeros and small values, some
// escapes of every length, and values beyond what the coder represents.
std::vector<int32_t> RandomLines(std::mt19937& rng, int flavour) {
  std::vector<int32_t> v(1024);
  for (auto& x : v) {
    const uint32_t r = rng() % 100;
    const int32_t sign = rng() % 2 ? -1 : 1;
    if (r < (flavour == 1 ? 90u : 55u))
      x = 0;
    else if (r < 85)
      x = sign * static_cast<int32_t>(1 + rng() % 4);
    else if (r < 97)
      x = sign * static_cast<int32_t>(rng() % (1u << (1 + rng() % 25)));
    else
      x = static_cast<int32_t>(rng()) | (rng() % 2 ? INT32_MIN : 0);  // beyond the largest value
  }
  return v;
}

TEST(LineEncoder, FastEqualsReferenceFromRandomStates) {
  std::mt19937 rng(23);
  int overflowed = 0, escapes = 0, heldBack = 0;
  for (int round = 0; round < 168; ++round) {
    static constexpr int kCounts[] = {704, 256, 1, 17, 255, 257, 703};
    const int n = kCounts[round % 7];
    const int c = (round / 7) % 2;
    const int flavour = (round / 3) % 3;
    // Some buffers fill up before the lines end.
    const uint32_t capacity = round % 5 == 0 ? 12 + rng() % 400 : 1u << 16;
    std::vector<uint8_t> bufWant(capacity + 8, 0x5A), bufGot(capacity + 8, 0x5A);
    auto want = NewStorage();
    StartEncodeBlock(*want, bufWant.data(), capacity, 2);
    RandomiseLineState(*want, rng, flavour);
    // Coder registers in any state: random decisions first, in some rounds
    // ones that leave 0xFF bytes held back.
    const int warmUp = static_cast<int>(rng() % 300);
    const bool climb = round % 4 == 1;
    for (int i = 0; i < warmUp; ++i) {
      if (climb)
        EncodeBit(*want, rng() % 50 != 0, 32767 - rng() % 64);
      else
        EncodeBit(*want, static_cast<int>(rng() % 2), 1 + rng() % 32767);
    }
    heldBack += want->pending > 0;
    auto got = NewStorage();
    *got = *want;
    got->out = bufGot.data();
    bufGot = bufWant;

    std::vector<int32_t> linesWant = RandomLines(rng, flavour);
    std::vector<int32_t> linesGot = linesWant;
    EncodeLines_c(*want, linesWant.data(), n, c);
    EncodeLines(*got, linesGot.data(), n, c);
    const std::string what = "round " + std::to_string(round);
    EXPECT_EQ(linesGot, linesWant) << what;
    EXPECT_TRUE(SameModelState(*got, *want)) << what;
    ExpectSameEncoderState(*want, *got, what);
    ASSERT_EQ(bufGot, bufWant) << what;
    if (::testing::Test::HasFailure()) return;
    overflowed += want->overflow;
    for (int i = 0; i < n; ++i) escapes += std::abs(linesWant[i]) > 4;
  }
  // The rounds reached the rare paths.
  EXPECT_GT(overflowed, 5);
  EXPECT_GT(escapes, 1000);
  EXPECT_GT(heldBack, 5);
}

// A history moving on, as the frame syntax does it after a channel's lines
// or bands, entry by entry against HistOf: every length (the wide steps and
// the rest), values at and beyond every clamp, entries past n untouched.
TEST(LineDecoder, HistoryMovesOnAsHistOfSays) {
  std::mt19937 rng(3);
  static constexpr int32_t kEdges[] = {0,     1,      -1,     126,       127,       128,      -127,   -128,
                                       -129,  32767,  -32768, 32768,     -32769,    40000,    -65536, INT32_MAX,
                                       INT32_MIN, 255, -255,  kMaxValueMagnitude, -kMaxValueMagnitude};
  for (int n : {0, 1, 15, 16, 17, 29, 255, 256, 704}) {
    std::vector<int32_t> values(1024);
    for (auto& v : values) {
      const uint32_t r = rng();
      v = r % 3 == 0 ? kEdges[r % std::size(kEdges)] : static_cast<int32_t>(rng()) >> (rng() % 32);
    }
    std::vector<HistEntry> newer(1024), older(1024);
    for (int i = 0; i < 1024; ++i) {
      newer[i] = HistEntry{static_cast<int8_t>(i), static_cast<uint8_t>(i * 3)};
      older[i] = HistEntry{static_cast<int8_t>(-i), static_cast<uint8_t>(i * 5)};
    }
    const std::vector<HistEntry> newerBefore = newer, olderBefore = older;
    detail::MoveHistory(newer.data(), older.data(), values.data(), n);
    for (int i = 0; i < 1024; ++i) {
      const HistEntry wantNew = i < n ? detail::HistOf(values[i]) : newerBefore[i];
      const HistEntry wantOld = i < n ? newerBefore[i] : olderBefore[i];
      ASSERT_EQ(newer[i].value, wantNew.value) << "n " << n << " entry " << i << " value " << values[i];
      ASSERT_EQ(newer[i].mag, wantNew.mag) << "n " << n << " entry " << i << " value " << values[i];
      ASSERT_EQ(older[i].value, wantOld.value) << "n " << n << " entry " << i;
      ASSERT_EQ(older[i].mag, wantOld.mag) << "n " << n << " entry " << i;
    }
  }
}

}  // namespace
}  // namespace kest::test
