// Seeking through the output pin's IMediaSeeking while the filter runs:
// positions move to block starts, playback restarts there with a fresh
// decoder (equal to a decoder of the stream cut at that block), argument
// checks, rate, and the interface's plain answers.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

#include "filter/decoder_stream.h"
#include "filter/filter_ids.h"
#include "filter/graph_fixture.h"
#include "filter/test_files.h"

namespace kestfilter::test {
namespace {

using graph::SinkEvent;
using graph::TestGraph;

constexpr uint32_t kBlockFrames = 6;
constexpr uint32_t kFrames = 34;  // blocks 0..5, the last one of 4 frames

// Header with the test file's block size and counts, used only so Start(b) can compute the block
// start times the filter should report. Here 5 full blocks of 6 frames make 30, and 34 minus 30
// leaves 4 for block 5.
kest::Header StreamHeader() {
  kest::Header h = kest::DefaultHeader();
  h.blocksize = kBlockFrames;
  h.blockcount = 6;
  h.framecount = kFrames;
  return h;
}
int64_t Start(uint32_t block) { return BlockStartTime(StreamHeader(), block); }

// Events after the last EndFlush.
std::vector<SinkEvent> LastSegment(const std::vector<SinkEvent>& events) {
  // From stays 0 when there is no EndFlush, so the whole list comes back.
  size_t from = 0;
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].kind == SinkEvent::EndFlush) from = i + 1;
  return std::vector<SinkEvent>(events.begin() + static_cast<long>(from), events.end());
}

// Wait predicate for a restart. It needs a flush to have ended and events after it, ending in end
// of stream, so an earlier end of stream alone does not satisfy it.
bool SegmentEnded(const std::vector<SinkEvent>& events) {
  return !events.empty() && events.back().kind == SinkEvent::EndOfStream &&
         CountKind(events, SinkEvent::EndFlush) > 0 && !LastSegment(events).empty();
}

class FilterSeeking : public FilterGraphTest {
 protected:
  void SetUp() override {
    FilterGraphTest::SetUp();
    // Fixed seed 41 gives the same frames on every run.
    frames_ = RandomFrames(kFrames, 41);
    path_ = WriteFile("seek.kest", kest::test::WriteKest(frames_, BlocksOf(kBlockFrames)));
  }
  // What a fresh decoder plays from block i: the stream cut there, played
  // from its start.
  const std::vector<uint8_t>& FromBlock(uint32_t block) {
    // Each block's expected bytes are decoded once and cached. Several seek cases land on the same
    // block.
    auto it = fromBlock_.find(block);
    if (it == fromBlock_.end())
      it = fromBlock_.emplace(block, PlayBytes(CutAtBlock(frames_, kBlockFrames, block))).first;
    return it->second;
  }

  std::vector<HitFrame> frames_;
  std::string path_;
  std::map<uint32_t, std::vector<uint8_t>> fromBlock_;
};

