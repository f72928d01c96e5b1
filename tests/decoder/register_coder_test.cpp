// The register coders (register_coder.h) against the coder on the storage
// (range_coder.h), bit for bit: the same decisions and values, and the same
// storage left behind (registers, held-back bytes, byte counts, CRC, output
// bytes, source position, damage and overflow flags), over random decisions
// with every kind of byte source, block limits inside and beyond the data,
// buffers that fill up, and hand-overs to the storage's coder in between.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coding_helpers.h"
#include "decoder/bitstream/register_coder.h"
#include "support/random_frames.h"

namespace kest::test {
namespace {

// A source that keeps no window: every byte comes through Read.
class PlainSource final : public ByteSource {
 public:
  explicit PlainSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  size_t Read(void* dst, size_t n) override {
    const size_t k = std::min(n, bytes_.size() - pos_);
    std::memcpy(dst, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  bool Seek(int64_t, Origin) override { return false; }
  int64_t Tell() const override { return static_cast<int64_t>(pos_); }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

// Each round runs one random step list through two encoders on separate storages and buffers: the
// storage coder on want, and a RegisterEncoder on got. The write position must agree after every
// step. After a final Sync, the storages must match, the flushes must return the same size, and
// the whole buffers must be equal.
TEST(RegisterCoder, EncoderLeavesWhatTheStorageCoderLeaves) {
  TestRng rng(41);
  int overflowed = 0, heldBack = 0;
  for (StepStyle style : {StepStyle::kAny, StepStyle::kClimbing}) {
    for (int round = 0; round < 60; ++round) {
      // Each list holds 0 to 4000 steps, from one of the two step styles.
      const auto steps = RandomSteps(rng, rng.Range(0, 4000), style);
      // Some buffers are too small for the block.
      const uint32_t capacity = round % 4 == 0 ? rng.Range(0, 600) : 12 + 8 * steps.size() + 64;
      // Both buffers run 16 bytes past the capacity, filled with 0xA5, so the final comparison
      // also catches a coder that writes beyond its capacity in a way the other does not.
      std::vector<uint8_t> bufWant(capacity + 16, 0xA5), bufGot(capacity + 16, 0xA5);
      auto want = NewStorage();
      auto got = NewStorage();
      StartEncodeBlock(*want, bufWant.data(), capacity, 2);
      StartEncodeBlock(*got, bufGot.data(), capacity, 2);
      // The register encoder codes into got's storage. Between Sync and Reload that storage is
      // current again, so the storage's own coder can code a step on it directly.
      RegisterEncoder k(*got);
      uint32_t maxPending = 0;
      for (const Step& st : steps) {
        // A step with n set is a direct value of n bits; one without is a binary decision v at
        // probability p.
        if (st.n) {
          EncodeDirect(*want, st.v, st.n);
        } else {
          EncodeBit(*want, static_cast<int>(st.v), st.p);
        }
        // The largest count of held-back bytes in the round; two or more count the round as one
        // that reached that slow path.
        maxPending = std::max(maxPending, want->pending);
        if (st.handOver) {
          // Sync must come before the storage coder touches got, or it would code from registers
          // the register encoder has moved past; Reload then takes the new storage state back into
          // the registers.
          k.Sync();
          if (st.n)
            EncodeDirect(*got, st.v, st.n);
          else
            EncodeBit(*got, static_cast<int>(st.v), st.p);
          k.Reload();
        } else if (st.n) {
          ASSERT_EQ(k.Uniform(st.v, st.n), st.v);
        } else if (st.split) {
          // Split with a bound computed from the current range, followed by a separate Normalise,
          // is the two-call form of what Decide does in one call; both forms must give the storage
          // coder's bytes.
          ASSERT_EQ(k.Split(DecisionBound(k.range, st.p), static_cast<int>(st.v)), static_cast<int>(st.v));
          k.Normalise();
        } else {
          ASSERT_EQ(k.Decide(st.p, static_cast<int>(st.v)), static_cast<int>(st.v));
        }
        // Checking after every step stops the round at the first step where the two coders part.
        ASSERT_EQ(k.WritePos(), want->writePos);
      }
      // The final Sync writes the registers back, so the state comparison and the flush see
      // everything the register encoder coded.
      k.Sync();
      const std::string what = "style " + std::to_string(static_cast<int>(style)) + " round " + std::to_string(round);
      ExpectSameEncoderState(*want, *got, what);
      EXPECT_EQ(FlushBlock(*got), FlushBlock(*want)) << what;
      // Flushing must leave the two storages equal as well, not only return the same size.
      ExpectSameEncoderState(*want, *got, what + " after the flush");
      ASSERT_EQ(bufGot, bufWant) << what;
      overflowed += want->overflow;
      heldBack += maxPending >= 2;
    }
  }
  // The rounds reached the slow paths: a full buffer, held-back bytes.
  EXPECT_GT(overflowed, 5);
  EXPECT_GT(heldBack, 5);
}

enum class SourceKind { kMemory, kFile, kPlain };

struct DecodeCase {
  SourceKind source;
  int limitKind;  // 0: the block, 1: inside it, 2: beyond the data
  bool randomBytes;  // bytes no encoder wrote: damaged values
};

// Decodes each case with the storage coder and with a RegisterDecoder over separate sources opened
// on the same bytes. Every value must agree, and so must the final registers, byte count, running
// CRC, damage flag and source position. Cases cover three kinds of source, three kinds of block
// limit, and blocks that were coded or random.
TEST(RegisterCoder, DecoderLeavesWhatTheStorageCoderLeaves) {
  TestRng rng(43);
  const std::string path = ::testing::TempDir() + "register_coder_test.bin";
  int damaged = 0, rounds = 0;
  for (SourceKind source : {SourceKind::kMemory, SourceKind::kFile, SourceKind::kPlain}) {
    for (int limitKind = 0; limitKind < 3; ++limitKind) {
      for (bool randomBytes : {false, true}) {
        for (int round = 0; round < 8; ++round, ++rounds) {
          const auto steps = RandomSteps(rng, rng.Range(0, 12000), round % 2 ? StepStyle::kClimbing : StepStyle::kAny);
          std::vector<uint8_t> block;
          if (randomBytes) {
            // Random blocks run from 12 to 9011 bytes, so none is shorter than the 12 bytes the
            // coded blocks start with.
            block.resize(12 + rng.Below(9000));
            for (auto& b : block) b = static_cast<uint8_t>(rng.Next());
          } else {
            auto enc = NewStorage();
            block.assign(12 + steps.size() * 8 + 64, 0);
            StartEncodeBlock(*enc, block.data(), static_cast<uint32_t>(block.size()), 2);
            for (const Step& st : steps) {
              if (st.n)
                EncodeDirect(*enc, st.v, st.n);
              else
                EncodeBit(*enc, static_cast<int>(st.v), st.p);
            }
            // The coded block is cut back to the size the flush reports.
            block.resize(FlushBlock(*enc));
          }
          const uint32_t size = static_cast<uint32_t>(block.size());
          // Kind 0 limits decoding to the block, kind 1 to a random point from 0 to its size, and
          // kind 2 to some bytes beyond it, so the source runs dry before the limit.
          const uint32_t limit = limitKind == 0 ? size : limitKind == 1 ? rng.Below(size + 1) : size + rng.Range(1, 64);

          // Each call opens a new source at the start of the block, so the two decoders read
          // independent copies; for a file source the temporary file is rewritten before every
          // open.
          auto open = [&]() -> std::unique_ptr<ByteSource> {
            switch (source) {
              case SourceKind::kMemory:
                return std::make_unique<MemoryByteSource>(block.data(), block.size());
              case SourceKind::kFile: {
                std::FILE* f = std::fopen(path.c_str(), "wb");
                std::fwrite(block.data(), 1, block.size(), f);
                std::fclose(f);
                auto src = std::make_unique<FileByteSource>();
                EXPECT_TRUE(src->Open(path));
                return src;
              }
              default:
                return std::make_unique<PlainSource>(block);
            }
          };
          auto srcWant = open();
          auto want = NewStorage();
          StartDecodeBlock(*want, *srcWant, limit, 2);
          auto srcGot = open();
          auto got = NewStorage();
          StartDecodeBlock(*got, *srcGot, limit, 2);
          RegisterDecoder k(*got);
          const std::string what = "source " + std::to_string(static_cast<int>(source)) + " limit kind " +
                                   std::to_string(limitKind) + (randomBytes ? " random" : " coded") + " round " +
                                   std::to_string(round);
          for (size_t i = 0; i < steps.size(); ++i) {
            const Step& st = steps[i];
            // The storage coder's value is the one the register decoder must reproduce.
            const uint32_t v = st.n ? DecodeUniform(*want, st.n) : static_cast<uint32_t>(DecodeDecision(*want, st.p));
            uint32_t g;
            if (st.handOver) {
              k.Sync();
              g = st.n ? DecodeUniform(*got, st.n) : static_cast<uint32_t>(DecodeDecision(*got, st.p));
              k.Reload();
            } else if (st.n) {
              g = k.Uniform(0, st.n);
            } else if (st.split) {
              g = static_cast<uint32_t>(k.Split(DecisionBound(k.range, st.p), 0));
              k.Normalise();
            } else {
              g = static_cast<uint32_t>(k.Decide(st.p, 0));
            }
            ASSERT_EQ(g, v) << what << " step " << i;
          }
          // After the Sync, got's storage holds the register decoder's state and can be compared
          // field by field with want's.
          k.Sync();
          EXPECT_EQ(got->range, want->range) << what;
          EXPECT_EQ(got->code, want->code) << what;
          EXPECT_EQ(got->byteCount, want->byteCount) << what;
          EXPECT_EQ(got->hdr.runningCrc, want->hdr.runningCrc) << what;
          EXPECT_EQ(got->damaged, want->damaged) << what;
          EXPECT_EQ(srcGot->Tell(), srcWant->Tell()) << what;
          if (::testing::Test::HasFailure()) return;
          // Counts the cases in which the storage coder flagged damage.
          damaged += want->damaged;
        }
      }
    }
  }
  std::remove(path.c_str());
  EXPECT_GT(damaged, 5);  // the random bytes gave out-of-range values
}

}  // namespace
}  // namespace kest::test
