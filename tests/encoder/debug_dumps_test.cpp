// Debug dumps: file headers, per-frame contents, and the files that a run
// with a fourth argument leaves beside its input.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "encoder/driver_fixture.h"
#include "encoder/kest_file.h"
#include "encoder/debug_dumps.h"

namespace blockcoder_test {
namespace {

// Little-endian 16-bit read, the byte order of the WAV and BMP headers; callers check the size
// first.
uint16_t Le16At(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// Lines come back without their newlines; a missing file gives an empty vector.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A WAV dump: its header describes `frames` sample frames of the given shape
// and the data that follows is exactly that long.
void ExpectWav(const std::string& path, uint32_t frames, int bytesPerSample, int channels) {
  SCOPED_TRACE(path);
  const std::vector<uint8_t> b = ReadBytes(path);
  // The dump must be a canonical 44-byte PCM header with the data straight after it; for example
  // one 8-bit stereo frame gives 2 data bytes, a RIFF size of 38 and a 46-byte file.
  const uint32_t data = frames * uint32_t(bytesPerSample * channels);
  ASSERT_EQ(b.size(), 44u + data);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(Le32At(b, 4), data + 36);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(Le32At(b, 16), 16u);
  EXPECT_EQ(Le16At(b, 20), 1);
  EXPECT_EQ(Le16At(b, 22), channels);
  EXPECT_EQ(Le32At(b, 24), 44100u);
  EXPECT_EQ(Le32At(b, 28), 44100u * uint32_t(bytesPerSample * channels));
  EXPECT_EQ(Le16At(b, 32), bytesPerSample * channels);
  EXPECT_EQ(Le16At(b, 34), 8 * bytesPerSample);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(Le32At(b, 40), data);
}

// The expected bitmap is 8 bits per pixel and 64 pixels wide: a 54-byte header, a 1024-byte
// palette of 256 entries, then 64 bytes per row.
void ExpectBmp(const std::string& path, uint32_t rows) {
  SCOPED_TRACE(path);
  const std::vector<uint8_t> b = ReadBytes(path);
  ASSERT_EQ(b.size(), 54u + 1024u + 64u * rows);
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[1], 'M');
  EXPECT_EQ(Le32At(b, 2), b.size());
  EXPECT_EQ(Le32At(b, 10), 54u + 1024u);
  EXPECT_EQ(Le32At(b, 14), 40u);
  EXPECT_EQ(Le32At(b, 18), 64u);
  EXPECT_EQ(Le32At(b, 22), rows);
  EXPECT_EQ(Le16At(b, 26), 1);
  EXPECT_EQ(Le16At(b, 28), 8);
  EXPECT_EQ(Le32At(b, 30), 0u);
  EXPECT_EQ(Le32At(b, 34), 64u * rows);
  // Every 51st palette entry, from 0 to 255, is checked to be a grey with equal blue, green and
  // red.
  for (uint32_t i = 0; i < 256; i += 51) EXPECT_EQ(Le32At(b, 54 + 4 * i), i | i << 8 | i << 16);
}

// HitSlotBytes lays out 32 slots x 16 x 2 channels at index s x 32 + j x 2 + ch; a channel's slot
// is marked 120 with a hit candidate and 70 without, and only where the matching part is present.
TEST(DebugDumpContents, HitSlotsMarkTheSlotsOfEachChannelsParts) {
  struct Case {
    int candidate;
    int has1[2], slot1[2], has2[2], slot2[2];
  } cases[] = {
      {1, {1, 0}, {0, 5}, {1, 1}, {31, 7}},
      {0, {0, 1}, {3, 3}, {0, 0}, {9, 9}},
  };
  for (const Case& c : cases) {
    MdctInterfaceData record{};
    record.hitCandidate = c.candidate;
    for (int ch = 0; ch < 2; ++ch) {
      record.hitData[ch].hasPart1 = c.has1[ch];
      record.hitData[ch].slot1 = c.slot1[ch];
      record.hitData[ch].hasPart2 = c.has2[ch];
      record.hitData[ch].slot2 = c.slot2[ch];
    }
    uint8_t bytes[1024];
    kest::HitSlotBytes(record, bytes);
    const uint8_t v = c.candidate ? 120 : 70;
    for (int s = 0; s < 32; ++s) {
      for (int j = 0; j < 16; ++j) {
        for (int ch = 0; ch < 2; ++ch) {
          const bool marked = (c.has1[ch] && s == c.slot1[ch]) || (c.has2[ch] && s == c.slot2[ch]);
          ASSERT_EQ(bytes[s * 32 + j * 2 + ch], marked ? v : 0) << s << " " << j << " " << ch;
        }
      }
    }
  }
}

// Each smoothing sample writes one byte to each of the three files; the mode byte is 32 + 24 x
// mode (4 gives 128), the ratio byte is 128 x ratio clamped to 1..255 with NaN at 128, and the
// corr byte truncates 128 x mult (0.9166 gives 117).
TEST(DebugDumpContents, SmoothingSamplesAndFrameBytes) {
  ScratchDir dir;
  const std::string base = dir.sub("x");
  kest::DebugDumps dumps;
  dumps.OpenSmoothingFiles(base);
  struct Sample {
    int mode;
    double mult, ratio;
    uint8_t man, bitr, corr;
  } samples[] = {
      {4, 1.0, 1.0, 128, 128, 128},     {0, 0.75, 0.5, 32, 64, 96},     {8, 0.9166, 3.0, 224, 255, 117},
      {3, 0.5625, -2.0, 104, 1, 72},    {5, 1.0, std::nan(""), 152, 128, 128},
  };
  for (const Sample& s : samples) dumps.WriteSmoothingSample(s.mode, s.mult, s.ratio);
  dumps.CloseSmoothingFiles();
  const std::vector<uint8_t> man = ReadBytes(base + "_sm_man.wav");
  const std::vector<uint8_t> bitr = ReadBytes(base + "_sm_bitr.wav");
  const std::vector<uint8_t> corr = ReadBytes(base + "_sm_corr.wav");
  ExpectWav(base + "_sm_man.wav", 5, 1, 1);
  ExpectWav(base + "_sm_corr.wav", 5, 1, 1);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(man[44 + i], samples[i].man);
    EXPECT_EQ(bitr[44 + i], samples[i].bitr);
    EXPECT_EQ(corr[44 + i], samples[i].corr);
  }

