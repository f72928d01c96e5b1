// The hit-correction history: pushes, linked pairs, the four chain cursors,
// saving re-coded records, and the checks on hit data entering it.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <type_traits>
#include <vector>

#include "dsp/pre_post_hit_corr.h"
#include "dsp/random_grid.h"

namespace kest {
namespace {

using test::randomGrid;
using test::uniform;

// The pointer check at the end of each sequence case subtracts corr->records from every history
// entry, which only holds while the entries point into this same object.
static_assert(!std::is_copy_constructible_v<PrePostHitCorr>, "history points into the object's own records");
static_assert(!std::is_copy_assignable_v<PrePostHitCorr>);

// ---- Sequences of calls ----

enum class Call { Reset, Read, InitDecomp, InitProdDecomp, InitComp, InitProdComp, Save };

// One scripted call; repeat runs it that many times in a row, and the hit-data fields are read
// only for Call::Read.
struct Step {
  Call call;
  int repeat = 1;
  // Read: the frame's hit data. Every block of a part is one value.
  int hasPart2 = 0;
  int slot1 = 0;
  int slot2 = 0;
  int8_t value1 = 0;
  int8_t value2 = 0;
};

// hasPart2 is 0, so only part 1 is pushed; slot2 and value2 stay zero.
Step read1(int slot, int8_t value = 0) { return Step{Call::Read, 1, 0, slot, 0, value, 0}; }
Step read2(int slot1, int slot2, int8_t v1 = 0, int8_t v2 = 0) { return Step{Call::Read, 1, 1, slot1, slot2, v1, v2}; }
// Leaves every hit-data field at zero, since only the call and its repeat count matter here.
Step call(Call c, int repeat = 1) { return Step{c, repeat}; }

// Expected fields of history[index].
struct RecordState {
  // index selects history[index], so it follows the history's current order, not the layout of the
  // records array.
  int index;
  int slot, position, mode, linked, analysisMark, mark, compMark;
  std::optional<int32_t> cell;  // grid[0][0]
};

// Expected hit data after a final Save (out starts with sentinels).
struct SaveState {
  // part2Untouched asks that flags2 and values2 still hold kSentinelByte in every byte.
  int32_t hasPart1, hasPart2, slot1, slot2;
  bool part2Untouched;
};

// 77 lies outside the slots 0..31 that enter the history, so any slot the save writes is told
// apart from this value.
constexpr int32_t kSentinelSlot = 77;
constexpr uint8_t kSentinelByte = 0x5A;

struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
  int decomp, comp, save, analysis;  // cursors at the end
  std::vector<RecordState> records;
  std::optional<SaveState> saved;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

// Part 1 is always present; the flag arrays stay zero from the value-initialisation, and only the
// first four values of each part are filled.
HitData frameHitData(const Step& s) {
  HitData hd{};
  hd.hasPart1 = 1;
  hd.hasPart2 = s.hasPart2;
  hd.slot1 = s.slot1;
  hd.slot2 = s.slot2;
  std::fill(hd.values1, hd.values1 + 4, s.value1);
  std::fill(hd.values2, hd.values2 + 4, s.value2);
  return hd;
}

// The cases live in a function-local static, so ValuesIn and the name generator read one vector
// built once.
const std::vector<SequenceCase>& sequenceCases() {
  // Worked example: read2(5, 9) pushes two records, newest first, so history[0] holds slot 9 and
  // history[1] holds slot 5 with linked 1, and every cursor but the analysis one rises by 2. A
  // compensation start then drops compCursor to 0 and sets position to slot + 32, so 5 becomes 37
  // and 9 becomes 41. After Reset every mark reads 128, and no cursor passes 32 or goes below 0.
  static const std::vector<SequenceCase> cases = {
      {"reset_idles_records_and_keeps_other_fields",
       {read2(5, 9), call(Call::InitComp), call(Call::Reset)},
       0, 0, 0, 0,
       {{0, 0, 0, 0, 0, 128, 128, 128, {}},
        {30, 9, 41, 1, 0, 128, 128, 128, {}},
        {31, 5, 37, 0, 0, 128, 128, 128, {}}},
       {}},
      {"read_one_part_pushes_one_record",
       {read1(7)},
       1, 1, 1, 0,
       {{0, 7, 0, 0, 0, 0, 0, 0, {}}, {1, 0, 0, 0, 0, 128, 128, 128, {}}},
       {}},
      {"negative_has_part2_pushes_part1_only",
       {Step{Call::Read, 1, -1, 7, 9, 0, 0}},
       1, 1, 1, 0,
       {{0, 7, 0, 0, 0, 0, 0, 0, {}}},
       {}},
      {"read_both_parts_links_part1",
       {read2(5, 9)},
       2, 2, 2, 0,
       {{0, 9, 0, 0, 0, 0, 0, 0, {}}, {1, 5, 0, 0, 1, 0, 0, 0, {}}},
       {}},
      {"init_comp_starts_one_part",
       {read1(7), call(Call::InitComp)},
       1, 0, 1, 0,
       {{0, 7, 39, 0, 0, 0, 0, -5, {}}},
       {}},
      {"init_prod_comp_gives_pair_mode_1",
       {read2(5, 9), call(Call::InitProdComp)},
       2, 0, 2, 0,
       {{0, 9, 41, 1, 0, 0, 0, -5, {}}, {1, 5, 37, 1, 1, 0, 0, -5, {}}},
       {}},
      {"init_comp_gives_part2_mode_1",
       {read2(5, 9), call(Call::InitComp)},
       2, 0, 2, 0,
       {{0, 9, 41, 1, 0, 0, 0, -5, {}}, {1, 5, 37, 0, 1, 0, 0, -5, {}}},
       {}},
      {"init_decomp_marks_pair",
       {read2(5, 9), call(Call::InitDecomp)},
       0, 2, 2, 0,
       {{0, 9, 0, 0, 0, 0, -5, 0, {}}, {1, 5, 0, 0, 1, 0, -5, 0, {}}},
       {}},
      {"init_prod_decomp_marks_one_part",
       {read1(7), call(Call::InitProdDecomp)},
       0, 1, 1, 0,
       {{0, 7, 0, 0, 0, 0, -5, 0, {}}},
       {}},
      {"chains_start_oldest_first",
       {read1(1), read2(2, 3), read1(4), call(Call::InitComp), call(Call::InitComp)},
       4, 1, 4, 0,
       {{0, 4, 0, 0, 0, 0, 0, 0, {}},
        {1, 3, 35, 1, 0, 0, 0, -5, {}},
        {2, 2, 34, 0, 1, 0, 0, -5, {}},
        {3, 1, 33, 0, 0, 0, 0, -5, {}}},
       {}},
      {"chains_run_independently",
       {read1(1), read2(2, 3), read1(4), call(Call::InitComp), call(Call::InitComp), call(Call::InitProdComp),
        call(Call::InitDecomp), call(Call::Save)},
       3, 0, 3, 0,
       {{0, 4, 36, 1, 0, 0, 0, -5, {}}, {3, 1, 33, 0, 0, 0, -5, -5, {}}},
       SaveState{1, 0, 1, kSentinelSlot, true}},
      {"save_pair_consumes_two",
       {read2(5, 9), call(Call::Save)},
       2, 2, 0, 0,
       {},
       SaveState{1, 1, 5, 9, false}},
      {"save_single_leaves_part2_of_out",
       {read1(7), call(Call::Save)},
       1, 1, 0, 0,
       {},
       SaveState{1, 0, 7, kSentinelSlot, true}},
      {"save_takes_oldest",
       {read1(1), read1(2), call(Call::Save)},
       2, 2, 1, 0,
       {},
       SaveState{1, 0, 1, kSentinelSlot, true}},
      // Hit data is checked as it enters the history.
      {"slots_limited_to_0_31",
       {read2(40, -3), call(Call::InitComp)},
       2, 0, 2, 0,
       {{0, 0, 32, 1, 0, 0, 0, -5, {}}, {1, 31, 63, 0, 1, 0, 0, -5, {}}},
       {}},
      {"value_bytes_limited_to_15",
       {read2(1, 2, -128, 100)},
       2, 2, 2, 0,
       {{0, 2, 0, 0, 0, 0, 0, 0, 240}, {1, 1, 0, 0, 1, 0, 0, 0, -240}},
       {}},
      {"values_inside_range_kept",
       {read1(1, -15), read1(2, 15)},
       2, 2, 2, 0,
       {{0, 2, 0, 0, 0, 0, 0, 0, 240}, {1, 1, 0, 0, 0, 0, 0, 0, -240}},
       {}},
      // Cursors stay inside the history.
      {"start_with_nothing_waiting_keeps_cursors_at_0",
       {call(Call::InitDecomp), call(Call::InitProdDecomp), call(Call::InitComp), call(Call::InitProdComp)},
       0, 0, 0, 0,
       {{0, 0, 0, 0, 0, 128, 128, 128, {}}, {31, 0, 0, 0, 0, 128, 128, 128, {}}},
       {}},
      {"save_with_nothing_waiting_reports_no_hit",
       {call(Call::Save)},
       0, 0, 0, 0,
       {},
       SaveState{0, 0, kSentinelSlot, kSentinelSlot, true}},
      {"cursors_stop_at_32",
       {Step{Call::Read, 40, 0, 3, 0, 0, 0}, call(Call::InitComp, 33), call(Call::InitDecomp, 31)},
       1, 0, 32, 0,
       {{31, 3, 35, 0, 0, 0, -5, -5, {}}, {0, 3, 35, 0, 0, 0, 0, -5, {}}},
       {}},
  };
  return cases;
}

// Empty fixture; it exists only so TEST_P can take each SequenceCase as its parameter.
class HitCorrSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(HitCorrSequence, Case) {
  const SequenceCase& tc = GetParam();
  // A fresh object per case, so no cursor or record carries over between cases.
  auto corr = std::make_unique<PrePostHitCorr>();
  HitData out;
  // Every byte of out starts as 0x5A; hasPart1 and hasPart2 are then set to 9, which is neither 0
  // nor 1, so a save that writes them shows.
  std::memset(&out, kSentinelByte, sizeof out);
  out.hasPart1 = out.hasPart2 = 9;
  out.slot1 = out.slot2 = kSentinelSlot;
  // Steps run in list order, each repeated repeat times before the next.
  for (const Step& s : tc.steps) {
    for (int i = 0; i < s.repeat; ++i) {
      switch (s.call) {
        case Call::Reset: corr->Reset(); break;
        case Call::Read: corr->ReadHitData(frameHitData(s)); break;
        case Call::InitDecomp: corr->InitDecomp(); break;
        case Call::InitProdDecomp: corr->InitProdDecomp(); break;
        case Call::InitComp: corr->InitCompDecomp(); break;
        case Call::InitProdComp: corr->InitProdCompDecomp(); break;
        case Call::Save: corr->SaveHitData(out); break;
      }
    }
  }
  EXPECT_EQ(corr->decompCursor, tc.decomp);
  EXPECT_EQ(corr->compCursor, tc.comp);
  EXPECT_EQ(corr->saveCursor, tc.save);
  EXPECT_EQ(corr->analysisCursor, tc.analysis);
  for (const RecordState& e : tc.records) {
    SCOPED_TRACE(e.index);
    // Dereferences the history entry, not records[e.index], so the expectations follow the order
    // the history now lists.
    const HitLevelRecord& r = *corr->history[e.index];
    EXPECT_EQ(r.slot, e.slot);
    EXPECT_EQ(r.position, e.position);
    EXPECT_EQ(r.mode, e.mode);
    EXPECT_EQ(r.linked, e.linked);
    EXPECT_EQ(r.analysisMark, e.analysisMark);
    EXPECT_EQ(r.mark, e.mark);
    EXPECT_EQ(r.compMark, e.compMark);
    if (e.cell) {
      EXPECT_EQ(r.grid[0][0], *e.cell);
    }
  }
  if (tc.saved) {
    EXPECT_EQ(out.hasPart1, tc.saved->hasPart1);
    EXPECT_EQ(out.hasPart2, tc.saved->hasPart2);
    EXPECT_EQ(out.slot1, tc.saved->slot1);
    EXPECT_EQ(out.slot2, tc.saved->slot2);
    // Only for cases whose saved record had no second part; the sentinel bytes prove the save
    // never wrote that half of out.
    if (tc.saved->part2Untouched) {
      for (uint8_t f : out.flags2) ASSERT_EQ(f, kSentinelByte);
      for (int8_t v : out.values2) ASSERT_EQ(static_cast<uint8_t>(v), kSentinelByte);
    }
  }
  // Every record is listed once, whatever happened.
  std::vector<int> seen(PrePostHitCorr::kRecords, 0);
  for (HitLevelRecord* h : corr->history) {
    // Pointer difference gives the record's index in corr->records; a value outside 0..kRecords-1
    // means the entry points outside the array.
    const ptrdiff_t k = h - corr->records;
    ASSERT_TRUE(k >= 0 && k < PrePostHitCorr::kRecords);
    ++seen[k];
  }
  for (int n : seen) EXPECT_EQ(n, 1);
}

// The generator names each test after its case, so case names must be unique and use only letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Steps, HitCorrSequence, ::testing::ValuesIn(sequenceCases()),
                         [](const ::testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

// Five pushes reorder the history; Reset must bring every history[k] back to &records[k].
TEST(HitCorrHistory, ResetListsRecordsInOrder) {
  auto corr = std::make_unique<PrePostHitCorr>();
  HitData hd{};
  hd.hasPart1 = 1;
  for (int i = 0; i < 5; ++i) corr->ReadHitData(hd);
  corr->Reset();
  for (int k = 0; k < PrePostHitCorr::kRecords; ++k) EXPECT_EQ(corr->history[k], &corr->records[k]);
}

// ---- Reading hit data back and saving it ----

// One part's streams coded from a random grid; the bytes behind the used ones
// are random too (flags any byte, values within -15..15).
void randomPart(std::mt19937& rng, uint8_t (&flags)[512], int8_t (&values)[256]) {
  // The whole record is value-initialised first, so only the fields filled below carry data.
  HitLevelRecord rec{};
  for (uint8_t& f : rec.flags) f = static_cast<uint8_t>(uniform(rng, 0, 255));
  for (int8_t& v : rec.values) v = static_cast<int8_t>(uniform(rng, -15, 15));
  randomGrid(rng, rec.grid);
  // A new coder for each part, so no coding state carries from one part to the next.
  DspHitTreeProc coder{};
  coder.CompressBlok(&rec);
  // The whole arrays are copied, so the random bytes behind the coded streams are kept as well.
  std::memcpy(flags, rec.flags, sizeof flags);
  std::memcpy(values, rec.values, sizeof values);
}

// Both parts are always coded, but hasPart2 is 0 about half the time, so part 2's bytes are then
// unused.
HitData randomHitData(std::mt19937& rng) {
  HitData hd{};
  hd.hasPart1 = 1;
  hd.hasPart2 = uniform(rng, 0, 1);
  hd.slot1 = uniform(rng, 0, 31);
  hd.slot2 = uniform(rng, 0, 31);
  randomPart(rng, hd.flags1, hd.values1);
  randomPart(rng, hd.flags2, hd.values2);
  return hd;
}

// The synthesis side's order of calls: a frame's hit data is pushed, the
// compensation chain starts it two frames later and the decompensation
// chain and the save six frames later. Saving without a change to the grids
// gives back the same hit data, byte for byte.
TEST(HitCorrRoundTrip, ReadThenSaveWithoutChangeGivesSameBytes) {
  // Fixed seed, so the frame pattern and the grids repeat on every run.
  std::mt19937 rng(0x68697473u);
  auto corr = std::make_unique<PrePostHitCorr>();
  // Frames without hit data are stored as nullopt, so frames[2] and frames[6] count frames and not
  // pushes; the deque is cut to 7 entries.
  std::deque<std::optional<HitData>> frames;  // front: newest
  int saved = 0;
  for (int f = 0; f < 400; ++f) {
    std::optional<HitData> in;
    // About two frames in three carry hit data, since uniform(rng, 0, 2) is nonzero for 1 and 2.
    if (uniform(rng, 0, 2) != 0) in = randomHitData(rng);
    if (in) corr->ReadHitData(*in);
    frames.push_front(in);
    if (frames.size() > 7) frames.pop_back();
    if (frames.size() > 2 && frames[2]) corr->InitCompDecomp();
    if (frames.size() > 6 && frames[6]) {
      const HitData& expected = *frames[6];
      // The second part of out is left alone when the record has none: start it as
      // the expected bytes so the whole record can be compared.
      HitData out = expected;
      std::memset(out.flags1, 0, sizeof out.flags1);
      std::memset(out.values1, 0, sizeof out.values1);
      out.hasPart1 = out.slot1 = 0;
      out.hasPart2 = 7;
      // The decompensation start comes before the save, matching the order the synthesis side uses
      // for the same frame.
      corr->InitDecomp();
      corr->SaveHitData(out);
      ASSERT_EQ(std::memcmp(&out, &expected, sizeof out), 0) << "frame " << f;
      ++saved;
    }
  }
  // Of about 267 data frames, all but the first few reach frames[6], so far more than 100 saves
  // happen.
  EXPECT_GT(saved, 100);
  // Each save was paired with one decompensation start, so both chains stop at the same record.
  EXPECT_EQ(corr->saveCursor, corr->decompCursor);
}

// Damaged streams: any bytes expand without reading past a part's streams,
// the values are limited on the way in, and saving still works.
TEST(HitCorrRoundTrip, DamagedStreamsStayInsideTheirArrays) {
  std::mt19937 rng(5);
  auto corr = std::make_unique<PrePostHitCorr>();
  for (int i = 0; i < 300; ++i) {
    HitData hd{};
    // hasPart1 may be zero or negative and slots run far past 0..31, so the history's checks on
    // input are all reached.
    hd.hasPart1 = uniform(rng, -3, 3);
    hd.hasPart2 = uniform(rng, -1, 1);
    hd.slot1 = uniform(rng, -1000, 1000);
    hd.slot2 = uniform(rng, -1000, 1000);
    // Every tenth record has all flags 255; the others have a flag of 255 with chance 3 in 4 and 0
    // otherwise.
    const bool allSplit = i % 10 == 0;
    for (uint8_t& f : hd.flags1) f = allSplit ? 255 : static_cast<uint8_t>(uniform(rng, 0, 3) ? 255 : 0);
    for (int8_t& v : hd.values1) v = static_cast<int8_t>(uniform(rng, -128, 127));
    // Part 2 carries the same bytes as part 1, so the checks below hold whichever part was
    // expanded last.
    std::memcpy(hd.flags2, hd.flags1, sizeof hd.flags2);
    std::memcpy(hd.values2, hd.values1, sizeof hd.values2);

    corr->ReadHitData(hd);
    // history[0] is the most recently pushed record; the tree cursors are compared against that
    // record's own arrays.
    const HitLevelRecord& rec = *corr->history[0];
    const ptrdiff_t flagsRead = corr->hitTree.flagCursor - rec.flags;
    const ptrdiff_t valuesRead = corr->hitTree.valueCursor - rec.values;
    if (allSplit) {
      // An all-255 flag stream is expected to use up exactly the maximum number of flags and
      // values, no more.
      EXPECT_EQ(flagsRead, kHitGridMaxFlags);
      EXPECT_EQ(valuesRead, kHitGridMaxValues);
    } else {
      EXPECT_LE(flagsRead, kHitGridMaxFlags);
      EXPECT_LE(valuesRead, kHitGridMaxValues);
    }
    EXPECT_TRUE(rec.slot >= 0 && rec.slot <= 31);
    for (const auto& row : rec.grid) {
      // The cases above show a value byte v becoming cell 16 v (15 gives 240), so limiting values
      // to -15..15 bounds the cells at ±240.
      for (int32_t cell : row) ASSERT_TRUE(cell >= -240 && cell <= 240);
    }

    HitData out{};
    corr->SaveHitData(out);
    // The save is expected to report part 1 even when the input's hasPart1 was zero or negative,
    // and part 2 only for a positive input value.
    EXPECT_EQ(out.hasPart1, 1);
    EXPECT_EQ(out.hasPart2, hd.hasPart2 > 0 ? 1 : 0);
    // One save, one compensation start and one decompensation start per push bring all three
    // cursors back to 0, so the history never fills.
    corr->InitCompDecomp();
    corr->InitDecomp();
    EXPECT_EQ(corr->saveCursor, 0);
    EXPECT_EQ(corr->compCursor, 0);
    EXPECT_EQ(corr->decompCursor, 0);
  }
}

}  // namespace
}  // namespace kest
