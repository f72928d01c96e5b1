/*
 * Checks WaveFile from both sides. Open reads RIFF/WAVE and FORM AIFF/AIFC headers into a channel
 * count, a rate, a sample format, tags and the place and size of the sample data. ReadFloat and
 * ReadInt then deliver stereo frames from that data, which are clipped floats in [-1, 1] or
 * left-aligned 32-bit integers. Requested slots past the data are filled with zeros and framesDone
 * counts what was delivered. Create, the setters, WriteFloat and Close write a WAV that Open must
 * read back. The cases cover damaged or unknown sizes, refused formats and reads that cross the
 * internal refills.
 */
#include "encoder/wave_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "encoder/audio_files.h"
#include "support/scratch_dir.h"

using namespace testfiles;
using kest::WaveFile;

namespace {

// memcpy gives the bit pattern without breaking aliasing rules, so a NaN reaches the file exactly.
uint32_t FloatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
uint64_t DoubleBits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// The step of a left-aligned 32-bit sample once it is scaled to float.
const float kTwoPowM31 = 1.0f / 2147483648.0f;

struct DecodeCase {
  const char* name;
  Bytes file;
  int kind;
  float expect[4];  // L0, R0, L1, R1
};

std::vector<DecodeCase> DecodeCases() {
  std::vector<DecodeCase> cases;
  const Bytes pcm16 = {0xFF, 0x7F, 0x00, 0x80, 0x01, 0x00, 0xFF, 0xFF};
  // 16-bit integers scale by 1/32768, so the most negative value reads as -1.0.
  const float pcm16Expect[4] = {32767.0f / 32768, -1.0f, 1.0f / 32768, -1.0f / 32768};
  const Bytes pcm24 = {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
  // 24-bit samples are left-aligned into 32 bits and scaled by 2^-31, so the largest one reads as
  // 0x7FFFFF00 × 2^-31 = 1 − 2^-23.
  const float pcm24Expect[4] = {float(0x7FFFFF00) * kTwoPowM31, -1.0f, std::ldexp(1.0f, -23),
                                -std::ldexp(1.0f, -23)};
  Bytes f32;
  for (float v : {0.25f, -0.5f, 2.0f, std::numeric_limits<float>::quiet_NaN()}) Le(f32, FloatBits(v), 4);
  // Float samples pass through unchanged except that 2.0 is clipped to 1.0 and NaN reads as 0.
  const float f32Expect[4] = {0.25f, -0.5f, 1.0f, 0.0f};

  // 8-bit WAV samples are unsigned with 0x80 as zero, as the WAV format has them.
  cases.push_back({"wav8", SimpleWav(1, 2, 44100, 8, {0x80, 0xFF, 0x00, 0x7F}), WaveFile::kRiffWave,
                   {0.0f, 127.0f / 128, -1.0f, -1.0f / 128}});
  cases.push_back({"wav16", SimpleWav(1, 2, 44100, 16, pcm16), WaveFile::kRiffWave,
                   {pcm16Expect[0], pcm16Expect[1], pcm16Expect[2], pcm16Expect[3]}});
  cases.push_back({"wav24", SimpleWav(1, 2, 44100, 24, pcm24), WaveFile::kRiffWave,
                   {pcm24Expect[0], pcm24Expect[1], pcm24Expect[2], pcm24Expect[3]}});
  Bytes pcm32;
  for (uint32_t v : {0x40000000u, 0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) Le(pcm32, v, 4);
  // 0x7FFFFFFF rounds to 2^31 in single precision.
  cases.push_back({"wav32", SimpleWav(1, 2, 44100, 32, pcm32), WaveFile::kRiffWave,
                   {0.5f, -1.0f, 1.0f, -kTwoPowM31}});
  cases.push_back({"wavFloat32", SimpleWav(3, 2, 44100, 32, f32), WaveFile::kRiffWave,
                   {f32Expect[0], f32Expect[1], f32Expect[2], f32Expect[3]}});
  Bytes f64;
  for (double v : {0.125, -0.75, -3.0, 1.0 / 3.0}) Le(f64, DoubleBits(v), 8);
  // -3.0 is clipped to -1.0 and 1/3 is narrowed to float.
  cases.push_back({"wavFloat64", SimpleWav(3, 2, 44100, 64, f64), WaveFile::kRiffWave,
                   {0.125f, -0.75f, -1.0f, float(1.0 / 3.0)}});
  // The extensible format's sub-format (1 here, 3 in the next case) picks integer or float
  // samples, the same as a plain format tag.
  cases.push_back({"wavExtensible24",
                   RiffFile({RiffChunk("fmt ", ExtensibleFmtBody(2, 44100, 24, 1)), RiffChunk("data", pcm24)}),
                   WaveFile::kRiffWave,
                   {pcm24Expect[0], pcm24Expect[1], pcm24Expect[2], pcm24Expect[3]}});
  cases.push_back({"wavExtensibleFloat",
                   RiffFile({RiffChunk("fmt ", ExtensibleFmtBody(2, 44100, 32, 3)), RiffChunk("data", f32)}),
                   WaveFile::kRiffWave,
                   {f32Expect[0], f32Expect[1], f32Expect[2], f32Expect[3]}});
  // The same 16-bit values stored big-endian, so the expected values are the same as for wav16.
  cases.push_back({"aiff16",
                   FormFile("AIFF", {AiffChunk("COMM", CommBody(2, 2, 16, 44100, false)),
                                     AiffChunk("SSND", SsndBody({0x7F, 0xFF, 0x80, 0x00, 0x00, 0x01, 0xFF, 0xFF}))}),
                   WaveFile::kAiff,
                   {pcm16Expect[0], pcm16Expect[1], pcm16Expect[2], pcm16Expect[3]}});
  // AIFF 8-bit samples are signed, unlike WAV's.
  cases.push_back({"aiff8",
                   FormFile("AIFF", {AiffChunk("COMM", CommBody(2, 2, 8, 44100, false)),
                                     AiffChunk("SSND", SsndBody({0x7F, 0x80, 0x00, 0xFF}))}),
                   WaveFile::kAiff,
                   {127.0f / 128, -1.0f, 0.0f, -1.0f / 128}});
  cases.push_back({"aiff24",
                   FormFile("AIFF", {AiffChunk("COMM", CommBody(2, 2, 24, 44100, false)),
                                     AiffChunk("SSND", SsndBody({0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x00,
                                                                 0x01, 0xFF, 0xFF, 0xFF}))}),
                   WaveFile::kAiff,
                   {pcm24Expect[0], pcm24Expect[1], pcm24Expect[2], pcm24Expect[3]}});
  // sowt stores little-endian samples in an AIFC, so the WAV byte order gives the same values and
  // its own kind.
  cases.push_back({"aifcSowt16",
                   FormFile("AIFC", {AiffChunk("COMM", CommBody(2, 2, 16, 44100, true)),
                                     AiffChunk("SSND", SsndBody(pcm16))}),
                   WaveFile::kAifcSowt,
                   {pcm16Expect[0], pcm16Expect[1], pcm16Expect[2], pcm16Expect[3]}});
  cases.push_back({"aifcSowt8",
                   FormFile("AIFC", {AiffChunk("COMM", CommBody(2, 2, 8, 44100, true)),
                                     AiffChunk("SSND", SsndBody({0x7F, 0x80, 0x00, 0xFF}))}),
                   WaveFile::kAifcSowt,
                   {127.0f / 128, -1.0f, 0.0f, -1.0f / 128}});
  return cases;
}

class WaveFileTest : public ::testing::Test {
 protected:
  std::string Put(const Bytes& bytes, const std::string& name = "in") {
    // Every call with the default name writes over the same file.
    const std::string path = dir_.sub(name);
    WriteFile(path, bytes);
    return path;
  }
  ScratchDir dir_;
};

TEST_F(WaveFileTest, SamplesOfEveryFormatReadBackWithTheirScaling) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE(c.name);
    WaveFile w;
    ASSERT_EQ(w.Open(Put(c.file).c_str()), 1);
    EXPECT_EQ(w.kind(), c.kind);
    EXPECT_EQ(w.channels(), 2);
    EXPECT_EQ(w.totalFrames(), 2u);
    // The 9s show that the third slot, past the two frames, is written to 0.
    float left[3] = {9, 9, 9}, right[3] = {9, 9, 9};
    ASSERT_EQ(w.ReadFloat(left, right, 3), 2);
    EXPECT_EQ(left[0], c.expect[0]);
    EXPECT_EQ(right[0], c.expect[1]);
    EXPECT_EQ(left[1], c.expect[2]);
    EXPECT_EQ(right[1], c.expect[3]);
    EXPECT_EQ(left[2], 0.0f);
    EXPECT_EQ(right[2], 0.0f);
    EXPECT_EQ(w.framesDone(), 2u);
    // Once every frame is delivered, further reads return 0.
    EXPECT_EQ(w.ReadFloat(left, right, 3), 0);
  }
}

TEST_F(WaveFileTest, IntegerReadsAreLeftAligned) {
  WaveFile w;
  ASSERT_EQ(w.Open(Put(SimpleWav(1, 2, 44100, 24, {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80})).c_str()), 1);
  int32_t left[1], right[1];
  ASSERT_EQ(w.ReadInt(left, right, 1), 1);
  // ReadInt shifts 24-bit samples into the top of an int32, so the largest becomes 0x7FFFFF00 and
  // the smallest INT32_MIN.
  EXPECT_EQ(left[0], 0x7FFFFF00);
  EXPECT_EQ(right[0], INT32_MIN);
}

TEST_F(WaveFileTest, AiffSampleRatesComeFromTheExtendedFloat) {
  // Each rate passes through the 80-bit extended float of the COMM chunk; 2 checks the smallest
  // exponents.
  for (uint32_t rate : {44100u, 48000u, 8000u, 22050u, 11025u, 96000u, 192000u, 2u}) {
    SCOPED_TRACE(rate);
    WaveFile w;
    ASSERT_EQ(w.Open(Put(FormFile("AIFF", {AiffChunk("COMM", CommBody(2, 0, 16, rate, false)),
                                           AiffChunk("SSND", SsndBody({}))}))
                         .c_str()),
              1);
    EXPECT_EQ(w.sampleRate(), rate);
  }
  // 3.5 (exponent 0x4000, mantissa 0xE0...) rounds half up to 4.
  Bytes comm = {0, 2, 0, 0, 0, 0, 0, 16, 0x40, 0x00, 0xE0, 0, 0, 0, 0, 0, 0, 0};
  WaveFile w;
  // A file with no SSND chunk still opens, with no frames.
  ASSERT_EQ(w.Open(Put(FormFile("AIFF", {AiffChunk("COMM", comm)})).c_str()), 1);
  EXPECT_EQ(w.sampleRate(), 4u);
  EXPECT_EQ(w.totalFrames(), 0u);
}

TEST_F(WaveFileTest, BadContainersAndFormatsAreRefused) {
  const Bytes pcm = {1, 2, 3, 4};
  Bytes shortFmt = FmtBody(1, 2, 44100, 16);
  // Cut two bytes short of the 16 that every fmt body needs.
  shortFmt.resize(14);
  Bytes aifcOther = CommBody(2, 1, 16, 44100, true);
  // Offset 18 follows the 18 bytes of a plain AIFF COMM body, so this overwrites the AIFC
  // compression type.
  std::memcpy(aifcOther.data() + 18, "NONE", 4);
  Bytes riffx = SimpleWav(1, 2, 44100, 16, pcm);
  // Changes the RIFF id at offset 0; the next case changes the form type at offset 8.
  std::memcpy(riffx.data(), "RIFX", 4);
  Bytes wavx = SimpleWav(1, 2, 44100, 16, pcm);
  std::memcpy(wavx.data() + 8, "WAVX", 4);
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"empty", {}},
      {"three bytes", {'R', 'I', 'F'}},
      {"not RIFF or FORM", riffx},
      {"RIFF without WAVE", wavx},
      {"fmt shorter than 16", RiffFile({RiffChunk("fmt ", shortFmt), RiffChunk("data", pcm)})},
      {"zero channels", SimpleWav(1, 0, 44100, 16, pcm)},
      {"zero bits", SimpleWav(1, 2, 44100, 0, pcm)},
      {"integer samples wider than 32 bits", SimpleWav(1, 2, 44100, 40, pcm)},
      {"float samples of 16 bits", SimpleWav(3, 2, 44100, 16, pcm)},
      {"FORM neither AIFF nor AIFC", FormFile("AIFX", {AiffChunk("COMM", CommBody(2, 1, 16, 44100, false))})},
      {"AIFC other than sowt", FormFile("AIFC", {AiffChunk("COMM", aifcOther), AiffChunk("SSND", SsndBody(pcm))})},
      {"AIFF zero channels",
       FormFile("AIFF", {AiffChunk("COMM", CommBody(0, 1, 16, 44100, false)), AiffChunk("SSND", SsndBody(pcm))})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaveFile w;
    EXPECT_EQ(w.Open(Put(c.file).c_str()), 0);
    EXPECT_FALSE(w.reading());
    float l[4], r[4];
    EXPECT_EQ(w.ReadFloat(l, r, 4), 0);
    // l starts out uninitialised, so this shows that a refused file's read still zeroes the
    // requested slots.
    EXPECT_EQ(l[3], 0.0f);
  }
  WaveFile missing;
  EXPECT_EQ(missing.Open(dir_.sub("no-such-file").c_str()), 0);
  EXPECT_EQ(missing.fileLength(), 0u);
  EXPECT_EQ(missing.totalFrames(), 0u);
  // A file that fails to open keeps the defaults of 2 channels and 44100 Hz.
  EXPECT_EQ(missing.channels(), 2);
  EXPECT_EQ(missing.sampleRate(), 44100u);
}

