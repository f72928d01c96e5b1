/*
 * Checks the side files: WriteMdctRecord packs each chunk's eight analysed records into one record
 * that starts with a 4-byte length, and ReadMdctRecord restores only the fields that record
 * carries. WriteEnvBlock and ReadEnvBlock keep 256 bytes per record in a second file. A
 * SideFileState carries the hit countdown from chunk to chunk, so the writer and the reader each
 * need their own state and must see the chunks in order. The bitrate log parser, the input record
 * text and ReadText's size limit are tested here too.
 */
#include "encoder/side_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "support/scratch_dir.h"

using namespace kest;

namespace {

// Deterministic generator, so a seed always rebuilds the same chunks.
struct Lcg {
  uint32_t x;
  uint32_t Next() { return x = x * 1664525u + 1013904223u; }
  // Reads the 32 bits as signed and divides by 2^31, giving a value in [-1, 1); 0x80000000 gives
  // -1.0.
  float Float() { return float(int32_t(Next())) / 2147483648.0f; }
};

// Hit parts per (record sequence number, channel) of a test run.
struct Hit {
  // seq counts records across chunks (chunkIndex × 8 + record index); ch is 0 or 1.
  int seq, ch;
  bool part1, part2;
};

// One chunk as the first pass hands it over: eight analysed records and the
// channel buffers they were analysed from.
struct Chunk {
  std::vector<MdctInterfaceData> recs = std::vector<MdctInterfaceData>(8);
  // The tests compare only the 1024 samples that start at 1024 × the record index.
  std::vector<float> left = std::vector<float>(8704), right = std::vector<float>(8704);
  // Points into left and right. Moving a Chunk keeps the vectors' buffers, so the pointers stay
  // valid after the returns and push_backs below; a copy would still point into the source Chunk.
  const float* channels[2] = {left.data(), right.data()};
};

Chunk MakeChunk(int chunkIndex, const std::vector<Hit>& hits, Lcg& rng) {
  Chunk c;
  for (size_t i = 0; i < c.left.size(); ++i) {
    c.left[i] = rng.Float();
    c.right[i] = rng.Float();
  }
  for (int i = 0; i < 8; ++i) {
    MdctInterfaceData& r = c.recs[size_t(i)];
    auto* bytes = reinterpret_cast<uint8_t*>(&r);
    // Random bytes go into every field first, so fields set nowhere below (quantIndex, values1/2,
    // timeSignal) hold noise that a missing copy would show.
    for (size_t b = 0; b < sizeof r; ++b) bytes[b] = uint8_t(rng.Next() >> 24);
    for (auto& ch : r.spectrum)
      for (float& v : ch) v = rng.Float();
    for (auto& ch : r.envelope)
      for (float& v : ch) v = rng.Float();
    // Shifting by 24 keeps the values in 0..255.
    r.cmpUpDown[0] = int32_t(rng.Next() >> 24);
    r.cmpUpDown[1] = int32_t(rng.Next() >> 24);
    // Shifting by 31 leaves 0 or 1.
    r.postHit = int32_t(rng.Next() >> 31);
    r.hitCandidate = int32_t(rng.Next() >> 31);
    for (int ch = 0; ch < 2; ++ch) {
      HitData& h = r.hitData[ch];
      h.hasPart1 = h.hasPart2 = 0;
      // Shifting by 27 gives slots 0..31.
      h.slot1 = int32_t(rng.Next() >> 27);
      h.slot2 = int32_t(rng.Next() >> 27);
      for (uint8_t& f : h.flags1) f = (rng.Next() >> 31) ? 255 : 0;
      for (uint8_t& f : h.flags2) f = (rng.Next() >> 31) ? 255 : 0;
      // If several hits match, the last one sets the flags.
      for (const Hit& hit : hits) {
        if (hit.seq == chunkIndex * 8 + i && hit.ch == ch) {
          h.hasPart1 = hit.part1;
          h.hasPart2 = hit.part2;
        }
      }
    }
  }
  return c;
}

class SideFilesTest : public ::testing::Test {
 protected:
  // Opens a file in the scratch folder; callers check for null where it matters.
  FILE* OpenFile(const char* name, const char* mode) { return std::fopen(dir_.sub(name).c_str(), mode); }
  ScratchDir dir_;
  // Scratch buffer for both coders. After WriteMdctRecord it still holds the bytes just written,
  // which the damage test copies out.
  std::unique_ptr<uint8_t[]> buffer_ = std::make_unique<uint8_t[]>(kRecordBufferBytes);
};

// Sequence numbers whose channel carries samples: a part-1 hit and the two
// records after it.
bool Carries(const std::vector<Hit>& hits, int seq, int ch) {
  for (const Hit& h : hits) {
    // A part-1 hit at 6 on channel 0 makes records 6, 7 and 8 carry. A hit with only part 2
    // carries nothing.
    if (h.ch == ch && h.part1 && seq >= h.seq && seq <= h.seq + 2) return true;
  }
  return false;
}

TEST_F(SideFilesTest, EveryCarriedFieldReadsBackByteForByte) {
  // The hit at 10 has part 2 only, so no samples follow it. The hit at 23 is the last record of
  // chunk 2, so its countdown runs into chunk 3 and needs the state carried over.
  const std::vector<Hit> hits = {{1, 0, true, false}, {6, 1, true, true},  {10, 0, false, true},
                                 {15, 0, true, true}, {16, 1, true, false}, {17, 1, true, false},
                                 {23, 0, true, false}};
  const int chunks = 4;
  Lcg rng{7};
  std::vector<Chunk> written;
  std::vector<uint32_t> lengths;
  // One state for all four chunks, so the countdown passes between them.
  SideFileState writer;
  FILE* mdct = OpenFile("s_mdct.bin", "wb");
  FILE* env = OpenFile("s_env.bin", "wb");
  ASSERT_TRUE(mdct && env);
  for (int c = 0; c < chunks; ++c) {
    written.push_back(MakeChunk(c, hits, rng));
    Chunk& ch = written.back();
    lengths.push_back(WriteMdctRecord(writer, ch.recs.data(), buffer_.get(), mdct, ch.channels));
    for (const MdctInterfaceData& r : ch.recs) ASSERT_EQ(WriteEnvBlock(r, env), 1);
  }
  std::fclose(mdct);
  std::fclose(env);

  SideFileState reader;
  mdct = OpenFile("s_mdct.bin", "rb");
  env = OpenFile("s_env.bin", "rb");
  ASSERT_TRUE(mdct && env);
  for (int c = 0; c < chunks; ++c) {
    std::vector<MdctInterfaceData> back(8);
    // 0xCD fills every byte, so fields the reader does not restore can be compared with blank.
    std::memset(back.data(), 0xCD, sizeof(MdctInterfaceData) * 8);
    const MdctInterfaceData blank = back[0];
    ASSERT_EQ(ReadMdctRecord(reader, back.data(), buffer_.get(), mdct), lengths[size_t(c)]);
    // The 4 bytes of the length prefix.
    uint32_t expectLength = 4;
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(testing::Message() << "chunk " << c << " record " << i);
      const int seq = c * 8 + i;
      ASSERT_EQ(ReadEnvBlock(back[size_t(i)], env), 1);
      const MdctInterfaceData& w = written[size_t(c)].recs[size_t(i)];
      const MdctInterfaceData& r = back[size_t(i)];
      EXPECT_EQ(std::memcmp(r.spectrum, w.spectrum, sizeof w.spectrum), 0);
      EXPECT_EQ(std::memcmp(r.envelope, w.envelope, sizeof w.envelope), 0);
      EXPECT_EQ(r.cmpUpDown[0], w.cmpUpDown[0]);
      EXPECT_EQ(r.cmpUpDown[1], w.cmpUpDown[1]);
      EXPECT_EQ(r.postHit, w.postHit);
      // Not carried: left as the reader's record held them.
      EXPECT_EQ(std::memcmp(r.quantIndex, blank.quantIndex, sizeof r.quantIndex), 0);
      EXPECT_EQ(r.hitCandidate, blank.hitCandidate);
      // Each record adds 8192 + 3 bytes whatever its hits. With no hits a chunk comes to 4 + 8 ×
      // (8195 + 2 × 2) = 65596 bytes.
      expectLength += 8192 + 3;
      for (int ch = 0; ch < 2; ++ch) {
        const HitData& wh = w.hitData[ch];
        const HitData& rh = r.hitData[ch];
        EXPECT_EQ(rh.hasPart1, wh.hasPart1);
        EXPECT_EQ(rh.hasPart2, wh.hasPart2);
        expectLength += 2;
        if (wh.hasPart1) {
          EXPECT_EQ(rh.slot1, wh.slot1);
          EXPECT_EQ(std::memcmp(rh.flags1, wh.flags1, 512), 0);
          EXPECT_EQ(std::memcmp(rh.values1, wh.values1, 256), 0);
          expectLength += 1537;
        }
        if (wh.hasPart2) {
          EXPECT_EQ(rh.slot2, wh.slot2);
          EXPECT_EQ(std::memcmp(rh.flags2, wh.flags2, 512), 0);
          EXPECT_EQ(std::memcmp(rh.values2, wh.values2, 256), 0);
          expectLength += 1537;
        }
        // A carrying channel holds the input of three records earlier (zero
        // before the first record), on both sides of the file.
        if (Carries(hits, seq, ch)) {
          expectLength += 4096;
          std::vector<float> want(1024, 0.0f);
          if (seq >= 3) {
            const Chunk& src = written[size_t((seq - 3) / 8)];
            std::memcpy(want.data(), src.channels[ch] + 1024 * ((seq - 3) % 8), 4096);
          }
          // The writer also stores the delayed input into the records it was given, so the written
          // record is checked as well as the one read back.
          EXPECT_EQ(std::memcmp(w.timeSignal[ch], want.data(), 4096), 0);
          EXPECT_EQ(std::memcmp(r.timeSignal[ch], want.data(), 4096), 0);
        } else {
          EXPECT_EQ(std::memcmp(r.timeSignal[ch], blank.timeSignal[ch], 4096), 0);
        }
      }
    }
    EXPECT_EQ(lengths[size_t(c)], expectLength);
  }
  MdctInterfaceData extra{};
  // At the end of both files each reader returns 0.
  EXPECT_EQ(ReadMdctRecord(reader, &extra, buffer_.get(), mdct), 0u);
  EXPECT_EQ(ReadEnvBlock(extra, env), 0);
  std::fclose(mdct);
  std::fclose(env);
}

