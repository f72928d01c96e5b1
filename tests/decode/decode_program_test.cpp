// The decode program, run in-process through RunDecode: output length,
// ID3v2 handling, progress value, messages, damaged and truncated input, and
// a signal's round trip through a coded file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "decoder/forward_model.h"
#include "decoder/wav/wav_output.h"
#include "platform/byte_order.h"
#include "platform/registry.h"
#include "platform/staged_output.h"
#include "run_decode.h"
#include "support/damage.h"
#include "support/file_bytes.h"
#include "support/kest_writer.h"
#include "support/random_frames.h"
#include "support/sanitized.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace kest {
namespace {

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

std::vector<HitFrame> RandomFrames(size_t n, uint32_t seed) {
  test::TestRng rng(seed);
  test::RandomFrameOptions o;
  o.maxEscapeBits = 12;
  return test::RandomHitFrames(rng, n, o);
}

// The console text without its speed lines, "inp=... Speed=...X\r", which
// come every 500 ms.
std::string WithoutSpeedLines(std::string text) {
  for (size_t at; (at = text.find("inp=")) != std::string::npos;) text.erase(at, text.find('\r', at) + 1 - at);
  return text;
}

class DecodeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::RegSetStorageRoots(dir_.sub("reg"), dir_.sub("vreg"));
  }

  // Runs the program; its console output goes to *console, its messages to
  // *errors when given.
  int Run(const std::string& in, const std::string& out, std::string* console = nullptr,
          std::string* errors = nullptr) {
    std::vector<std::string> args = {"decode", in, out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int rc = RunDecode(static_cast<int>(argv.size()), argv.data());
    const std::string text = ::testing::internal::GetCapturedStdout();
    const std::string messages = ::testing::internal::GetCapturedStderr();
    if (console) *console = text;
    if (errors) *errors = messages;
    return rc;
  }

  // Encodes frames, decodes them; returns the WAV bytes.
  std::vector<uint8_t> Decode(const std::vector<uint8_t>& kest, int* rc = nullptr,
                              std::string* console = nullptr, std::string* errors = nullptr) {
    test::WriteFileBytes(dir_.sub("in.kest"), kest);
    std::remove(dir_.sub("out.wav").c_str());
    const int r = Run(dir_.sub("in.kest"), dir_.sub("out.wav"), console, errors);
    if (rc) *rc = r;
    return test::ReadFileBytes(dir_.sub("out.wav"));
  }

  // Damages each block in `blocks` in every way and checks the decode
  // against the undamaged one: exit 3 and a message naming the block; the
  // WAV as long as the undamaged one; every sample before
  // the damaged block, and after the damage span into the next block, as in
  // the undamaged decode.
  void ExpectDamageStaysInItsBlock(const std::vector<uint8_t>& good, std::initializer_list<uint32_t> blocks) {
    int rc = -1;
    const std::vector<uint8_t> ref = Decode(good, &rc);
    ASSERT_EQ(rc, 0);
    const test::KestLayout layout = test::LayoutOf(good);
    const uint64_t blockLength = layout.header.blocksize;
    const uint64_t frames = layout.header.framecount;
    for (uint32_t k : blocks) {
      for (test::Damage d : test::kAllDamage) {
        SCOPED_TRACE(std::string("block ") + std::to_string(k) + " " + test::DamageName(d));
        std::string errors;
        const std::vector<uint8_t> bad = Decode(test::Damaged(good, k, d), &rc, nullptr, &errors);
        EXPECT_EQ(rc, kDecodeDamaged);
        const std::string n = std::to_string(k);
        EXPECT_TRUE(errors.find(" blocks " + n) != std::string::npos || errors.find(" block " + n + " ") != std::string::npos)
            << errors;
        EXPECT_NE(errors.find("in.kest"), std::string::npos) << errors;
        // The header's length, also where the file ends at the last block's
        // start (that block's frames are silent).
        const uint64_t pcm = ref.size() - 44;
        ASSERT_EQ(bad.size(), ref.size());
        // Sample s of the WAV is sample s + 2560 of the time line.
        const auto [first, end] = test::DifferingSpan(ref.data() + 44, bad.data() + 44, pcm);
        if (end == 0) continue;
        EXPECT_GE(first + 2560, 1024 * blockLength * k);
        const uint64_t nextBlock = std::min<uint64_t>(1024 * blockLength * (k + 1), 1024 * frames);
        EXPECT_LE(end + 2560, nextBlock + test::kDamageSpanSamples)
            << "frames past the next block: " << (end + 2560.0 - nextBlock) / 1024;
      }
    }
  }

  ScratchDir dir_;
};