TEST_F(WaveFileTest, InfoTagsBeforeTheFormatAreReadAndPadBytesSkipped) {
  Bytes info;
  Id(info, "INFO");
  Append(info, RiffChunk("ISFT", {'k', 'e', 's', 't', '!'}));  // odd size: a pad byte follows
  Append(info, RiffChunk("INAM", {'T', 'u', 'n', 'e'}));
  Append(info, RiffChunk("IXYZ", {'z'}));
  const Bytes data = Pcm16Stereo(3, [](int i, int ch) { return i * 100 + ch; });
  // The 3-byte junk chunk is followed by a pad byte, and the walk must step over it to reach fmt.
  const Bytes file = RiffFile({RiffChunk("LIST", info), RiffChunk("junk", {1, 2, 3}),
                               RiffChunk("fmt ", FmtBody(1, 2, 32000, 16)), RiffChunk("data", data)});
  WaveFile w;
  ASSERT_EQ(w.Open(Put(file).c_str()), 1);
  EXPECT_EQ(w.GetTag(WaveFile::kSoftware), std::optional<std::string>("kest!"));
  EXPECT_EQ(w.GetTag(WaveFile::kName), std::optional<std::string>("Tune"));
  // An INFO tag that is not present gives nullopt, and the unknown IXYZ is ignored.
  EXPECT_FALSE(w.GetTag(WaveFile::kArtist).has_value());
  EXPECT_EQ(w.sampleRate(), 32000u);
  EXPECT_EQ(w.totalFrames(), 3u);
  float l[3], r[3];
  ASSERT_EQ(w.ReadFloat(l, r, 3), 3);
  // Frame 2 holds 2 × 100 + channel, so 200 and 201.
  EXPECT_EQ(l[2], 200.0f / 32768);
  EXPECT_EQ(r[2], 201.0f / 32768);
}

