#include "encoder/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <vector>

#include "encoder/audio_files.h"
#include "support/scratch_dir.h"

using namespace testfiles;
using kest::InputDecay;
using kest::RefillInput;
using kest::WaveFile;

namespace {

constexpr int kLookBack = 512;
constexpr int kNew = 8192;
constexpr int kBuffer = kLookBack + kNew;

int16_t SampleValue(int i, int ch) { return int16_t((i * 37 + ch * 1001) % 30000 - 15000); }
float SampleFloat(int i, int ch) { return float(SampleValue(i, ch)) / 32768.0f; }

class RefillTest : public ::testing::Test {
 protected:
  void OpenInput(int frames) {
    const std::string path = dir_.sub("in.wav");
    WriteFile(path, SimpleWav(1, 2, 44100, 16, Pcm16Stereo(frames, SampleValue)));
    ASSERT_EQ(input_.Open(path.c_str()), 1);
  }
  // The first chunk's two refills, as the encoder does them at the start.
  void FirstFill() {
    RefillInput(decay_, input_, channels_, kNew, kLookBack);
    RefillInput(decay_, input_, channels_, kLookBack, kNew);
  }
  ScratchDir dir_;
  WaveFile input_;
  InputDecay decay_;
  std::vector<float> left_ = std::vector<float>(kBuffer, 42.0f), right_ = std::vector<float>(kBuffer, 42.0f);
  float* channels_[2] = {left_.data(), right_.data()};
};

// Past the end each channel continues from its last value times 0.999 per
// sample, computed in extended precision and stored as float.
void ExpectDecayFrom(const float* buf, int from, int to, float last) {
  for (int i = from; i < to; ++i) {
    last = float(static_cast<long double>(last) * 999 / 1000);
    ASSERT_EQ(buf[i], last) << "position " << i;
  }
}

TEST_F(RefillTest, AShortInputContinuesFromItsLastSampleDecaying) {
  OpenInput(100);
  FirstFill();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(left_[i], SampleFloat(i, 0));
    ASSERT_EQ(right_[i], SampleFloat(i, 1));
  }
  ExpectDecayFrom(left_.data(), 100, kBuffer, SampleFloat(99, 0));
  ExpectDecayFrom(right_.data(), 100, kBuffer, SampleFloat(99, 1));
  EXPECT_NEAR(left_[kBuffer - 1], SampleFloat(99, 0) * std::pow(0.999, kBuffer - 100), 1e-6);
}

TEST_F(RefillTest, LookBackMovesToTheFrontAndNewSamplesFollow) {
  const int frames = 20000;
  OpenInput(frames);
  FirstFill();
  for (int i = 0; i < kBuffer; ++i) ASSERT_EQ(left_[i], SampleFloat(i, 0)) << i;
  // Second chunk: the last 512 samples move to the front.
  RefillInput(decay_, input_, channels_, kLookBack, kNew);
  for (int i = 0; i < kBuffer; ++i) {
    ASSERT_EQ(left_[i], SampleFloat(kNew + i, 0)) << i;
    ASSERT_EQ(right_[i], SampleFloat(kNew + i, 1)) << i;
  }
  // Third chunk: 20000 - 16896 = 3104 frames remain, then the decay.
  RefillInput(decay_, input_, channels_, kLookBack, kNew);
  const int d = frames - 2 * kNew - kLookBack;
  for (int i = 0; i < kLookBack + d; ++i) ASSERT_EQ(right_[i], SampleFloat(2 * kNew + i, 1)) << i;
  ExpectDecayFrom(right_.data(), kLookBack + d, kBuffer, SampleFloat(frames - 1, 1));
  // Fourth chunk: nothing left to read; the decay runs on where it stopped.
  const float carried = right_[kBuffer - 1];
  RefillInput(decay_, input_, channels_, kLookBack, kNew);
  ExpectDecayFrom(right_.data(), kLookBack, kBuffer, carried);
  EXPECT_EQ(input_.framesDone(), uint32_t(frames));
}

TEST_F(RefillTest, AnInputThatCannotBeOpenedGivesSilence) {
  EXPECT_EQ(input_.Open(dir_.sub("missing.wav").c_str()), 0);
  FirstFill();
  for (int i = 0; i < kBuffer; ++i) ASSERT_EQ(left_[i] + right_[i], 0.0f) << i;
}