TEST_F(DecodeProgram, DataSizeIsTheInputLength) {
  const auto frames = RandomFrames(9, 1);
  struct Case { uint16_t padding; uint32_t dataBytes; } cases[] = {
      {7168, (9 * 1024 - 7168) * 4},  // S = 2048
      {8191, (9 * 1024 - 8191) * 4},  // S = 1025
      // n = 0: the WAV keeps what was written, (9 - 2.5) x 4096 bytes.
      {9 * 1024, static_cast<uint32_t>(6.5 * 4096)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padding);
    test::KestWriteOptions o;
    o.padding = c.padding;
    int rc = -1;
    const auto wav = Decode(test::WriteKest(frames, o), &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(wav.size(), 44u + c.dataBytes);
    EXPECT_EQ(Le32(wav, 40), c.dataBytes);
    EXPECT_EQ(Le32(wav, 4), c.dataBytes + 36);
    EXPECT_EQ(0, std::memcmp(wav.data(), "RIFF", 4));
    EXPECT_EQ(0, std::memcmp(wav.data() + 8, "WAVEfmt ", 8));
    EXPECT_EQ(Le32(wav, 24), 44100u);
  }
}

TEST_F(DecodeProgram, OneChannelHeaderStillWritesStereo) {
  test::KestWriteOptions o;
  o.padding = 7168;
  o.editHeader = [](Header& h) { h.channels = 1; };
  const auto wav = Decode(test::WriteKest(RandomFrames(9, 2), o));
  // The WAV is always stereo, so its length counts two channels whatever
  // the header says.
  ASSERT_EQ(wav.size(), 44u + (9 * 1024 - 7168) * 4);
  EXPECT_EQ(wav[22], 2);
}

TEST_F(DecodeProgram, Id3v23TagIsSkippedAndV24Refused) {
  const auto frames = RandomFrames(12, 3);
  test::KestWriteOptions plain;
  plain.blockFrames = 5;
  const auto ref = Decode(test::WriteKest(frames, plain));
  ASSERT_GT(ref.size(), 44u);
  for (bool footer : {false, true}) {
    test::KestWriteOptions tagged = plain;
    tagged.id3 = true;
    tagged.id3BodySize = 3000;
    tagged.id3Footer = footer;
    EXPECT_EQ(Decode(test::WriteKest(frames, tagged)), ref) << footer;
  }
  test::KestWriteOptions tagged = plain;
  tagged.id3 = true;
  auto v24 = test::WriteKest(frames, tagged);
  v24[3] = 4;
  int rc = 0;
  std::string console;
  const auto wav = Decode(v24, &rc, &console);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(wav.empty());
  EXPECT_NE(console.find("Invalid input file\n"), std::string::npos);
}

TEST_F(DecodeProgram, ProgressEndsAtTheLastFrame) {
  const uint32_t n = 11;
  Decode(test::WriteKest(RandomFrames(n, 4)));
  plat::HKEY key = nullptr;
  ASSERT_EQ(plat::RegOpenKeyExA(plat::HKEY_CURRENT_USER, "Software\\Brannok", 0, plat::KEY_READ, &key),
            plat::ERROR_SUCCESS);
  uint32_t value = 0, type = 0, size = sizeof value;
  ASSERT_EQ(plat::RegQueryValueExA(key, "decode_progress", nullptr, &type, &value, &size), plat::ERROR_SUCCESS);
  plat::RegCloseKey(key);
  EXPECT_EQ(type, plat::REG_DWORD);
  EXPECT_EQ(value, (n - 1) * 1000 / n);
}

TEST_F(DecodeProgram, ConsoleLines) {
  test::KestWriteOptions o;
  o.blockFrames = 4;
  o.padding = 7168;
  const auto r = test::WriteKestDetailed(RandomFrames(10, 5), o);
  std::string console;
  int rc = -1;
  Decode(r.bytes, &rc, &console);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(console.rfind("Mobile Kest Decoder, build [22i1/i1 25.11.2009 08:39]\nHeader::blocksize = 4 frames\n"
                          "Init passed\n",
                          0),
            0u)
      << console;
  for (size_t k = 0; k < r.blocks.size(); ++k) {
    char line[128];
    const auto& b = r.blocks[k];
    std::snprintf(line, sizeof line, "%3i sign=3E4C423C size=%i:%i crc=%08X:%08X\n", static_cast<int>(k),
                  static_cast<int>(b.size - 12), static_cast<int>(b.size), b.crc, b.crc);
    EXPECT_NE(console.find(line), std::string::npos) << line << console;
  }
  EXPECT_NE(console.find("\n Fixing to original PCM size = 12288\n"), std::string::npos) << console;
  EXPECT_NE(console.find("Speed="), std::string::npos);

  std::vector<std::string> args = {"decode", "only-one"};
  std::vector<char*> argv = {args[0].data(), args[1].data()};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RunDecode(2, argv.data()), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Mobile Kest Decoder, build [22i1/i1 25.11.2009 08:39]\n"
            "Usage:\n  decode infile.kest outfile.wav <-- decode the file into WAV\n");

  EXPECT_NE(Run(dir_.sub("missing.kest"), dir_.sub("x.wav"), &console), 0);
  EXPECT_NE(console.find("Invalid input file\n"), std::string::npos);
  test::WriteFileBytes(dir_.sub("in.kest"), r.bytes);
  EXPECT_NE(Run(dir_.sub("in.kest"), dir_.sub("no/such/dir/x.wav"), &console), 0);
  EXPECT_NE(console.find("Invalid output filename\n"), std::string::npos);
}