  // One frame into the pass dumps: the mode values -128, 0, 96, 127 give
  // bytes 0, 128, 224, 255; a byte 10 lands unchanged.
  dumps.OpenDebugFiles(base, 0);
  MdctInterfaceData record{};
  record.cmpUpDown[0] = 10;
  // _hfg keeps only the low byte of each channel's value, so 0x1FF is stored as 0xFF.
  record.cmpUpDown[1] = 0x1FF;
  for (int b = 0; b < 32; ++b) {
    record.quantIndex[0][b] = b;
    // In the bitmap row, channel 1's 266 also appears as its low byte, 10.
    record.quantIndex[1][b] = 256 + 10;
  }
  const float quants[2] = {1.4739724f, -0.5f};
  const int modes[4] = {-128, 0, 96, 127};
  dumps.DumpFrameDebug(record, quants, modes);
  // The log line reads Pass: 1 and prints the bitrate with six decimals.
  dumps.CloseDebugFiles(false, 0, 70500.25, base);
  const std::vector<uint8_t> hfg = ReadBytes(base + "_hfg.wav");
  ExpectWav(base + "_hfg.wav", 1, 1, 2);
  EXPECT_EQ(hfg[44], 10);
  EXPECT_EQ(hfg[45], 0xFF);
  const char* suffixes[4] = {"_man", "_rkt", "_rkt2", "_energy"};
  const uint8_t values[4] = {0, 128, 224, 255};
  for (int i = 0; i < 4; ++i) {
    const std::string name = base + suffixes[i] + ".wav";
    ExpectWav(name, 1024, 1, 1);
    const std::vector<uint8_t> b = ReadBytes(name);
    EXPECT_EQ(std::count(b.begin() + 44, b.end(), values[i]), 1024) << suffixes[i];
  }
  const std::vector<uint8_t> bmp = ReadBytes(base + "_qmdct_p1.bmp");
  ExpectBmp(base + "_qmdct_p1.bmp", 1);
  for (int b = 0; b < 32; ++b) {
    EXPECT_EQ(bmp[1078 + b], b);
    EXPECT_EQ(bmp[1078 + 32 + b], 10);
  }
  const std::vector<uint8_t> q = ReadBytes(base + "_quants_p1.wav");
  ExpectWav(base + "_quants_p1.wav", 1, 2, 2);
  EXPECT_EQ(Le16At(q, 44), 12074);            // trunc(1.4739724 x 8192)
  EXPECT_EQ(Le16At(q, 46), uint16_t(-4096));  // low 16 bits of -4096
  // One frame gives 512 stereo byte frames, the 1024 bytes of HitSlotBytes.
  ExpectWav(base + "_hit.wav", 512, 1, 2);
  EXPECT_EQ(Lines(base + "_log.txt"), std::vector<std::string>{dir.sub("x") + ", Pass: 1, Bitrate: 70500.250000"});
}

// A run with the fourth argument: first pass and one correction pass.
TEST_F(DriverTest, DebugRunLeavesTheDumpsAndTheSameOutput) {
  const std::string input = WriteInput("in.wav", 44100);
  const uint32_t n = 51;  // frames coded per pass
  FakeLibs plain;
  plain.corrResults = {0, 1};
  ASSERT_EQ(Run({input, dir_.sub("plain.kest")}, plain), kest::kExitOk);
  FakeLibs libs;
  libs.corrResults = {0, 1};
  ASSERT_EQ(Run({input, dir_.sub("out.kest"), "0", "debug"}, libs), kest::kExitOk) << out_;
  // The debug run must not change the encoded bytes.
  EXPECT_EQ(ReadBytes(dir_.sub("out.kest")), ReadBytes(dir_.sub("plain.kest")));

  const std::string base = dir_.sub("in");
  // The per-frame dumps hold n + 4 records, while the smoothing files hold one sample per coded
  // frame.
  ExpectWav(base + "_hfg.wav", n + 4, 1, 2);
  for (const char* s : {"_man", "_rkt", "_rkt2", "_energy"}) ExpectWav(base + s + ".wav", (n + 4) * 1024, 1, 1);
  ExpectWav(base + "_hit.wav", (n + 4) * 512, 1, 2);
  ExpectBmp(base + "_qmdct_p1.bmp", n + 4);
  ExpectBmp(base + "_qmdct_p2.bmp", n + 4);
  ExpectWav(base + "_quants_p1.wav", n + 4, 2, 2);
  ExpectWav(base + "_quants_p2.wav", n + 4, 2, 2);
  for (const char* s : {"_sm_man.wav", "_sm_bitr.wav", "_sm_corr.wav"}) ExpectWav(base + s, n, 1, 1);

  const std::vector<std::string> log = Lines(base + "_log.txt");
  ASSERT_EQ(log.size(), 2u);
  // rfind with position 0 tests only for a prefix.
  EXPECT_EQ(log[0].rfind(base + ", Pass: 1, Bitrate: ", 0), 0u);
  EXPECT_EQ(log[1].rfind(base + ", Pass: 2, Bitrate: ", 0), 0u);

  const std::vector<std::string> curve = Lines(base + "_corr_0.txt");
  ASSERT_EQ(curve.size(), n);
  EXPECT_EQ(curve[0].rfind("Fr N, 0, man, 4, size, ", 0), 0u) << curve[0];
  EXPECT_NE(curve[0].find(", corr state '"), std::string::npos);
  const std::vector<std::string> pass = Lines(base + "_corr_1.txt");
  ASSERT_EQ(pass.size(), n);
  // The stand-in codes 16 bytes a frame; a block's first frame adds its 12 header bytes.
  EXPECT_EQ(pass[0], "28, 9646.875000");
  EXPECT_EQ(pass[1], "16, 5512.500000");
}

// A dump that cannot be written fails the run with its name; the encoded
// output is made all the same.
TEST_F(DriverTest, DumpThatCannotBeWrittenFailsTheRun) {
  const std::string input = WriteInput("in.wav", 44100);
  for (const char* dump : {"in_hit.wav", "in_corr_1.txt", "in_log.txt"}) {
    SCOPED_TRACE(dump);
    // A directory created at the dump's path makes the open fail; stderr must name the path with
    // the system's error text, and the output file must still read back whole.
    std::filesystem::remove(dir_.sub(dump));  // left by the case before
    std::filesystem::create_directory(dir_.sub(dump));
    FakeLibs libs;
    libs.corrResults = {0, 1};
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run({input, dir_.sub("out.kest"), "0", "debug"}, libs), kest::kExitFileFailure);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot write " + dir_.sub(dump) + ": Is a directory"), std::string::npos) << err;
    EXPECT_TRUE(ReadKest(dir_.sub("out.kest")).ok);
    std::filesystem::remove(dir_.sub(dump));
  }
}

}  // namespace
}  // namespace blockcoder_test