// Only readable two-channel 44100 Hz PCM or float inputs with samples go
// on; every other input is refused with a message naming it.
TEST(EncoderInput, OnlyCodableInputsGoOn) {
  ScratchDir dir;
  const Bytes pcm = Pcm16Stereo(4, [](int i, int ch) { return i + ch; });
  Bytes noFormat;
  Id(noFormat, "WAVE");
  Append(noFormat, RiffChunk("data", pcm));
  const struct {
    const char* name;
    Bytes file;
    const char* message;  // on standard error; empty: accepted
  } cases[] = {
      {"stereo.wav", SimpleWav(1, 2, 44100, 24, {0, 0, 0, 0, 0, 0}), ""},
      {"float.wav", SimpleWav(3, 2, 44100, 32, Bytes(8, 0)), ""},
      {"extensible.wav", RiffFile({RiffChunk("fmt ", ExtensibleFmtBody(2, 44100, 16, 1)), RiffChunk("data", pcm)}),
       ""},
      {"empty.wav", {}, "is empty"},
      {"text.wav", {'h', 'e', 'l', 'l', 'o'}, "is not a WAV or AIFF file that the encoder can read"},
      {"noformat.wav", RiffFile({RiffChunk("data", pcm)}), "is not a WAV or AIFF file that the encoder can read"},
      {"mono.wav", SimpleWav(1, 1, 44100, 16, {0, 0}), "has 1 channels; the encoder needs two"},
      {"six.wav", SimpleWav(1, 6, 44100, 16, Bytes(12, 0)), "has 6 channels"},
      {"many.wav", SimpleWav(1, 65535, 44100, 16, pcm), "has 65535 channels"},
      {"aiff258.aiff",
       FormFile("AIFF", {AiffChunk("COMM", CommBody(258, 1, 16, 44100, false)), AiffChunk("SSND", SsndBody(pcm))}),
       "has 258 channels"},
      {"adpcm.wav", SimpleWav(2, 2, 44100, 4, pcm), "in format 2; the encoder reads PCM and IEEE float samples only"},
      {"alaw.wav", SimpleWav(6, 2, 44100, 8, pcm), "in format 6"},
      {"rate.wav", SimpleWav(1, 2, 48000, 16, pcm), "is sampled at 48000 Hz; the encoder needs 44100 Hz"},
      {"aiff48k.aiff",
       FormFile("AIFF", {AiffChunk("COMM", CommBody(2, 1, 16, 48000, false)), AiffChunk("SSND", SsndBody(pcm))}),
       "is sampled at 48000 Hz"},
      {"header-only.wav", SimpleWav(1, 2, 44100, 16, {}), "holds no samples"},
      {"no-data.wav", RiffFile({RiffChunk("fmt ", FmtBody(1, 2, 44100, 16))}), "holds no samples"},
      {"ssnd0.aiff", FormFile("AIFF", {AiffChunk("COMM", CommBody(2, 4, 16, 44100, false)), AiffChunk("SSND", {})}),
       "holds no samples"},
      {"comm0.aiff", FormFile("AIFF", {AiffChunk("COMM", {}), AiffChunk("SSND", SsndBody(pcm))}),
       "is not a WAV or AIFF file that the encoder can read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.sub(c.name);
    WriteFile(path, c.file);
    WaveFile in;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool accepted = kest::OpenEncoderInput(in, path.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Source file: \"" + path + "\": "), std::string::npos);
    if (*c.message == '\0') {
      EXPECT_TRUE(accepted) << err;
      continue;
    }
    EXPECT_FALSE(accepted);
    EXPECT_NE(err.find(path), std::string::npos) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // The channel message of the console stays as it was.
    EXPECT_EQ(out.find("Only wavs with 2 channels are supported.\n") != std::string::npos,
              std::string(c.message).find("channels") != std::string::npos);
  }
  {
    // An input that cannot be opened: "Error" in the summary, and why.
    WaveFile in;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kest::OpenEncoderInput(in, dir.sub("none.wav").c_str()));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("\": Error\n"), std::string::npos);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot read the input file " + dir.sub("none.wav") +
                                                          ": No such file or directory"),
              std::string::npos);
  }
}

// Paths that are not regular files are refused without waiting for data
// (an open of a FIFO that no one writes to would wait for a writer), with
// a message that says what they are; the summary line says "Error".
TEST(EncoderInput, InputsThatAreNotRegularFilesAreRefusedAtOnce) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo(dir.sub("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.sub("folder").c_str(), 0700), 0);
  const struct {
    std::string path;
    bool writer;
    const char* what;
  } cases[] = {
      {dir.sub("fifo"), false, "a FIFO"},
      {dir.sub("fifo"), true, "a FIFO"},
      {dir.sub("folder"), false, "a directory"},
      {"/dev/zero", false, "a character device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.writer ? " with a writer" : ""));
    const int writer = c.writer ? open(c.path.c_str(), O_RDWR | O_NONBLOCK) : -1;
    WaveFile in;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kest::OpenEncoderInput(in, c.path.c_str()));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    if (writer >= 0) close(writer);
    EXPECT_STREQ(in.notRegular(), c.what);
    EXPECT_FALSE(in.reading());
    EXPECT_NE(out.find("\": Error\n"), std::string::npos) << out;
    EXPECT_NE(err.find("The input file " + c.path + " is " + c.what + ", not a regular file"), std::string::npos)
        << err;
  }
  // A link to a regular file is that file.
  const std::string wav = dir.sub("a.wav");
  WriteFile(wav, SimpleWav(1, 2, 44100, 16, Pcm16Stereo(4, [](int i, int ch) { return i + ch; })));
  ASSERT_EQ(symlink(wav.c_str(), dir.sub("link.wav").c_str()), 0);
  WaveFile in;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(kest::OpenEncoderInput(in, dir.sub("link.wav").c_str()));
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(in.notRegular(), nullptr);
  EXPECT_EQ(in.totalFrames(), 4u);
}

TEST(MeasureBitrate, BitsOfTheOutputOverTheAudio) {
  ScratchDir dir;
  // Over no audio the measurement is infinite.
  const std::string out = dir.sub("out.kest");
  WriteFile(out, Bytes(8863, 1));
  EXPECT_TRUE(std::isinf(kest::MeasureBitrate(out, 44100, 0)));
  // Half a second of audio: 8863 bytes make 8863 x 16 bit/s.
  EXPECT_DOUBLE_EQ(kest::MeasureBitrate(out, 44100, 22050), 8863.0 * 8 * 2);
  // Outputs of 256 MiB and more measure right (a sparse file of 300 MiB).
  ASSERT_EQ(truncate(out.c_str(), 300ll << 20), 0);
  EXPECT_DOUBLE_EQ(kest::MeasureBitrate(out, 44100, 22050), double(300ll << 20) * 8 * 2);
  EXPECT_EQ(kest::MeasureBitrate(dir.sub("missing.kest"), 44100, 22050), -1.0);
}

}  // namespace