// Truncations and byte damage anywhere: the run ends cleanly (the sanitizer
// build checks the memory side); a file cut inside its blocks still gives a
// WAV but reports the failed read.
TEST_F(DecodeProgram, TruncatedAndCorruptedFilesEndCleanly) {
  test::KestWriteOptions o;
  o.blockFrames = 6;
  const auto r = test::WriteKestDetailed(RandomFrames(14, 6), o);
  const size_t dataStart = r.header.dataoffset;
  for (size_t cut : {size_t{0}, size_t{3}, size_t{30}, size_t{50}, dataStart + 5, dataStart + 40,
                     r.bytes.size() / 2, r.bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    int rc = 0;
    const auto wav = Decode(std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + cut), &rc);
    EXPECT_NE(rc, 0);
    if (cut >= dataStart) {
      EXPECT_GE(wav.size(), 44u);
    }
  }
  test::TestRng rng(9);
  for (int trial = 0; trial < 12; ++trial) {
    auto bytes = r.bytes;
    const size_t from = trial < 4 ? 0 : dataStart;
    for (int k = 0; k < 6; ++k) bytes[from + rng.Below(static_cast<uint32_t>(bytes.size() - from))] ^= 1u << rng.Below(8);
    int rc = -1;
    Decode(bytes, &rc);
    EXPECT_GE(rc, 0);
  }
}

TEST_F(DecodeProgram, DamagedBlockStaysInsideItself) {
  test::RandomFrameOptions ro;
  ro.maxEscapeBits = 10;
  ro.hitPartPercent = 0;  // no corrections of its own to carry the damage on
  test::TestRng rng(10);
  const auto frames = test::RandomHitFrames(rng, 40, ro);
  test::KestWriteOptions o;
  o.blockFrames = 10;
  o.padding = 7168;
  const auto r = test::WriteKestDetailed(frames, o);
  const auto ref = Decode(r.bytes);
  auto bytes = r.bytes;
  const auto& b1 = r.blocks[1];
  for (uint32_t k = 20; k < 60; ++k) bytes[b1.offset + k] ^= 0x5A;
  int rc = -1;
  const auto bad = Decode(bytes, &rc);
  ASSERT_EQ(bad.size(), ref.size());
  // Decoded frame j's window covers output sample frames 1024 j - 1536 ..
  // 1024 j + 511. Block 1 holds frames 10..19; a hit decoded from its
  // damaged bytes may run a correction over the next three frames, whose
  // closing reaches 128 samples into overlap-add frame 22.
  const long firstDamaged = 1024 * 10 - 1536, pastDamaged = 1024 * 22 - 1536 + 128;
  size_t differ = 0;
  for (size_t i = 44; i < ref.size(); i += 4) {
    const long s = static_cast<long>(i - 44) / 4;
    if (s < firstDamaged || s >= pastDamaged) {
      ASSERT_EQ(bad[i], ref[i]) << "sample " << s << " frame " << (s + 1536) / 1024.0;
      ASSERT_EQ(bad[i + 1], ref[i + 1]) << "sample " << s;
    } else {
      differ += bad[i] != ref[i];
    }
  }
  EXPECT_GT(differ, 100u);
}

TEST_F(DecodeProgram, SignalRoundTripThroughACodedFile) {
  const int frames = 12;
  const size_t samples = 1024 * frames - 7168;
  std::vector<double> s[2];
  for (int c = 0; c < 2; ++c) {
    s[c].resize(samples);
    for (size_t t = 0; t < samples; ++t) {
      // Raised-cosine fades keep onset and end inside the coded band.
      const size_t edge = std::min(t, samples - 1 - t);
      const double fade = edge < 2048 ? 0.5 - 0.5 * std::cos(M_PI * edge / 2048.0) : 1.0;
      s[c][t] = fade * (6000 * std::sin(2 * M_PI * (330.0 + 50 * c) * t / 44100.0) +
                        2500 * std::sin(2 * M_PI * 3100.0 * t / 44100.0 + c));
    }
  }
  test::KestWriteOptions o;
  o.blockFrames = 5;  // the synthesis runs on across blocks
  o.padding = 7168;
  const auto wav = Decode(test::WriteKest(testing_model::ForwardFrames(s, frames), o));
  ASSERT_EQ(wav.size(), 44 + samples * 4);
  double maxErr = 0;
  for (size_t t = 0; t < samples; ++t)
    for (int c = 0; c < 2; ++c) {
      const size_t at = 44 + 4 * t + 2 * c;
      const int16_t v = static_cast<int16_t>(wav[at] | (wav[at + 1] << 8));
      maxErr = std::max(maxErr, std::abs(v - s[c][t]));
    }
  EXPECT_LE(maxErr, 5.0);
}

