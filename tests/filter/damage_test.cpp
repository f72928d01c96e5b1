// Damaged files played through the test graph: a block zeroed, filled with
// 0xFF, truncated inside or cut at its start costs that block and the short
// span behind it; every later frame comes at its time, equal to the
// undamaged stream's, and equal to the decode program's output of the same
// damaged file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "filter/filter_ids.h"
#include "filter/graph_fixture.h"
#include "filter/test_files.h"
#include "run_decode.h"
#include "support/damage.h"
#include "support/file_bytes.h"

namespace kestfilter::test {
namespace {

class FilterDamage : public FilterGraphTest {
 protected:
  // The decode program's WAV data for a file and its exit code.
  std::vector<uint8_t> ProgramData(const std::vector<uint8_t>& kest, int* rc) {
    const std::string in = WriteFile("program.kest", kest), out = dir_.sub("program.wav");
    std::vector<std::string> args = {"decode", in, out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    *rc = RunDecode(static_cast<int>(argv.size()), argv.data());
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    const std::vector<uint8_t> wav = kest::test::ReadFileBytes(out);
    return wav.size() < 44 ? std::vector<uint8_t>() : std::vector<uint8_t>(wav.begin() + 44, wav.end());
  }

  void ExpectDamageStaysInItsBlock(const std::vector<uint8_t>& good, std::initializer_list<uint32_t> blocks) {
    const std::vector<uint8_t> ref = PlayBytes(good);
    const kest::test::KestLayout layout = kest::test::LayoutOf(good);
    const uint64_t blockLength = layout.header.blocksize;
    ASSERT_EQ(ref.size(), uint64_t{kFrameBytes} * layout.header.framecount);
    for (uint32_t k : blocks) {
      for (kest::test::Damage d : kest::test::kAllDamage) {
        SCOPED_TRACE(std::string("block ") + std::to_string(k) + " " + kest::test::DamageName(d));
        const std::vector<uint8_t> file = kest::test::Damaged(good, k, d);
        const std::vector<uint8_t> bad = PlayBytes(file);
        // Every frame of the header, at its time (a last block that the file
        // lacks plays as silence, as the program writes it).
        ASSERT_EQ(bad.size(), ref.size());
        const auto [first, end] = kest::test::DifferingSpan(ref.data(), bad.data(), bad.size());
        if (end > 0) {
          EXPECT_GE(first, 1024 * blockLength * k);
          const uint64_t nextBlock = std::min<uint64_t>(1024 * blockLength * (k + 1), ref.size() / 4);
          EXPECT_LE(end, nextBlock + kest::test::kDamageSpanSamples)
              << "frames past the next block: " << (end - static_cast<double>(nextBlock)) / 1024;
        }
        // Both readers agree on the damaged file (the program leaves out the
        // first 2.5 frames and cuts the padding).
        int rc = -1;
        const std::vector<uint8_t> program = ProgramData(file, &rc);
        EXPECT_EQ(rc, kDecodeDamaged);
        const size_t common = std::min(program.size(), bad.size() - 10240);
        EXPECT_TRUE(std::equal(program.begin(), program.begin() + static_cast<long>(common), bad.begin() + 10240));
        // Where the program's length goes on to what the blocks could yield,
        // it is silence.
        EXPECT_LE(program.size(), common + 10240);
        EXPECT_TRUE(std::all_of(program.begin() + static_cast<long>(common), program.end(), [](uint8_t b) { return b == 0; }));
      }
    }
  }
};

TEST_F(FilterDamage, DamageStaysInItsBlockInWrittenFiles) {
  RegisterModule();
  kest::test::KestWriteOptions o = BlocksOf(10);
  ExpectDamageStaysInItsBlock(kest::test::WriteKest(RandomFrames(40, 21), o), {1, 3});
}

TEST_F(FilterDamage, DamageStaysInItsBlockInAnEncodedFile) {
  RegisterModule();
  const std::vector<uint8_t> good = kest::test::ReadFileBytes(KEST_TEST_DATA "/music_two_blocks.kest");
  ASSERT_GT(good.size(), 90000u);
  ExpectDamageStaysInItsBlock(good, {0, 1});
}

}  // namespace
}  // namespace kestfilter::test