TEST_F(WaveFileTest, ChunksAreTakenOnlyUpToTheEndOfTheFile) {
  const Bytes data = Pcm16Stereo(10, [](int i, int) { return i; });
  Bytes file = SimpleWav(1, 2, 44100, 16, data);
  // RIFF size and data size both claim 1000 bytes more than the file has.
  Bytes longer = file;
  const uint32_t riff = uint32_t(file.size() - 8 + 1000), dataClaim = uint32_t(data.size() + 1000);
  std::memcpy(longer.data() + 4, &riff, 4);
  // In this 44-byte header the data size is at offset 40 and the RIFF size at offset 4.
  std::memcpy(longer.data() + 40, &dataClaim, 4);
  WaveFile w;
  ASSERT_EQ(w.Open(Put(longer).c_str()), 1);
  // The samples start right after the 44-byte header, and the size is cut to the bytes that are
  // really there.
  EXPECT_EQ(w.dataStart(), 44u);
  EXPECT_EQ(w.dataSize(), data.size());
  EXPECT_EQ(w.totalFrames(), 10u);
}

// A RIFF or FORM size smaller than the file's chunks (writers that get it
// wrong): up to and including the first data chunk the chunks are taken as
// their own sizes say, within the file; after it the RIFF size ends the
// walk.
TEST_F(WaveFileTest, ContainerSizeTooSmallStillReadsTheWholeDataChunk) {
  const int frames = 300;
  const Bytes data = Pcm16Stereo(frames, [](int i, int ch) { return i * 5 - ch * 333; });
  auto withSize = [](Bytes file, uint32_t size, bool bigEndian) {
    // Writes the container size at offset 4, big-endian for FORM and little-endian for RIFF.
    for (int i = 0; i < 4; ++i) file[4 + size_t(i)] = uint8_t(size >> (bigEndian ? 24 - 8 * i : 8 * i));
    return file;
  };
  const Bytes wav = SimpleWav(1, 2, 44100, 16, data);
  Bytes trailing = wav;  // a format chunk of another kind after the RIFF's end
  Append(trailing, RiffChunk("fmt ", FmtBody(1, 1, 8000, 8)));
  Bytes aiffData;
  // Swaps each byte pair, so the AIFF holds the same 16-bit samples big-endian.
  for (size_t i = 0; i < data.size(); i += 2) aiffData.insert(aiffData.end(), {data[i + 1], data[i]});
  const Bytes aiff = FormFile("AIFF", {AiffChunk("COMM", CommBody(2, frames, 16, 44100, false)),
                                       AiffChunk("SSND", SsndBody(aiffData))});
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"RIFF size ending inside the data", withSize(wav, 36 + 100, false)},
      {"RIFF size ending before the data chunk", withSize(wav, 4 + 24, false)},
      {"RIFF size ending inside the format chunk", withSize(wav, 4 + 10, false)},
      {"RIFF size 4", withSize(wav, 4, false)},
      {"RIFF size right, a chunk after it", trailing},
      {"FORM size ending inside the sound", withSize(aiff, 4 + 26 + 100, true)},
      {"FORM size ending before the sound", withSize(aiff, 4 + 26, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaveFile w;
    EXPECT_EQ(w.Open(Put(c.file).c_str()), 1);
    EXPECT_EQ(w.channels(), 2);
    EXPECT_EQ(w.sampleRate(), 44100u);
    EXPECT_EQ(w.totalFrames(), uint32_t(frames));
    // Without the right count the reads below would only pile up follow-on failures.
    if (w.totalFrames() != uint32_t(frames)) continue;
    std::vector<float> l(frames), r(frames);
    ASSERT_EQ(w.ReadFloat(l.data(), r.data(), frames), frames);
    EXPECT_EQ(l[frames - 1], float((frames - 1) * 5) / 32768);
    EXPECT_EQ(r[frames - 1], float((frames - 1) * 5 - 333) / 32768);
  }
}