// An encode stopped early leaves table entries of 0 for the blocks it did
// not write: decoding ends after the written blocks.
TEST_F(DecodeProgram, UnwrittenBlocksEndTheRun) {
  test::KestWriteOptions o;
  o.blockFrames = 5;
  o.padding = 7168;
  const auto frames = RandomFrames(15, 13);
  auto r = test::WriteKestDetailed(frames, o);
  const auto full = Decode(r.bytes);
  // Drop block 2 and zero its entry.
  auto cut = std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + r.blocks[2].offset);
  for (int i = 0; i < 4; ++i) cut[48 + 8 + i] = 0;
  std::string console;
  int rc = -1;
  const auto part = Decode(cut, &rc, &console);
  EXPECT_EQ(console.find("  2 sign="), std::string::npos) << console;
  EXPECT_NE(console.find("  1 sign="), std::string::npos) << console;
  // Same length (the header's), and the same audio as far as ten decoded
  // frames reach the output (the first 2.5 frames are left out).
  ASSERT_EQ(part.size(), full.size());
  const size_t written = 44 + 4 * (1024 * 10 - 2560);
  EXPECT_TRUE(std::equal(part.begin(), part.begin() + written, full.begin()));
}

TEST_F(DecodeProgram, ZeroFramesDecodeToSilence) {
  std::vector<HitFrame> frames(8);
  for (auto& f : frames) {
    std::memset(&f, 0, sizeof f);
    testing_model::FineBandIndices(f.bandIndex);
  }
  const auto wav = Decode(test::WriteKest(frames));
  ASSERT_GT(wav.size(), 44u);
  for (size_t i = 44; i < wav.size(); ++i) ASSERT_EQ(wav[i], 0) << i;
}

