#include "encoder/input.h"

#include <gtest/gtest.h>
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

TEST(EncoderInput, OnlyTwoChannelInputsGoOn) {
  ScratchDir dir;
  const std::string mono = dir.sub("mono.wav"), stereo = dir.sub("stereo.wav");
  WriteFile(mono, SimpleWav(1, 1, 44100, 16, {0, 0}));
  WriteFile(stereo, SimpleWav(1, 2, 44100, 24, {0, 0, 0, 0, 0, 0}));
  {
    WaveFile in;
    testing::internal::CaptureStdout();
    EXPECT_EQ(kest::OpenEncoderInput(in, mono.c_str()), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Source file: \"" + mono + "\": Ok\n"), std::string::npos);
    EXPECT_NE(out.find("Only wavs with 2 channels are supported.\n"), std::string::npos);
  }
  {
    WaveFile in;
    EXPECT_EQ(kest::OpenEncoderInput(in, stereo.c_str()), 1);
  }
  {
    // An unopenable input keeps the defaults (two channels, no samples).
    WaveFile in;
    testing::internal::CaptureStdout();
    EXPECT_EQ(kest::OpenEncoderInput(in, dir.sub("none.wav").c_str()), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("\": Error\n"), std::string::npos);
  }
}

TEST(MeasureBitrate, BitsOfTheOutputOverTheAudioRead) {
  ScratchDir dir;
  const std::string wav = dir.sub("in.wav");
  WriteFile(wav, SimpleWav(1, 2, 44100, 16, Pcm16Stereo(44100, [](int, int) { return 0; })));
  WaveFile in;
  ASSERT_EQ(in.Open(wav.c_str()), 1);
  std::vector<float> l(44100), r(44100);
  // Before any audio is read the measurement is infinite.
  const std::string out = dir.sub("out.kest");
  WriteFile(out, Bytes(8863, 1));
  EXPECT_TRUE(std::isinf(kest::MeasureBitrate(out, in)));
  ASSERT_EQ(in.ReadFloat(l.data(), r.data(), 22050), 22050);
  // Half a second of audio read: 8863 bytes make 8863 x 16 bit/s.
  EXPECT_DOUBLE_EQ(kest::MeasureBitrate(out, in), 8863.0 * 8 * 2);
  // Outputs of 256 MiB and more measure right (a sparse file of 300 MiB).
  ASSERT_EQ(truncate(out.c_str(), 300ll << 20), 0);
  EXPECT_DOUBLE_EQ(kest::MeasureBitrate(out, in), double(300ll << 20) * 8 * 2);
  EXPECT_EQ(kest::MeasureBitrate(dir.sub("missing.kest"), in), -1.0);
}

}  // namespace