TEST_F(WaveFileTest, OnlyTheFirstDataChunkIsUsed) {
  const Bytes first = Pcm16Stereo(2, [](int, int) { return 1000; });
  const Bytes second = Pcm16Stereo(5, [](int, int) { return -7; });
  WaveFile w;
  ASSERT_EQ(w.Open(Put(RiffFile({RiffChunk("fmt ", FmtBody(1, 2, 44100, 16)), RiffChunk("data", first),
                                 RiffChunk("data", second)}))
                       .c_str()),
            1);
  EXPECT_EQ(w.totalFrames(), 2u);
  float l[8], r[8];
  EXPECT_EQ(w.ReadFloat(l, r, 8), 2);
  // The second data chunk's -7s never appear; slot 2 is filled with zeros instead.
  EXPECT_EQ(l[1], 1000.0f / 32768);
  EXPECT_EQ(l[2], 0.0f);
}

TEST_F(WaveFileTest, ReadingPastTheEndDeliversWhatIsLeftAndZeros) {
  WaveFile w;
  ASSERT_EQ(w.Open(Put(SimpleWav(1, 2, 44100, 16, Pcm16Stereo(100, [](int i, int ch) { return i + 1 + ch; })))
                       .c_str()),
            1);
  std::vector<float> l(8192, 5.0f), r(8192, 5.0f);
  EXPECT_EQ(w.ReadFloat(l.data(), r.data(), 8192), 100);
  EXPECT_EQ(l[99], 100.0f / 32768);
  EXPECT_EQ(r[99], 101.0f / 32768);
  // The slots started at 5.0, so a sum of 0 shows that the stale values were replaced.
  for (int i = 100; i < 8192; ++i) ASSERT_EQ(l[i] + r[i], 0.0f) << i;
  EXPECT_EQ(w.framesDone(), 100u);
}