// What a header claims is bounded by the blocks its table lists and by what
// the input's bytes can hold (32 frames a byte); frames beyond are missing
// (exit 3). Blocks of 0 frames are invalid input.
TEST_F(DecodeProgram, HeaderClaimsAreBoundedByTheInput) {
  const auto frames = RandomFrames(6, 12);
  // 6 frames, one block, padding 1024: the header's PCM length is 20480
  // bytes; the 3.5 frames written after the first 2.5 are 14336.
  struct Case {
    const char* what;
    std::function<void(Header&)> edit;
    int rc;
    int64_t dataBytes;  // -1: no output
  } cases[] = {
      {"blocksize beyond 430", [](Header& h) { h.blocksize = 0xFFFFFFFFu; }, kDecodeOk, 20480},
      {"no blocks", [](Header& h) { h.blockcount = 0; }, kDecodeDamaged, 0},
      {"no frames: the data's frames", [](Header& h) { h.framecount = 0; }, kDecodeOk, 14336},
      {"padding past the frames: what was written", [](Header& h) { h.padding = 0xFFFF; }, kDecodeOk, 14336},
      {"blocks of 0 frames", [](Header& h) { h.blocksize = 0; }, kDecodeInvalidInput, -1},
      {"blocks beyond the table, of 0 frames", [](Header& h) {
         h.blockcount = 0xFFFFFFFFu;
         h.blocksize = 0;
       }, kDecodeInvalidInput, -1},
      {"frames beyond the one listed block", [](Header& h) { h.framecount = 0xFFFFFFFFu; }, kDecodeDamaged,
       430 * 4096},
      {"length beyond 64 bits", [](Header& h) {
         h.framecount = 0xFFFFFFFFu;
         h.framesize = 0xFFFFFFFFu;
         h.channels = 0xFFFFFFFFu;
       }, kDecodeDamaged, 430 * 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::KestWriteOptions o;
    o.padding = 1024;
    o.editHeader = c.edit;
    int rc = -1;
    std::string errors;
    const auto wav = Decode(test::WriteKest(frames, o), &rc, nullptr, &errors);
    EXPECT_EQ(rc, c.rc) << errors;
    if (c.dataBytes < 0) {
      EXPECT_TRUE(wav.empty());
      continue;
    }
    ASSERT_EQ(wav.size(), 44u + static_cast<uint64_t>(c.dataBytes));
    EXPECT_EQ(Le32(wav, 40), static_cast<uint32_t>(c.dataBytes));
  }
}

// A 64-byte file: the header, one table entry and a BlockHeader without
// payload, claiming 4294967295 frames in blocks of as many. The input holds
// 64 x 32 frames; the rest are missing.
TEST_F(DecodeProgram, TinyFileClaimingHugeBlocksIsBoundedByItsBytes) {
  const std::vector<uint8_t> bytes = test::HeaderOnlyBlockFile(0xFFFFFFFFu, 0xFFFFFFFFu);
  ASSERT_EQ(bytes.size(), 64u);
  int rc = -1;
  std::string errors;
  const auto wav = Decode(bytes, &rc, nullptr, &errors);
  EXPECT_EQ(rc, kDecodeDamaged);
  ASSERT_EQ(wav.size(), 44u + 64 * 32 * 4096);
  EXPECT_NE(errors.find("frames 2048 to 4294967294 are missing (more than its 64 bytes can hold)"), std::string::npos)
      << errors;
  for (size_t i = 44; i < wav.size(); ++i) ASSERT_EQ(wav[i], 0) << i;
}

// A header that claims 4294967295 frames in one block, in a file of 40000
// bytes (which could hold 1.28 million frames): the time line stops where a
// WAV file is full (4 GiB), and the message names that bound, not the
// file's bytes. Decoded to /dev/null: 4 GiB of silence, a few seconds (many
// more in a sanitized build, where the walker's test covers the choice).
TEST_F(DecodeProgram, ClaimsBeyondWhatAWavHoldsNameTheWavsSize) {
  if (KEST_TEST_SANITIZED) GTEST_SKIP() << "4 GiB of output in a sanitized build";
  if (access("/dev/null", W_OK) != 0) GTEST_SKIP() << "no /dev/null";
  std::vector<uint8_t> bytes = test::HeaderOnlyBlockFile(0xFFFFFFFFu, 0xFFFFFFFFu);
  bytes.resize(40000);
  test::WriteFileBytes(dir_.sub("in.kest"), bytes);
  std::string errors;
  EXPECT_EQ(Run(dir_.sub("in.kest"), "/dev/null", nullptr, &errors), kDecodeDamaged);
  EXPECT_NE(errors.find("frames 1048575 to 4294967294 are missing (more than a WAV file can hold: 4 GiB)"),
            std::string::npos)
      << errors;
  EXPECT_EQ(errors.find("bytes can hold"), std::string::npos) << errors;
}

// Writer-made blocks with many hits: a damaged block in the middle and a
// damaged last block.
TEST_F(DecodeProgram, DamageStaysInItsBlockInWrittenFiles) {
  test::KestWriteOptions o;
  o.blockFrames = 10;
  ExpectDamageStaysInItsBlock(test::WriteKest(RandomFrames(40, 22), o), {1, 3});
}

// A file that the encoder made from music-like sound with transients: two
// blocks of 430 and 72 frames.
TEST_F(DecodeProgram, DamageStaysInItsBlockInAnEncodedFile) {
  const std::vector<uint8_t> good = test::ReadFileBytes(KEST_TEST_DATA "/music_two_blocks.kest");
  ASSERT_GT(good.size(), 90000u);
  ExpectDamageStaysInItsBlock(good, {0, 1});
}

// The frames of a block come from its own data only: a block that decodes
// to more frames than planned is cut, fewer are completed with silence.
TEST_F(DecodeProgram, BlocksYieldTheirPlannedFrames) {
  const auto frames = RandomFrames(24, 31);
  test::KestWriteOptions o;
  o.blockFrames = 8;
  const auto good = test::WriteKestDetailed(frames, o);
  int rc = -1;
  const auto ref = Decode(good.bytes, &rc);
  ASSERT_EQ(rc, 0);
  // Block 1 replaced by a block of 12 frames (cut after 8) and by one of 5
  // (completed): block 2 stays where it is.
  for (size_t count : {size_t{12}, size_t{5}}) {
    SCOPED_TRACE(count);
    std::vector<HitFrame> other = RandomFrames(count, 77);
    std::vector<uint8_t> block = test::EncodeBlock(other.data(), other.size(), 2);
    std::vector<uint8_t> file(good.bytes.begin(), good.bytes.begin() + good.blocks[1].offset);
    file.insert(file.end(), block.begin(), block.end());
    file.insert(file.end(), good.bytes.begin() + good.blocks[2].offset, good.bytes.end());
    const uint32_t shift = static_cast<uint32_t>(block.size()) - good.blocks[1].size;
    plat::StoreLe32(file.data() + 48 + 8, good.blocks[2].offset + shift);
    plat::StoreLe32(file.data() + 32, good.header.datasize + shift);
    std::string errors;
    const auto bad = Decode(file, &rc, nullptr, &errors);
    EXPECT_EQ(rc, kDecodeDamaged);
    EXPECT_NE(errors.find("damaged blocks 1 "), std::string::npos) << errors;
    ASSERT_EQ(bad.size(), ref.size());
    const auto [first, end] = test::DifferingSpan(ref.data() + 44, bad.data() + 44, ref.size() - 44);
    EXPECT_GE(first + 2560, 8 * 1024u);
    EXPECT_LE(end + 2560, 16 * 1024 + test::kDamageSpanSamples);
  }
}

// A block whose BlockHeader or CRC disagrees with its data decodes the same
// and counts as damaged: its sign, its size, its crc, or the first payload
// byte (which the coder shifts out unread, but the CRC covers).
TEST_F(DecodeProgram, BlockThatDisagreesWithItselfCountsAsDamaged) {
  test::KestWriteOptions o;
  o.blockFrames = 5;
  const auto good = test::WriteKestDetailed(RandomFrames(15, 34), o);
  int rc = -1;
  const auto ref = Decode(good.bytes, &rc);
  ASSERT_EQ(rc, 0);
  for (uint32_t at : {0u, 4u, 8u, 12u}) {
    SCOPED_TRACE(at);
    auto bytes = good.bytes;
    bytes[good.blocks[1].offset + at] ^= 0x10;
    std::string console, errors;
    EXPECT_EQ(Decode(bytes, &rc, &console, &errors), ref);
    EXPECT_EQ(rc, kDecodeDamaged);
    EXPECT_NE(errors.find("damaged blocks 1 "), std::string::npos) << errors;
    // The block line shows what was read.
    EXPECT_NE(console.find("  1 sign="), std::string::npos);
  }
}

// A header may ask for blocks longer than the encoder writes: each block
// still yields all of its frames, undamaged. Up to the 430th frame, where the
// usual split starts its second block (and reseeds the noise), blocks of 436
// sound as blocks of 430.
TEST_F(DecodeProgram, BlocksLongerThanTheEncodersDecodeWhole) {
  const auto frames = RandomFrames(440, 31);
  test::KestWriteOptions longer, usual;
  longer.blockFrames = 436;
  usual.blockFrames = 430;
  int rc = -1;
  std::string console;
  const auto wav = Decode(test::WriteKest(frames, longer), &rc, &console);
  EXPECT_EQ(rc, 0) << console;
  const auto ref = Decode(test::WriteKest(frames, usual), &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(wav.size(), ref.size());
  const size_t sameUpTo = 44 + 4 * (1024 * 430 - 2560);
  EXPECT_TRUE(std::equal(wav.begin() + 44, wav.begin() + sameUpTo, ref.begin() + 44));
}

TEST_F(DecodeProgram, FrameCountZeroKeepsWhatWasWritten) {
  test::KestWriteOptions o;
  o.blockFrames = 4;
  o.editHeader = [](Header& h) { h.framecount = 0; };
  int rc = -1;
  const auto wav = Decode(test::WriteKest(RandomFrames(10, 32), o), &rc);
  EXPECT_EQ(rc, 0);
  // All ten frames, less the first 2.5.
  ASSERT_EQ(wav.size(), 44u + 10 * 4096 - 10240);
  EXPECT_EQ(Le32(wav, 40), 10 * 4096u - 10240);
}

// Blocks decoded ahead on helper threads change nothing a user sees: the
// WAV, the exit code, the message and the console text (but for the speed
// line, which depends on time) are the same with 1, 2, 3 and 8 threads, for
// intact and damaged files alike.
TEST_F(DecodeProgram, EveryThreadCountGivesTheSameRun) {
  test::KestWriteOptions o;
  o.blockFrames = 10;
  o.padding = 7168;
  const std::vector<uint8_t> good = test::WriteKest(RandomFrames(80, 40), o);
  const test::KestLayout l = test::LayoutOf(good);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {{"intact", good}};
  for (uint32_t k : {0u, 3u, 7u})
    for (test::Damage d : test::kAllDamage)
      files.emplace_back("block " + std::to_string(k) + " " + test::DamageName(d), test::Damaged(good, k, d));
  test::TestRng rng(41);
  for (int trial = 0; trial < 3; ++trial) {
    auto bytes = good;
    for (int k = 0; k < 8; ++k) bytes[l.header.dataoffset + rng.Below(static_cast<uint32_t>(bytes.size() - l.header.dataoffset))] ^= 0x24;
    files.emplace_back("bytes flipped " + std::to_string(trial), bytes);
  }
  const auto [mid, midEnd] = test::BlockBytes(l, 4);
  const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>((mid + midEnd) / 2));
  files.emplace_back("cut inside block 4", cut);
  auto open = cut;
  plat::StoreLe32(open.data() + 24, 0);
  files.emplace_back("cut inside block 4, no frame count", open);
  auto unwritten = good;
  plat::StoreLe32(unwritten.data() + 48 + 4 * 5, 0);
  files.emplace_back("table entry 5 unwritten", unwritten);
  auto beyond = good;
  plat::StoreLe32(beyond.data() + 24, 0xFFFFFFFFu);
  files.emplace_back("frames beyond the table", beyond);
  // Blocks of dense frames whose records are too large to be held ahead:
  // the walker decodes those itself.
  test::RandomFrameOptions dense;
  dense.lineDensityPercent = 100;
  dense.absentLinesPercent = 0;
  dense.escapePercent = 100;
  dense.maxEscapeBits = 20;
  test::TestRng denseRng(42);
  const std::vector<uint8_t> large = test::WriteKest(test::RandomHitFrames(denseRng, 35, dense), o);
  files.emplace_back("blocks too large to hold", large);
  files.emplace_back("blocks too large to hold, block 1 damaged", test::Damaged(large, 1, test::Damage::kZeroed));
  const std::vector<uint8_t> music = test::ReadFileBytes(KEST_TEST_DATA "/music_two_blocks.kest");
  files.emplace_back("encoded music", music);
  files.emplace_back("encoded music, block 0 damaged", test::Damaged(music, 0, test::Damage::kTruncatedInside));

  for (const auto& [what, file] : files) {
    SCOPED_TRACE(what);
    ScopedEnv setting("OMP_NUM_THREADS", "1");
    int rc1 = -1;
    std::string console1, errors1;
    const std::vector<uint8_t> wav1 = Decode(file, &rc1, &console1, &errors1);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      setting.Set(std::to_string(threads).c_str());
      int rc = -1;
      std::string console, errors;
      const std::vector<uint8_t> wav = Decode(file, &rc, &console, &errors);
      EXPECT_EQ(rc, rc1);
      EXPECT_EQ(errors, errors1);
      EXPECT_EQ(WithoutSpeedLines(console), WithoutSpeedLines(console1));
      EXPECT_TRUE(wav == wav1) << wav.size() << " bytes against " << wav1.size();
    }
  }
}