TEST_F(FilterSeeking, PositionsMoveToBlockStartsAndPlaybackRestartsThere) {
  RegisterModule();
  for (uint32_t b = 0; b < 6; ++b) ASSERT_FALSE(FromBlock(b).empty());
  // 34 frames of 1024 samples at 44100 per second last 34816 / 44100 ≈ 0.79 s.
  const LONGLONG duration = DurationTime(kFrames * 1024 / 44100.0);

  TestGraph g;
  ASSERT_EQ(g.RenderFile(path_), S_OK);
  ASSERT_EQ(g.Run(), S_OK);
  ASSERT_TRUE(g.Sink()->WaitForEvent(SinkEvent::EndOfStream, 1, g.TimeoutMs()));
  EXPECT_EQ(g.Sink()->SampleBytes(), FromBlock(0));

  constexpr int kNone = -1;
  // Cases run in order on one graph and depend on the one before. "relative forward" adds to
  // position 0 left by the negative seek. "stop only" restarts at block 4 because the previous
  // case moved there. "stop relative" subtracts 1001 from the stop of Start(1) + 1001, giving
  // Start(1). After that, the failing cases leave the stop at Start(1).
  struct Case {
    const char* what;
    bool giveCurrent;
    LONGLONG current;
    DWORD currentFlags;
    bool giveStop;
    LONGLONG stop;
    DWORD stopFlags;
    HRESULT hr;
    int block;           // block playback restarts at (kNone: nothing happens)
    LONGLONG expectStop;
  } cases[] = {
      {"middle of block 3", true, Start(3) + Start(1) / 2, AM_SEEKING_AbsolutePositioning, false, 0, 0, S_OK, 3, duration},
      {"exact start of block 1", true, Start(1), AM_SEEKING_AbsolutePositioning, false, 0, 0, S_OK, 1, duration},
      {"one unit before block 2", true, Start(2) - 1, AM_SEEKING_AbsolutePositioning, false, 0, 0, S_OK, 1, duration},
      {"past the end", true, 4 * duration, AM_SEEKING_AbsolutePositioning, false, 0, 0, S_OK, 5, duration},
      {"relative to a negative position", true, -4 * duration, AM_SEEKING_RelativePositioning, false, 0, 0, S_OK, 0, duration},
      {"relative forward", true, Start(2) + 7, AM_SEEKING_RelativePositioning, false, 0, 0, S_OK, 2, duration},
      {"other bits of the current flags ignored", true, Start(4), AM_SEEKING_AbsolutePositioning | AM_SEEKING_SeekToKeyFrame,
       false, 0, 0, S_OK, 4, duration},
      {"stop only: restart at the current block", false, 0, 0, true, Start(5), AM_SEEKING_AbsolutePositioning, S_OK, 4, Start(5)},
      {"stop from the new current position", true, Start(1) + 1, AM_SEEKING_AbsolutePositioning, true, 1000,
       AM_SEEKING_IncrementalPositioning, S_OK, 1, Start(1) + 1001},
      {"stop relative", false, 0, 0, true, -1001, AM_SEEKING_RelativePositioning, S_OK, 1, Start(1)},
      {"current flags 3", true, 0, AM_SEEKING_IncrementalPositioning, false, 0, 0, E_INVALIDARG, kNone, Start(1)},
      {"current flags without positioning", true, 0, AM_SEEKING_SeekToKeyFrame, false, 0, 0, E_INVALIDARG, kNone, Start(1)},
      {"stop flags beyond positioning", false, 0, 0, true, 0, AM_SEEKING_AbsolutePositioning | AM_SEEKING_SeekToKeyFrame,
       E_INVALIDARG, kNone, Start(1)},
      {"no current pointer", false, 0, AM_SEEKING_AbsolutePositioning, false, 0, 0, E_POINTER, kNone, Start(1)},
      {"no stop pointer", false, 0, 0, false, 0, AM_SEEKING_AbsolutePositioning, E_POINTER, kNone, Start(1)},
      {"nothing given", true, Start(3), 0, true, 0, 0, S_OK, kNone, Start(1)},
      {"saturating relative stop", false, 0, 0, true, std::numeric_limits<LONGLONG>::max(), AM_SEEKING_RelativePositioning,
       S_OK, 1, std::numeric_limits<LONGLONG>::max()},
  };
  // Current position after the last case that restarted; cases that do nothing must leave it as it
  // was.
  LONGLONG current = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g.Sink()->ClearEvents();
    // Copies give the call the non-const pointers it takes while the case table stays const.
    LONGLONG cur = c.current, stop = c.stop;
    ASSERT_EQ(g.SetPositions(c.giveCurrent ? &cur : nullptr, c.currentFlags, c.giveStop ? &stop : nullptr, c.stopFlags),
              c.hr);
    LONGLONG nowCurrent = -1, nowStop = -1;
    ASSERT_EQ(g.GetPositions(&nowCurrent, &nowStop), S_OK);
    EXPECT_EQ(nowStop, c.expectStop);
    if (c.block == kNone) {
      // A refused or empty call must not change the current position and must not flush or send
      // anything.
      EXPECT_EQ(nowCurrent, current);
      EXPECT_TRUE(g.Sink()->Events().empty());
      continue;
    }
    // Any position in a block rounds down to its start. Start(2) - 1 gives block 1, 4 × duration
    // clamps to block 5, and -4 × duration clamps to block 0.
    current = Start(static_cast<uint32_t>(c.block));
    EXPECT_EQ(nowCurrent, current);
    ASSERT_TRUE(g.Sink()->WaitFor(SegmentEnded, g.TimeoutMs()));
    const std::vector<SinkEvent> events = g.Sink()->Events();
    ASSERT_GE(events.size(), 4u);
    // Each restart opens with a flush before the new segment.
    EXPECT_EQ(events[0].kind, SinkEvent::BeginFlush);
    EXPECT_EQ(CountKind(events, SinkEvent::EndOfStream), 1u);
    const std::vector<SinkEvent> segment = LastSegment(events);
    ASSERT_EQ(segment[0].kind, SinkEvent::NewSegment);
    EXPECT_EQ(segment[0].start, 0);
    // Segment times are relative to the new current position. For "stop only" the stop is Start(5)
    // - Start(4). For the saturating case it is the maximum value minus Start(1).
    EXPECT_EQ(segment[0].stop, c.expectStop - current);
    const std::vector<SinkEvent> samples = Samples(segment);
    ASSERT_FALSE(samples.empty());
    // Only a new current position marks a discontinuity.
    EXPECT_EQ(samples[0].discontinuity, c.giveCurrent && c.currentFlags != 0);
    for (size_t k = 0; k < samples.size(); ++k) {
      // The k-th sample after a restart at block b carries frame 6b + k's time, shifted so the
      // block start becomes zero.
      EXPECT_EQ(samples[k].start, FrameTime(kBlockFrames * c.block + k) - current);
      if (k > 0) {
        EXPECT_FALSE(samples[k].discontinuity);
      }
    }
    EXPECT_EQ(samples[0].start, 0);
    std::vector<uint8_t> bytes;
    for (const SinkEvent& e : samples) bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
    // Output after the seek must match what a fresh decoder produces from the stream cut at that
    // block.
    EXPECT_EQ(bytes, FromBlock(static_cast<uint32_t>(c.block)));
  }
  EXPECT_TRUE(g.Teardown());
}