TEST_F(WaveFileTest, LongInputsReadAcrossTransferRefills) {
  // 16-bit stereo and 24-bit stereo, both longer than several 64 KiB refills,
  // read in requests that do not line up with the refills.
  for (int bits : {16, 24}) {
    SCOPED_TRACE(bits);
    const int frames = 40000;
    const int b = bits / 8;
    Bytes data;
    for (int i = 0; i < frames; ++i) {
      // The values stay within ±10000, so they fit 16 bits; Le writes the low b bytes of the
      // two's-complement value.
      for (int ch = 0; ch < 2; ++ch) Le(data, uint32_t(int32_t((i * 31 + ch * 7) % 20000 - 10000)), b);
    }
    WaveFile w;
    ASSERT_EQ(w.Open(Put(SimpleWav(1, 2, 44100, uint16_t(bits), data)).c_str()), 1);
    std::vector<float> l(8192), r(8192);
    int seen = 0;
    while (seen < frames) {
      // 3001 frames is not a factor of the refill size, so requests cross refills at different
      // points.
      const int want = 3001;
      const int got = w.ReadFloat(l.data(), r.data(), want);
      ASSERT_EQ(got, std::min(want, frames - seen));
      for (int k = 0; k < got; ++k) {
        const int i = seen + k;
        // 8388608 is 2^23, the scale of a 24-bit sample.
        const float scale = bits == 16 ? 1.0f / 32768 : 1.0f / 8388608;
        ASSERT_EQ(l[k], float((i * 31) % 20000 - 10000) * scale) << i;
        ASSERT_EQ(r[k], float((i * 31 + 7) % 20000 - 10000) * scale) << i;
      }
      seen += got;
    }
    EXPECT_EQ(w.framesDone(), uint32_t(frames));
  }
}