// A WAV of more than 8 MB: with more than one thread the staged file is
// synced to the disk on the way, by a thread of its own, while the writes go
// on; the file is the same as with one thread.
TEST_F(DecodeProgram, LongOutputIsTheSameForEveryThreadCount) {
  test::KestWriteOptions o;
  o.blockFrames = 430;
  const std::vector<uint8_t> file = test::WriteKest(RandomFrames(2200, 44), o);
  ScopedEnv setting("OMP_NUM_THREADS", "1");
  int rc1 = -1;
  const std::vector<uint8_t> wav1 = Decode(file, &rc1);
  EXPECT_EQ(rc1, 0);
  ASSERT_GT(wav1.size(), 8u << 20);
  setting.Set("8");
  int rc = -1;
  const std::vector<uint8_t> wav = Decode(file, &rc);
  EXPECT_EQ(rc, rc1);
  EXPECT_TRUE(wav == wav1) << wav.size() << " bytes against " << wav1.size();
}

// With more than one thread the PCM of a long WAV is written on a thread of
// its own, which may lag behind the decoding. A write that fails must still
// end the run where it ends with one thread: the same exit code and message,
// and no line for a block that ends after the frame whose write failed. The
// output buffer fills and fails at its first flush, about frame 32 (blocks
// of 10 frames): blocks 0 to 2 are reported, later ones not.
TEST_F(DecodeProgram, WriteFailureEndsTheRunAlikeForEveryThreadCount) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  test::KestWriteOptions o;
  o.blockFrames = 10;
  // Long enough for the writer thread.
  const std::vector<uint8_t> good = test::WriteKest(RandomFrames(PcmWriter::kWriterThreadFrames + 50, 43), o);
  test::WriteFileBytes(dir_.sub("in.kest"), good);
  ScopedEnv setting("OMP_NUM_THREADS", "1");
  std::string console1, errors1;
  const int rc1 = Run(dir_.sub("in.kest"), "/dev/full", &console1, &errors1);
  EXPECT_EQ(rc1, kDecodeWriteFailure);
  EXPECT_NE(errors1.find("/dev/full"), std::string::npos) << errors1;
  EXPECT_NE(console1.find("  2 sign="), std::string::npos) << console1;
  EXPECT_EQ(console1.find("  3 sign="), std::string::npos) << console1;
  for (int threads : {2, 8}) {
    SCOPED_TRACE(threads);
    setting.Set(std::to_string(threads).c_str());
    std::string console, errors;
    EXPECT_EQ(Run(dir_.sub("in.kest"), "/dev/full", &console, &errors), rc1);
    EXPECT_EQ(errors, errors1);
    EXPECT_EQ(WithoutSpeedLines(console), WithoutSpeedLines(console1));
  }
}