TEST_F(SideFilesTest, RecordLengthsFollowTheHitsAndTheSampleCountdown) {
  struct Case {
    const char* name;
    std::vector<Hit> hits;
    uint32_t lengths[2];
  } cases[] = {
      {"no hits", {}, {65596, 65596}},
      // Records 6, 7 and the next chunk's record 0 carry channel 0's samples.
      {"part 1 of channel 0 at record 6", {{6, 0, true, false}}, {65596 + 1537 + 2 * 4096, 65596 + 4096}},
      {"part 2 alone starts no countdown", {{3, 1, false, true}}, {65596 + 1537, 65596}},
      {"a new hit restarts the count", {{6, 0, true, false}, {8, 0, true, false}},
       {65596 + 1537 + 2 * 4096, 65596 + 1537 + 3 * 4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lcg rng{11};
    SideFileState state;
    FILE* f = OpenFile("len.bin", "wb");
    // The state stays the same across both chunks so that the countdown reaches chunk 1.
    for (int k = 0; k < 2; ++k) {
      Chunk chunk = MakeChunk(k, c.hits, rng);
      EXPECT_EQ(WriteMdctRecord(state, chunk.recs.data(), buffer_.get(), f, chunk.channels), c.lengths[k]);
    }
    std::fclose(f);
  }
  // Both parts in both channels of every record: the largest record.
  std::vector<Hit> all;
  for (int s = 0; s < 8; ++s)
    for (int ch = 0; ch < 2; ++ch) all.push_back({s, ch, true, true});
  Lcg rng{3};
  Chunk chunk = MakeChunk(0, all, rng);
  SideFileState state;
  FILE* f = OpenFile("big.bin", "wb");
  // 65596 + 16 × (2 × 1537 + 4096) = 180316 bytes, the size this check requires of
  // kLargestMdctRecord.
  EXPECT_EQ(WriteMdctRecord(state, chunk.recs.data(), buffer_.get(), f, chunk.channels), kLargestMdctRecord);
  std::fclose(f);
}

TEST_F(SideFilesTest, DamagedOrShortRecordsLeaveTheRecordsAsTheyWere) {
  Lcg rng{5};
  const std::vector<Hit> hits = {{2, 0, true, true}, {5, 1, true, false}};
  Chunk chunk = MakeChunk(0, hits, rng);
  SideFileState writer;
  FILE* f = OpenFile("good.bin", "wb");
  const uint32_t len = WriteMdctRecord(writer, chunk.recs.data(), buffer_.get(), f, chunk.channels);
  std::fclose(f);
  std::vector<uint8_t> good(len);
  // Copies the record out of buffer_, which the write left holding it.
  std::memcpy(good.data(), buffer_.get(), len);

  auto variant = [&](std::vector<uint8_t> bytes) {
    FILE* out = OpenFile("bad.bin", "wb");
    // An empty vector is skipped because its data() may be null.
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
    return bytes;
  };
  // Writes over the 4-byte length prefix in host byte order.
  auto setLength = [](std::vector<uint8_t> b, uint32_t v) {
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  std::vector<std::vector<uint8_t>> bad;
  // Cuts in the prefix (3), at its end (4) and inside the body, each shorter than the prefix says.
  for (size_t cut : {size_t(0), size_t(3), size_t(4), size_t(100), size_t(len / 2), size_t(len - 1)})
    bad.emplace_back(good.begin(), good.begin() + long(cut));
  // 65596 is a plain no-hit length, which is shorter than this record with its hits. The last two
  // values are larger than the buffer can hold.
  for (uint32_t v : {0u, 3u, 4u, 65596u, len - 1, len + 1, uint32_t(kRecordBufferBytes) + 1, 0xFFFFFFFFu})
    bad.push_back(setLength(good, v));
  {
    // A part flag set in a record that has no part there: the walk no longer fits.
    std::vector<uint8_t> b = good;
    // Record 0 has no hits on channel 0, so this flag claims 1537 bytes that are not there and
    // every later offset moves.
    b[4 + 8192 + 3 + 1] = 1;  // record 0, channel 0, hasPart2
    bad.push_back(b);
  }
  for (size_t k = 0; k < bad.size(); ++k) {
    SCOPED_TRACE(k);
    variant(bad[k]);
    std::vector<MdctInterfaceData> recs(8);
    std::memset(recs.data(), 0x5A, sizeof(MdctInterfaceData) * 8);
    const std::vector<MdctInterfaceData> before = recs;
    SideFileState reader;
    // A countdown that is already running must come through a failed read unchanged, just like the
    // records.
    reader.hitCountdown[1] = 2;
    FILE* in = OpenFile("bad.bin", "rb");
    EXPECT_EQ(ReadMdctRecord(reader, recs.data(), buffer_.get(), in), 0u);
    std::fclose(in);
    EXPECT_EQ(std::memcmp(recs.data(), before.data(), sizeof(MdctInterfaceData) * 8), 0);
    EXPECT_EQ(reader.hitCountdown[0], 0);
    EXPECT_EQ(reader.hitCountdown[1], 2);
  }
  // Random bodies of plausible lengths: never a crash or a read outside the record.
  for (int k = 0; k < 60; ++k) {
    // Lengths of 4 to 70003 bytes.
    std::vector<uint8_t> b(4 + (rng.Next() >> 14) % 70000);
    for (auto& x : b) x = uint8_t(rng.Next() >> 24);
    for (size_t p = 4; p < b.size(); p += 8195) b[p] = uint8_t(rng.Next() >> 31);
    b = setLength(b, uint32_t(b.size()));
    variant(b);
    std::vector<MdctInterfaceData> recs(8);
    SideFileState reader;
    FILE* in = OpenFile("bad.bin", "rb");
    // Any result is accepted; the loop checks only that the read stays within the record.
    ReadMdctRecord(reader, recs.data(), buffer_.get(), in);
    std::fclose(in);
  }
}

TEST_F(SideFilesTest, EnvelopeBlocksAre256BytesPerRecord) {
  Lcg rng{9};
  Chunk chunk = MakeChunk(0, {}, rng);
  FILE* f = OpenFile("e_env.bin", "wb");
  for (int n = 0; n < 12; ++n) ASSERT_EQ(WriteEnvBlock(chunk.recs[size_t(n % 8)], f), 1);
  std::fclose(f);
  f = OpenFile("e_env.bin", "rb");
  std::fseek(f, 0, SEEK_END);
  // 12 blocks × 256 bytes = 3072.
  EXPECT_EQ(std::ftell(f), 12 * 256);
  // Leaves 156 bytes, short of a full block.
  std::fseek(f, 256 * 11 + 100, SEEK_SET);
  MdctInterfaceData r{};
  // A short block leaves the envelope as it was.
  EXPECT_EQ(ReadEnvBlock(r, f), 0);
  // r was zero-initialised and keeps that value.
  EXPECT_EQ(r.envelope[1][31], 0.0f);
  std::fclose(f);
}

}  // namespace

namespace {

// The search the correction runs continue from: the lines from the last
// pass 1 on, numbered one after the other; anything else in the tail
// leaves no search to continue.
TEST(BitrateLog, TheLastSearchIsTheLinesFromItsFirstPass) {
  const std::string a = BitrateLogLine({1, 78161.6, 3.89061});
  const std::string b = BitrateLogLine({2, 68944.0, 4.198494});
  const std::string c = BitrateLogLine({3, 70539.2, 4.146521});
  // The bitrate and the quantiser are written with six decimals each.
  EXPECT_EQ(a, "Pass: 1, Bitrate: 78161.600000, Globl quant 3.890610\n");
  const struct {
    const char* name;
    std::string log;
    std::vector<double> bitrates;  // of the search found, in order
  } cases[] = {
      {"empty", "", {}},
      {"one search", a + b + c, {78161.6, 68944.0, 70539.2}},
      {"a later search", a + b + a, {78161.6}},
      {"a later search of two", a + b + c + a + b, {78161.6, 68944.0}},
      {"a gap in the numbers", a + c, {}},
      {"no pass 1", b + c, {}},
      {"a line cut short", a + b.substr(0, b.size() - 1), {}},
      {"a line with more after it", a + "Pass: 2, Bitrate: 1.0, Globl quant 2.0 and more\n", {}},
      {"a damaged earlier line", "x" + a + b, {}},
      {"a bitrate that is not a number", a + "Pass: 2, Bitrate: nan, Globl quant 2.000000\n", {}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // Each case checks pass numbers counting from 1 along with the bitrates.
    const std::vector<LoggedPass> search = LastLoggedSearch(t.log);
    ASSERT_EQ(search.size(), t.bitrates.size());
    for (size_t i = 0; i < search.size(); ++i) {
      EXPECT_EQ(search[i].pass, int(i) + 1);
      EXPECT_EQ(search[i].bitrate, t.bitrates[i]);
    }
  }
  const std::vector<LoggedPass> search = LastLoggedSearch(a + b);
  ASSERT_EQ(search.size(), 2u);
  // The quantiser reads back exactly as it was written with six decimals.
  EXPECT_EQ(search[1].quant, 4.198494);
}

TEST(InputRecordFile, ReadsBackWhatItWroteAndNothingElse) {
  // The frame count is the largest uint32, so the full range must parse.
  const InputRecord r{2, 2, 24, 3, 4294967295u, 0x0badf00du};
  const std::string text = InputRecordText(r);
  EXPECT_EQ(text,
            "Side files made from: container 2, channels 2, bits 24, format 3, frames 4294967295, sample CRC-32 "
            "0badf00d\n");
  InputRecord back;
  ASSERT_TRUE(ParseInputRecord(text, back));
  EXPECT_EQ(back, r);
  for (const std::string& bad :
       {std::string(), text.substr(0, text.size() - 1), text + "x", "x" + text, text.substr(0, 40),
        std::string("Side files made from: container 2, channels -2, bits 24, format 3, frames 1, sample CRC-32 "
                    "0badf00d\n"),
        std::string("Side files made from: container 2, channels 2, bits 24, format 3, frames 1, sample CRC-32 "
                    "badf00d\n")}) {
    SCOPED_TRACE(bad);
    // A negative count, a CRC without its leading zero digit, a cut and extra text are all
    // refused.
    EXPECT_FALSE(ParseInputRecord(bad, back));
  }
}

TEST(SmallTextFiles, AreReadWholeWithinTheirLimit) {
  ScratchDir dir;
  const std::string name = dir.sub("log.txt");
  std::string text;
  errno = 0;
  // A missing file fails and leaves errno as ENOENT.
  EXPECT_FALSE(ReadText(name, text));
  EXPECT_EQ(errno, ENOENT);
  const std::string content(10000, 'a');
  FILE* f = std::fopen(name.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  ASSERT_TRUE(ReadText(name, text));
  EXPECT_EQ(text, content);
  // A limit one byte below the file's size fails with EFBIG.
  EXPECT_FALSE(ReadText(name, text, 9999));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_FALSE(ReadText(dir.path(), text));  // a directory
}

}  // namespace