TEST_F(WaveFileTest, MonoFillsTheFirstChannelOnly) {
  Bytes data;
  for (int v : {100, -200, 300}) Le(data, uint16_t(int16_t(v)), 2);
  WaveFile w;
  ASSERT_EQ(w.Open(Put(SimpleWav(1, 1, 22050, 16, data)).c_str()), 1);
  EXPECT_EQ(w.channels(), 1);
  float l[3], r[3] = {4, 4, 4};
  ASSERT_EQ(w.ReadFloat(l, r, 3), 3);
  EXPECT_EQ(l[1], -200.0f / 32768);
  // A mono file writes 0 into the right channel and never duplicates the left.
  EXPECT_EQ(r[1], 0.0f);
}

// Interleaved stereo samples of `bytes` bytes each, big- or little-endian,
// from 24-bit values (the top bytes of each value when fewer than 3).
Bytes Samples24(const std::vector<int32_t>& v, int bytes, bool bigEndian) {
  Bytes b;
  for (int32_t x : v) {
    // For 2 bytes the value shifts right by 8 and keeps its top 16 bits; for 3 bytes it is
    // unchanged.
    const uint32_t top = uint32_t(x) >> (8 * (3 - bytes));
    if (bigEndian) {
      Be(b, top, bytes);
    } else {
      Le(b, top, bytes);
    }
  }
  return b;
}