// The syncs of the staged WAV on the way (with more than one thread, one for
// every 8 MB written) made to fail. The disk reports a failed write-out
// once, so later syncs succeed, or fail for another reason. The first call
// waits until 8 MB more are written, so that the next sync is asked for
// (and made) after it, unless the WAV ends first.
struct FakeSyncs {
  static inline int errors[2] = {0, 0};  // of the first call, of later ones
  static inline std::atomic<int> calls{0};
  static inline off_t wavBytes = 0;

  static int Sync(int fd) {
    const int n = calls++;
    struct stat st {};
    if (n == 0 && fstat(fd, &st) == 0) {
      // The output's buffer (128 KB) holds back the last bytes written.
      const off_t until = std::min<off_t>(st.st_size + (8 << 20) + (256 << 10), wavBytes - (256 << 10));
      for (int ms = 0; ms < 60000 && fstat(fd, &st) == 0 && st.st_size < until; ++ms) usleep(1000);
    }
    const int error = errors[n == 0 ? 0 : 1];
    if (error == 0) return 0;
    errno = error;
    return -1;
  }
};

// A write-out that the disk refuses while the WAV is synced on the way fails
// the run as a failed write: exit 4, a message that names the output and the
// first failed sync's error (not a later sync's), and the earlier file of
// that name stays, with nothing left beside it.
TEST_F(DecodeProgram, FailedSyncOnTheWayFailsTheRun) {
  std::vector<HitFrame> frames(6600);  // 27 MB of WAV: three syncs asked for on the way
  for (auto& f : frames) {
    std::memset(&f, 0, sizeof f);
    testing_model::FineBandIndices(f.bandIndex);
  }
  test::WriteFileBytes(dir_.sub("in.kest"), test::WriteKest(frames));
  FakeSyncs::wavBytes = 44 + 4 * (1024 * 6600 - 7168);
  const std::vector<uint8_t> earlier(1000, 0x5A);
  struct Case {
    const char* what;
    int first, later;
  } cases[] = {
      {"the first sync fails, later ones succeed", EIO, 0},
      {"the first sync fails, later ones otherwise", EIO, ENOSPC},
  };
  ScopedEnv setting("OMP_NUM_THREADS", "2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFileBytes(dir_.sub("out.wav"), earlier);
    FakeSyncs::errors[0] = c.first;
    FakeSyncs::errors[1] = c.later;
    FakeSyncs::calls = 0;
    const plat::DataSyncCall before = plat::SetDataSyncCall(&FakeSyncs::Sync);
    std::string errors;
    const int rc = Run(dir_.sub("in.kest"), dir_.sub("out.wav"), nullptr, &errors);
    plat::SetDataSyncCall(before);
    EXPECT_GE(FakeSyncs::calls.load(), 1);
    EXPECT_EQ(rc, kDecodeWriteFailure) << errors;
    EXPECT_NE(errors.find(dir_.sub("out.wav")), std::string::npos) << errors;
    EXPECT_NE(errors.find(std::strerror(c.first)), std::string::npos) << errors;
    if (c.later != 0) {
      EXPECT_EQ(errors.find(std::strerror(c.later)), std::string::npos) << errors;
    }
    EXPECT_TRUE(test::ReadFileBytes(dir_.sub("out.wav")) == earlier);
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) entries += e.is_regular_file();
    EXPECT_EQ(entries, 2u);  // in.kest and out.wav
  }
}

