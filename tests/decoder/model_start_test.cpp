// The block reset against the descriptions of the models: the state a
// decoder holds at the start of a block, after it decoded a block of a
// known-answer vector, is the start state that line_model.h, band_model.h,
// frame_model.h and hit_model.h describe, set by set, and zero everywhere
// else. The start counts come from the rate-table parameters, not from the
// built tables.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "decoder/bitstream/ari_storage.h"
#include "decoder/bitstream/band_model.h"
#include "decoder/bitstream/byte_source.h"
#include "decoder/bitstream/container.h"
#include "decoder/bitstream/frame_model.h"
#include "decoder/bitstream/hit_model.h"
#include "decoder/bitstream/line_model.h"
#include "decoder/stream/block_run.h"

namespace kest::test {
namespace {

// One set of the start state: the bytes it takes in the state and the
// entry each of its entries holds (a u16 probability or weight, a BitModel,
// an int32 value).
struct SetStart {
  std::string name;
  size_t offset;
  size_t bytes;
  std::vector<uint8_t> entry;
};

template <class T>
std::vector<uint8_t> AsBytes(const T& v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
std::vector<uint8_t> U16(int32_t v) { return AsBytes(static_cast<uint16_t>(v)); }
std::vector<uint8_t> I32(int32_t v) { return AsBytes(v); }
// A BitModel set's start: the count is the table's count limit clamped to
// 1..startCountMax.
std::vector<uint8_t> Model(const BitModelRule& r) {
  const uint32_t limit = TTableCountLimit(r.table);
  const uint32_t count = limit < 1 ? 1 : (limit > r.startCountMax ? r.startCountMax : limit);
  return AsBytes(BitModel{r.startP, static_cast<uint16_t>(count)});
}

#define WHOLE(field) #field, offsetof(CoderModelState, field), sizeof(CoderModelState::field)
// Entries from..to-1 of a set of u16 entries.
#define PART(field, from, to) \
  #field "[" #from "..]", offsetof(CoderModelState, field) + 2 * (from), 2 * static_cast<size_t>((to) - (from))

std::vector<SetStart> DescribedStart() {
  namespace lm = line_model;
  namespace bm = band_model;
  namespace fm = frame_model;
  namespace hm = hit_model;
  return {
      {WHOLE(lineModelsA), U16(lm::kStartA)},
      {PART(lineModelsB, 0, lm::kModelsBLargeFrom), U16(lm::kStartBSmall)},
      {PART(lineModelsB, lm::kModelsBLargeFrom, lm::kModelsBSize), U16(lm::kStartBLarge)},
      {WHOLE(lineMixA), U16(lm::kStartMixA)},
      {PART(lineMixB, 0, lm::kMixBAfterNonZeroFrom), U16(lm::kStartMixBAfterZero)},
      {PART(lineMixB, lm::kMixBAfterNonZeroFrom, lm::kMixBSize), U16(lm::kStartMixBAfterNonZero)},
      {WHOLE(lineSign), Model(lm::kSign)},
      {WHOLE(lineMag), Model(lm::kMag)},
      {WHOLE(lineSetH), U16(lm::kStartH)},
      {WHOLE(lineSetI), U16(lm::kStartI)},
      {WHOLE(lineSetJ), U16(lm::kStartJ)},
      {WHOLE(lineSetK), U16(lm::kStartK)},
      {WHOLE(bandModelsA), U16(bm::kStartA)},
      {WHOLE(bandModelsB), U16(bm::kStartB)},
      {WHOLE(bandSetN), U16(bm::kStartMix)},
      {WHOLE(bandSign), Model(bm::kSign)},
      {WHOLE(bandMag), Model(bm::kMag)},
      {WHOLE(bandSetQ), U16(bm::kStartQ)},
      {WHOLE(bandSetR), U16(bm::kStartR)},
      {WHOLE(bandSetS), U16(bm::kStartS)},
      {WHOLE(bandSetT), U16(bm::kStartT)},
      {WHOLE(bandCopy0), I32(bm::kStartStored)},
      {WHOLE(bandStored), I32(bm::kStartStored)},
      {WHOLE(presentModel), Model(fm::kPresent)},
      {WHOLE(reuseModel), Model(fm::kReuse)},
      {WHOLE(copyModel), Model(fm::kCopy)},
      {WHOLE(sideTree), Model(fm::kSideBit)},
      {WHOLE(sideKeepModel), Model(fm::kSideKeep)},
      {WHOLE(sideWordPrev), I32(fm::kStartSideWord)},
      {WHOLE(hitClassModel), Model(hm::kValueZero)},
      {WHOLE(hitBitModel), Model(hm::kValueSign)},
      {WHOLE(hitTreeFlag), Model(hm::kTreeFlag)},
      {WHOLE(hitPartModel), Model(hm::kPartFlag)},
      // Everything else starts at 0: histories, context words, run state.
  };
}

#undef WHOLE
#undef PART

const uint8_t* At(const CoderModelState& s, size_t offset) { return reinterpret_cast<const uint8_t*>(&s) + offset; }

// The first entry of the set that does not hold its start, or -1.
long FirstOff(const CoderModelState& s, const SetStart& set) {
  const size_t n = set.entry.size();
  for (size_t at = 0; at < set.bytes; at += n)
    if (std::memcmp(At(s, set.offset + at), set.entry.data(), n) != 0) return static_cast<long>(at / n);
  return -1;
}

std::unique_ptr<CoderModelState> BuildDescribedStart() {
  auto s = std::make_unique<CoderModelState>();
  std::memset(s.get(), 0, sizeof(CoderModelState));
  for (const SetStart& set : DescribedStart()) {
    EXPECT_EQ(set.bytes % set.entry.size(), 0u) << set.name;
    for (size_t at = 0; at < set.bytes; at += set.entry.size())
      std::memcpy(reinterpret_cast<uint8_t*>(s.get()) + set.offset + at, set.entry.data(), set.entry.size());
  }
  return s;
}

struct VectorCase {
  const char* file;
  uint32_t nextBlock;  // the block started after block 0 (0 again: a seek back to it)
};
const VectorCase kVectorCases[] = {{"frames.kest", 1}, {"hits.kest", 0}, {"music.kest", 0}};

TEST(ModelStart, AfterAKnownAnswerBlockEveryModelIsBackAtItsDescribedStart) {
  const std::unique_ptr<CoderModelState> described = BuildDescribedStart();
  const std::vector<SetStart> sets = DescribedStart();
  std::vector<bool> moved(sets.size(), false);
  for (const VectorCase& v : kVectorCases) {
    SCOPED_TRACE(v.file);
    std::ifstream in(std::string(KEST_VECTORS_DIR) + "/" + v.file, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(file.empty());
    MemoryByteSource src(file.data(), file.size());
    Container c;
    ASSERT_EQ(ReadContainer(src, c), kContainerOk);
    ASSERT_GT(c.UsableBlocks(), v.nextBlock);

    auto storage = std::make_unique<AriLossyStorage>();
    // Zero: a word the reset leaves alone then shows what block 0 left in it
    // (rather than garbage that could send block 0's decoding astray).
    std::memset(static_cast<CoderModelState*>(storage.get()), 0, sizeof(CoderModelState));
    auto frame = std::make_unique<HitFrame>();
    BlockRun run;
    run.Begin(*storage, &src, c, BlockSpan{0, 100000, false});
    int frames = 0;
    while (run.Next(*frame) == BlockRun::Step::kFrame) ++frames;
    ASSERT_GT(frames, 2);
    ASSERT_FALSE(run.report().damagedData);
    // What the block's decoding moved away from the start.
    for (size_t k = 0; k < sets.size(); ++k)
      if (FirstOff(*storage, sets[k]) >= 0) moved[k] = true;

    run.Begin(*storage, &src, c, BlockSpan{v.nextBlock, 100000, false});
    ASSERT_FALSE(run.report().missing);
    for (const SetStart& set : sets) EXPECT_EQ(FirstOff(*storage, set), -1) << set.name << ": first entry off";
    EXPECT_TRUE(SameModelState(*storage, *described)) << "a word outside the described sets is not 0";
  }
  // Each described set was in use in some vector, so its reset was seen.
  for (size_t k = 0; k < sets.size(); ++k) EXPECT_TRUE(moved[k]) << sets[k].name << " never left its start";
}

}  // namespace
}  // namespace kest::test