// The same audio stored in several layouts reads the same samples: an SSND
// offset, an odd-length chunk with its pad byte before the sound, a RIFF
// size left unknown by a streaming writer, and samples narrower than their
// bytes (20 bits in 3, 12 in 2), which sit left-justified in them.
TEST_F(WaveFileTest, SameAudioReadsTheSameInEveryLayout) {
  const int frames = 600;
  std::vector<int32_t> v20, v12;  // 24-bit values with 20 and 12 significant bits
  for (int i = 0; i < 2 * frames; ++i) {
    // The values lie in [-8000000, 7999999], inside the signed 24-bit range.
    const int32_t x = int32_t((i * 104729) % 16000000) - 8000000;
    v20.push_back(x & ~0xF);
    // Clearing the low 12 bits leaves 12 significant bits in the top 16, so the 2-byte form loses
    // nothing.
    v12.push_back(x & ~0xFFF);
  }
  const Bytes wav20 = Samples24(v20, 3, false), aiff20 = Samples24(v20, 3, true);
  const Bytes wav12 = Samples24(v12, 2, false), aiff12 = Samples24(v12, 2, true);
  Bytes streamed = SimpleWav(1, 2, 44100, 24, wav20);
  // Both sizes at zero, or both at 0xFFFFFFFF below, must still read every sample up to the end of
  // the file.
  std::memset(streamed.data() + 4, 0, 4);   // RIFF size 0
  std::memset(streamed.data() + 40, 0, 4);  // data size 0
  Bytes unsized = SimpleWav(1, 2, 44100, 24, wav20);
  std::memset(unsized.data() + 4, 0xFF, 4);
  std::memset(unsized.data() + 40, 0xFF, 4);
  Bytes name = {'a', 'b', 'c'};
  const struct {
    const char* name;
    Bytes reference;  // 24- or 16-bit WAV
    Bytes file;
  } cases[] = {
      {"AIFF with an SSND offset", SimpleWav(1, 2, 44100, 24, wav20),
       FormFile("AIFF", {AiffChunk("COMM", CommBody(2, frames, 24, 44100, false)),
                         AiffChunk("SSND", SsndBody(aiff20, 12))})},
      {"AIFF 16-bit with an SSND offset", SimpleWav(1, 2, 44100, 16, wav12),
       FormFile("AIFF", {AiffChunk("COMM", CommBody(2, frames, 16, 44100, false)),
                         AiffChunk("SSND", SsndBody(aiff12, 4))})},
      {"AIFF with an odd chunk before the sound", SimpleWav(1, 2, 44100, 24, wav20),
       FormFile("AIFF", {AiffChunk("COMM", CommBody(2, frames, 24, 44100, false)), AiffChunk("NAME", name),
                         Bytes{0}, AiffChunk("SSND", SsndBody(aiff20))})},
      {"WAV of 20 bits in 3 bytes", SimpleWav(1, 2, 44100, 24, wav20), SimpleWav(1, 2, 44100, 20, wav20)},
      {"AIFF of 20 bits in 3 bytes", SimpleWav(1, 2, 44100, 24, wav20),
       FormFile("AIFF", {AiffChunk("COMM", CommBody(2, frames, 20, 44100, false)),
                         AiffChunk("SSND", SsndBody(aiff20))})},
      {"WAV of 12 bits in 2 bytes", SimpleWav(1, 2, 44100, 16, wav12), SimpleWav(1, 2, 44100, 12, wav12)},
      {"WAV with RIFF and data sizes 0", SimpleWav(1, 2, 44100, 24, wav20), streamed},
      {"WAV with RIFF and data sizes 0xFFFFFFFF", SimpleWav(1, 2, 44100, 24, wav20), unsized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaveFile ref, w;
    ASSERT_EQ(ref.Open(Put(c.reference, "ref").c_str()), 1);
    ASSERT_EQ(w.Open(Put(c.file).c_str()), 1);
    ASSERT_EQ(w.totalFrames(), uint32_t(frames));
    // One frame more than the file has, so the counts show the reads stop at 600.
    std::vector<float> rl(frames + 1), rr(frames + 1), l(frames + 1), r(frames + 1);
    ASSERT_EQ(ref.ReadFloat(rl.data(), rr.data(), frames + 1), frames);
    ASSERT_EQ(w.ReadFloat(l.data(), r.data(), frames + 1), frames);
    EXPECT_TRUE(l == rl && r == rr);
    // Without this check, two readers that both delivered silence would compare equal.
    EXPECT_NE(rl[1], 0.0f);
  }
}

TEST_F(WaveFileTest, FormatCountsAndSizesAreReadWhole) {
  const Bytes pcm = Pcm16Stereo(2, [](int i, int ch) { return i + ch; });
  {
    // The AIFF channel count is a 16-bit number: 258 is not 2.
    WaveFile w;
    // 258 channels × 2 bytes = 516 bytes per frame, so 1032 bytes make 2 frames.
    ASSERT_EQ(w.Open(Put(FormFile("AIFF", {AiffChunk("COMM", CommBody(258, 1, 16, 44100, false)),
                                           AiffChunk("SSND", SsndBody(Bytes(516 * 2, 0)))}))
                         .c_str()),
              1);
    EXPECT_EQ(w.channels(), 258);
    EXPECT_EQ(w.totalFrames(), 2u);
  }
  {
    // Coded WAV formats are reported as they are, so a reader can refuse
    // them; an extensible format without its sub-format is unknown.
    const struct {
      Bytes fmt;
      uint16_t format;
    } formats[] = {{FmtBody(2, 2, 44100, 16), 2},
                   {FmtBody(6, 2, 44100, 8), 6},
                   {FmtBody(1, 2, 44100, 16), WaveFile::kFormatPcm},
                   {FmtBody(3, 2, 44100, 32), WaveFile::kFormatFloat},
                   {ExtensibleFmtBody(2, 44100, 16, 1), WaveFile::kFormatPcm},
                   {ExtensibleFmtBody(2, 44100, 32, 3), WaveFile::kFormatFloat},
                   {ExtensibleFmtBody(2, 44100, 16, 2), 2},
                   {FmtBody(0xFFFE, 2, 44100, 16), 0}};
    for (const auto& f : formats) {
      WaveFile w;
      ASSERT_EQ(w.Open(Put(RiffFile({RiffChunk("fmt ", f.fmt), RiffChunk("data", pcm)})).c_str()), 1);
      EXPECT_EQ(w.sampleFormat(), f.format);
    }
  }
  {
    // An SSND chunk too short for its two words holds no samples.
    WaveFile w;
    ASSERT_EQ(w.Open(Put(FormFile("AIFF", {AiffChunk("COMM", CommBody(2, 2, 16, 44100, false)),
                                           AiffChunk("SSND", {})}))
                         .c_str()),
              1);
    // SSND begins with an offset and a block size of 4 bytes each; an empty body holds neither.
    EXPECT_EQ(w.totalFrames(), 0u);
  }
  {
    // A COMM chunk too short to describe the sound is refused.
    WaveFile w;
    EXPECT_EQ(w.Open(Put(FormFile("AIFF", {AiffChunk("COMM", {}), AiffChunk("SSND", SsndBody(pcm))})).c_str()), 0);
  }
}

TEST_F(WaveFileTest, TruncatedAndDamagedHeadersNeverCrash) {
  const Bytes pcm = Pcm16Stereo(16, [](int i, int ch) { return i * 3 - ch; });
  Bytes info;
  Id(info, "INFO");
  Append(info, RiffChunk("ICMT", {'a', 'b', 'c'}));
  const std::vector<Bytes> sources = {
      RiffFile({RiffChunk("LIST", info), RiffChunk("fmt ", FmtBody(1, 2, 44100, 16)), RiffChunk("data", pcm)}),
      FormFile("AIFF", {AiffChunk("COMM", CommBody(2, 16, 16, 44100, false)), AiffChunk("SSND", SsndBody(pcm))}),
      FormFile("AIFC", {AiffChunk("COMM", CommBody(2, 16, 16, 44100, true)), AiffChunk("SSND", SsndBody(pcm, 6))}),
  };
  uint32_t x = 12345;
  auto next = [&x] { return x = x * 1664525u + 1013904223u; };
  const std::string path = dir_.sub("damaged");
  std::vector<float> l(64), r(64);
  for (const Bytes& src : sources) {
    std::vector<Bytes> variants;
    // Every truncation of the source, from empty up to one byte short.
    for (size_t len = 0; len < src.size(); ++len) variants.emplace_back(src.begin(), src.begin() + long(len));
    for (int k = 0; k < 400; ++k) {
      Bytes m = src;
      const int flips = 1 + int(next() % 4);
      // One to four bytes changed within the first 96 bytes (or within the file if it is shorter),
      // where the headers are.
      for (int f = 0; f < flips; ++f) m[(next() >> 8) % 96 % m.size()] = uint8_t(next() >> 24);
      variants.push_back(m);
    }
    for (const Bytes& v : variants) {
      WriteFile(path, v);
      WaveFile w;
      if (w.Open(path.c_str()) == 0) {
        EXPECT_FALSE(w.reading());
        continue;
      }
      const uint32_t total = w.totalFrames();
      const int got = w.ReadFloat(l.data(), r.data(), 64);
      // An opened file must deliver exactly min(64, totalFrames) frames, and every sample must
      // stay in [-1, 1].
      ASSERT_EQ(uint32_t(got), std::min<uint32_t>(64, total));
      for (float s : l) ASSERT_TRUE(s >= -1.0f && s <= 1.0f);
    }
  }
}

TEST_F(WaveFileTest, WrittenFilesReadBackWithTheirTagsAndSamples) {
  struct Case {
    int channels, bits, rate;
  };
  for (Case c : {Case{2, 16, 22050}, Case{1, 8, 8000}, Case{2, 24, 48000}, Case{2, 32, 44100}}) {
    SCOPED_TRACE(c.bits);
    const std::string path = dir_.sub("written.wav");
    // 70001 frames of 8-bit mono is an odd number of data bytes, which needs a pad byte.
    const int frames = 70001;  // several transfer buffers, odd data length for 8-bit mono
    std::vector<float> l(frames), r(frames);
    for (int i = 0; i < frames; ++i) {
      l[i] = float(std::sin(i * 0.01) * 0.9);
      r[i] = float(i % 7) / 7.0f - 0.5f;
    }
    l[0] = 1.0f;  // the largest value holds at the top of the range
    {
      WaveFile w;
      ASSERT_EQ(w.Create(path.c_str()), 1);
      EXPECT_EQ(w.SetChannels(c.channels), c.channels);
      EXPECT_EQ(w.SetBits(c.bits), c.bits);
      EXPECT_EQ(w.SetRate(c.rate), c.rate);
      w.SetTag(WaveFile::kName, "Round trip");
      w.SetDate(2009, 11, 25);
      EXPECT_EQ(w.WriteFloat(l.data(), r.data(), frames), frames);
      // Once samples are written, the setter returns the format already in use and leaves it
      // unchanged.
      EXPECT_EQ(w.SetBits(8), c.bits);  // the format is fixed once samples are written
      w.Close();
    }
    WaveFile in;
    ASSERT_EQ(in.Open(path.c_str()), 1);
    EXPECT_EQ(in.channels(), c.channels);
    EXPECT_EQ(in.bitsPerSample(), c.bits);
    EXPECT_EQ(in.sampleRate(), uint32_t(c.rate));
    EXPECT_EQ(in.totalFrames(), uint32_t(frames));
    EXPECT_EQ(in.GetTag(WaveFile::kName), std::optional<std::string>("Round trip"));
    // SetDate's year, month and day come back as a year-month-day text tag.
    EXPECT_EQ(in.GetTag(WaveFile::kDate), std::optional<std::string>("2009-11-25"));
    std::vector<float> gl(frames), gr(frames);
    ASSERT_EQ(in.ReadFloat(gl.data(), gr.data(), frames), frames);
    const double top = std::ldexp(1.0, c.bits - 1);
    for (int i = 0; i < frames; ++i) {
      // Writing scales by 2^(bits−1) − 1 and reading divides by 2^(bits−1). For 16 bits, 1.0 is
      // written as 32767 and read back as 32767/32768.
      const double want = std::round(double(l[i]) * (top - 1)) / top;
      ASSERT_NEAR(gl[i], want, 1e-7) << i;
      if (c.channels == 2) {
        ASSERT_NEAR(gr[i], std::round(double(r[i]) * (top - 1)) / top, 1e-7) << i;
      }
    }
  }
}

}  // namespace