// The same file given as output, directly or through another name: refused
// before anything is written.
TEST_F(DecodeProgram, OutputThatIsTheInputIsRefused) {
  const auto bytes = test::WriteKest(RandomFrames(9, 33));
  test::WriteFileBytes(dir_.sub("in.kest"), bytes);
  ASSERT_EQ(link(dir_.sub("in.kest").c_str(), dir_.sub("hard.wav").c_str()), 0);
  ASSERT_EQ(symlink(dir_.sub("in.kest").c_str(), dir_.sub("soft.wav").c_str()), 0);
  for (const char* out : {"in.kest", "hard.wav", "soft.wav", "./in.kest"}) {
    SCOPED_TRACE(out);
    std::string console, errors;
    EXPECT_EQ(Run(dir_.sub("in.kest"), dir_.sub(out), &console, &errors), kDecodeInvalidOutput);
    EXPECT_NE(console.find("Invalid output filename\n"), std::string::npos);
    EXPECT_NE(errors.find("is the input file"), std::string::npos) << errors;
    EXPECT_EQ(test::ReadFileBytes(dir_.sub("in.kest")), bytes);
  }
  // Nothing was left beside it.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) entries += e.is_regular_file() || e.is_symlink();
  EXPECT_EQ(entries, 3u);
}

}  // namespace
}  // namespace kest