TEST_F(FilterSeeking, InterfaceAnswersFormatsCapabilitiesAndRate) {
  RegisterModule();
  TestGraph g;
  ASSERT_EQ(g.RenderFile(path_), S_OK);
  IMediaSeeking* s = g.Seeking();
  ASSERT_NE(s, nullptr);
  const LONGLONG duration = DurationTime(kFrames * 1024 / 44100.0);

  DWORD caps = 0;
  EXPECT_EQ(s->GetCapabilities(&caps), S_OK);
  // The full capability set is pinned as one number; the CheckCapabilities cases below test
  // against it.
  EXPECT_EQ(caps, 55u);
  EXPECT_EQ(s->GetCapabilities(nullptr), E_POINTER);
  struct CapCase {
    DWORD asked;
    HRESULT hr;
  } capCases[] = {{0, S_OK}, {AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration, S_OK}, {55, S_OK},
                  {AM_SEEKING_CanGetCurrentPos, S_FALSE}, {55 | AM_SEEKING_CanPlayBackwards, S_FALSE}};
  // S_OK when every asked bit is within the set (asking for none counts), S_FALSE when any bit
  // lies outside it. The asked value is never rewritten.
  for (const CapCase& c : capCases) {
    DWORD asked = c.asked;
    EXPECT_EQ(s->CheckCapabilities(&asked), c.hr) << c.asked;
    EXPECT_EQ(asked, c.asked);
  }
  EXPECT_EQ(s->CheckCapabilities(nullptr), E_POINTER);

  GUID format = GUID_NULL;
  EXPECT_EQ(s->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(s->IsFormatSupported(&TIME_FORMAT_FRAME), S_FALSE);
  EXPECT_EQ(s->IsFormatSupported(nullptr), E_POINTER);
  EXPECT_EQ(s->QueryPreferredFormat(&format), S_OK);
  EXPECT_EQ(format, TIME_FORMAT_MEDIA_TIME);
  format = GUID_NULL;
  EXPECT_EQ(s->GetTimeFormat(&format), S_OK);
  EXPECT_EQ(format, TIME_FORMAT_MEDIA_TIME);
  EXPECT_EQ(s->IsUsingTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(s->IsUsingTimeFormat(&TIME_FORMAT_BYTE), S_FALSE);
  EXPECT_EQ(s->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(s->SetTimeFormat(&TIME_FORMAT_FRAME), E_INVALIDARG);
  EXPECT_EQ(s->SetTimeFormat(nullptr), E_POINTER);

  LONGLONG value = -1, other = -1;
  EXPECT_EQ(s->GetDuration(&value), S_OK);
  EXPECT_EQ(value, duration);
  EXPECT_EQ(s->GetStopPosition(&value), S_OK);
  EXPECT_EQ(value, duration);
  // The current position is available only through GetPositions; the single getter is not
  // implemented.
  EXPECT_EQ(s->GetCurrentPosition(&value), E_NOTIMPL);
  // A null format means the current format, media time, so 1234 converts to itself. A frame source
  // format is refused.
  EXPECT_EQ(s->ConvertTimeFormat(&value, nullptr, 1234, &TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(value, 1234);
  EXPECT_EQ(s->ConvertTimeFormat(&value, &TIME_FORMAT_FRAME, 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(s->ConvertTimeFormat(nullptr, nullptr, 1, nullptr), E_POINTER);
  EXPECT_EQ(s->GetAvailable(&value, &other), S_OK);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(other, duration);
  // Null out-pointers are accepted here and by GetPositions, while GetPreroll refuses them.
  EXPECT_EQ(s->GetAvailable(nullptr, nullptr), S_OK);
  EXPECT_EQ(s->GetPositions(nullptr, nullptr), S_OK);
  EXPECT_EQ(s->GetPreroll(&value), S_OK);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(s->GetPreroll(nullptr), E_POINTER);

  // Rates at or below zero are refused; a rate goes downstream with the
  // next segment.
  double rate = 0;
  EXPECT_EQ(s->GetRate(&rate), S_OK);
  EXPECT_EQ(rate, 1.0);
  EXPECT_EQ(s->GetRate(nullptr), E_POINTER);
  // Playing to the end first lets the flush and segment from a later SetRate be told apart from
  // the first run.
  ASSERT_EQ(g.Run(), S_OK);
  ASSERT_TRUE(g.Sink()->WaitForEvent(SinkEvent::EndOfStream, 1, g.TimeoutMs()));
  // NaN compares false against zero, so it is listed apart from the negative values to check that
  // it is refused too, with no events sent.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    g.Sink()->ClearEvents();
    EXPECT_EQ(s->SetRate(bad), E_INVALIDARG) << bad;
    EXPECT_TRUE(g.Sink()->Events().empty());
  }
  EXPECT_EQ(s->GetRate(&rate), S_OK);
  EXPECT_EQ(rate, 1.0);
  g.Sink()->ClearEvents();
  // A valid rate restarts delivery, and the new segment carries the rate.
  ASSERT_EQ(s->SetRate(2.0), S_OK);
  ASSERT_TRUE(g.Sink()->WaitFor(SegmentEnded, g.TimeoutMs()));
  const std::vector<SinkEvent> segment = LastSegment(g.Sink()->Events());
  ASSERT_EQ(segment[0].kind, SinkEvent::NewSegment);
  EXPECT_EQ(segment[0].rate, 2.0);
  // Time stamps are not scaled by the rate.
  const std::vector<SinkEvent> samples = Samples(segment);
  ASSERT_GE(samples.size(), 2u);
  // Sample 1 keeps its rate-1 stamp, FrameTime(1), at rate 2.
  EXPECT_EQ(samples[1].start, FrameTime(1));
  s->Release();
  EXPECT_TRUE(g.Teardown());
}

TEST_F(FilterSeeking, SeeksWhileStreamingAndWhileStoppedRestartCleanly) {
  RegisterModule();
  ASSERT_FALSE(FromBlock(2).empty());
  ASSERT_FALSE(FromBlock(5).empty());
  TestGraph g;
  ASSERT_EQ(g.RenderFile(path_), S_OK);
  // While stopped only the positions change; the run starts at the block.
  LONGLONG target = Start(2) + 5;
  // Set while stopped; there is no flush, and the next run simply starts from block 2.
  ASSERT_EQ(g.SetPositions(&target, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  ASSERT_EQ(g.Run(), S_OK);
  ASSERT_TRUE(g.Sink()->WaitForEvent(SinkEvent::EndOfStream, 1, g.TimeoutMs()));
  std::vector<SinkEvent> samples = Samples(g.Sink()->Events());
  ASSERT_FALSE(samples.empty());
  // The first sample is marked as a discontinuity even though the seek happened while stopped.
  EXPECT_TRUE(samples[0].discontinuity);
  EXPECT_EQ(g.Sink()->SampleBytes(), FromBlock(2));
  ASSERT_EQ(g.Stop(), S_OK);

  // Seeks that land while samples flow; the last one wins.
  g.Sink()->ClearEvents();
  ASSERT_EQ(g.Run(), S_OK);
  // i % 6 cycles the blocks twice. The last seek, i = 11, targets Start(5) + 100, so only block
  // 5's bytes may end up in the final segment.
  for (int i = 0; i < 12; ++i) {
    LONGLONG at = Start(static_cast<uint32_t>(i % 6)) + 100;
    ASSERT_EQ(g.SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  }
  ASSERT_TRUE(g.Sink()->WaitFor(SegmentEnded, g.TimeoutMs()));
  const std::vector<SinkEvent> segment = LastSegment(g.Sink()->Events());
  samples = Samples(segment);
  ASSERT_FALSE(samples.empty());
  EXPECT_TRUE(samples[0].discontinuity);
  EXPECT_EQ(samples[0].start, 0);
  // The final segment must end exactly once, however many earlier restarts were cut short.
  EXPECT_EQ(CountKind(segment, SinkEvent::EndOfStream), 1u);
  std::vector<uint8_t> bytes;
  for (const SinkEvent& e : samples) bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
  EXPECT_EQ(bytes, FromBlock(5));
  EXPECT_TRUE(g.Teardown());
}

}  // namespace
}  // namespace kestfilter::test
