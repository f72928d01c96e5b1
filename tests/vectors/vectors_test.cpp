// The known answers of tests/vectors/known_answers.txt: the committed .kest
// vectors through the decode program and through the filter in the test
// graph, the encoder program's output for generated inputs, the whole
// constant tables, and the encoder kernel's coded blocks and reconstruction.
// Bit for bit, no tolerance: a difference is a change of the format or of
// the decoded samples.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "filter/graph_fixture.h"
#include "support/scratch_dir.h"
#include "vectors/known_answers.h"
#include "vectors/signals.h"

namespace kest::vectors {
namespace {

const std::string kVectors = KEST_VECTORS_DIR;

std::map<std::string, std::string> Answers() {
  std::map<std::string, std::string> answers;
  std::string error;
  EXPECT_TRUE(ReadAnswers(kVectors + "/known_answers.txt", &answers, &error)) << error;
  return answers;
}

// The keys of `answers` that start with `prefix`.
std::set<std::string> KeysWith(const std::map<std::string, std::string>& answers, const std::string& prefix) {
  std::set<std::string> keys;
  for (const auto& [key, value] : answers)
    if (key.rfind(prefix, 0) == 0) keys.insert(key);
  return keys;
}

// Every image against its answer; the answers under `prefix` must be exactly
// these images.
void ExpectImages(const std::map<std::string, std::string>& answers, const std::string& prefix,
                  const Images& images) {
  std::set<std::string> seen;
  for (const auto& [key, image] : images) {
    seen.insert(key);
    const auto it = answers.find(key);
    if (it == answers.end()) {
      ADD_FAILURE() << key << ": no known answer";
      continue;
    }
    EXPECT_EQ(AnswerOf(image), it->second) << key;
  }
  EXPECT_EQ(KeysWith(answers, prefix), seen) << "known answers under '" << prefix << "'";
}

class DecoderVectors : public kestfilter::test::FilterGraphTest {};

// Each vector decodes to its WAV, also under the sanitizers; the filter
// delivers the same samples (it also plays the 2.5 frames that the program
// leaves out, 10240 bytes).
TEST_F(DecoderVectors, DecodeToTheirKnownAnswersInTheProgramAndTheFilter) {
  RegisterModule();
  const auto answers = Answers();
  const std::set<std::string> keys = KeysWith(answers, "decode ");
  EXPECT_GE(keys.size(), 3u);
  for (const std::string& key : keys) {
    const std::string file = key.substr(7);
    SCOPED_TRACE(file);
    const std::string wav = dir_.sub(file + ".wav");
    ::testing::internal::CaptureStdout();
    const int rc = DecodeWithProgram(kVectors + "/" + file, wav);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    const Bytes decoded = ReadFileBytes(wav);
    EXPECT_EQ(AnswerOf(decoded), answers.at(key));
    ASSERT_GE(decoded.size(), 44u);

    const Bytes pcm = PlayBytes(ReadFileBytes(kVectors + "/" + file));
    ASSERT_GE(pcm.size(), 10240u + decoded.size() - 44) << "the filter stopped early";
    EXPECT_TRUE(std::equal(decoded.begin() + 44, decoded.end(), pcm.begin() + 10240))
        << "the filter's samples differ from the program's";
  }
}

// The encoder program in modes 1 and 0 with its default thread count: the
// .kest file and the side files.
class EncoderVectors : public testing::TestWithParam<EncoderInput> {};

}  // namespace

void PrintTo(const EncoderInput& in, std::ostream* os) { *os << in.name << in.extension; }

namespace {

TEST_P(EncoderVectors, WriteTheirKnownAnswers) {
  const EncoderInput& in = GetParam();
  const auto answers = Answers();
  Images images;
  for (int mode : {1, 0}) {
    ScratchDir dir;
    const std::string input = in.name + in.extension;
    ASSERT_TRUE(WriteFileBytes(dir.sub(input), in.make()));
    ASSERT_EQ(RunEncoder(KEST_BLOCKCODER_PATH, dir.path(), input, in.name, mode), 0) << "mode " << mode;
    for (auto& [kind, image] : EncoderOutputs(dir.path(), in.name, in.name))
      images.emplace_back(EncodeKey(in.name, mode, kind), std::move(image));
  }
  ExpectImages(answers, "encode " + in.name + " ", images);
}

INSTANTIATE_TEST_SUITE_P(Inputs, EncoderVectors, testing::ValuesIn(EncoderInputs()),
                         [](const testing::TestParamInfo<EncoderInput>& i) { return i.param.name; });

TEST(TableKnownAnswers, WholeTables) { ExpectImages(Answers(), "table ", TableImages()); }

TEST(KernelKnownAnswers, CodedBlocksAndReconstruction) { ExpectImages(Answers(), "kernel ", KernelImages()); }

TEST(DecoderPathKnownAnswers, DequantisationNoiseTransformCorrectionLimiter) {
  ExpectImages(Answers(), "decoder ", DecoderPathImages());
}

}  // namespace
}  // namespace kest::vectors
