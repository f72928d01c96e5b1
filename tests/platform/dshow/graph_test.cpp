// The pass-through test filter module driven through the test graph:
// registration and the graph builder, playback to end of stream, seeking
// with flushes, stop while the sink holds the only buffer, read failures,
// allocator and type negotiation, and the module's class factory and
// unload rule.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/dshow/factory.h"
#include "platform/dshow/pass_filter_ids.h"
#include "platform/registry.h"
#include "support/graph/graph.h"
#include "support/graph/module_fixture.h"
#include "support/scratch_dir.h"

namespace {

using namespace graph;
using namespace passfilter;

const char* kModule = KEST_PASS_FILTER_PATH;
// The file is five full chunks plus 100 bytes, so playback yields 6 samples, the last one 100
// bytes long.
constexpr LONG kFileSize = 5 * kChunk + 100;

class GraphTest : public ModuleTest {
 protected:
  GraphTest() : ModuleTest(kModule) {}

  void SetUp() override {
    ModuleTest::SetUp();
    content_.resize(kFileSize);
    // The bytes follow i * 7 + 3 so that misplaced or repeated data shows. The first four bytes
    // are replaced by kMagic so the check bytes recognise the file.
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<uint8_t>(i * 7 + 3);
    std::copy(kMagic, kMagic + 4, content_.begin());
    path_ = WriteFile("stream.kpass", content_);
  }

  std::vector<uint8_t> Slice(size_t from) const {
    // These are the bytes the sink should receive after a seek to from.
    return std::vector<uint8_t>(content_.begin() + static_cast<long>(from), content_.end());
  }

  std::vector<uint8_t> content_;
  std::string path_;
};

TEST_F(GraphTest, RegisteredFilterIsFoundAndGoneAfterUnregistering) {
  RegisterModule();
  // The COM server entry.
  plat::HKEY key = nullptr;
  std::string clsid = GuidToString(CLSID_PassFilter);
  ASSERT_EQ(plat::RegOpenKeyExA(plat::HKEY_CLASSES_ROOT, ("CLSID\\" + clsid + "\\InprocServer32").c_str(),
                                0, plat::KEY_READ, &key),
            plat::ERROR_SUCCESS);
  std::string value;
  // The empty value name reads the key's default value, which must be the module's path.
  ASSERT_TRUE(RegGetStringValue(key, "", &value));
  EXPECT_EQ(value, module_->Path());
  ASSERT_TRUE(RegGetStringValue(key, "ThreadingModel", &value));
  EXPECT_EQ(value, "Both");
  plat::RegCloseKey(key);

  // Source by extension, and by check bytes for a file of another name.
  SourceMatch byExt, byBytes;
  ASSERT_TRUE(FindSourceForFile(path_, &byExt));
  EXPECT_EQ(byExt.source, CLSID_AsyncReader);
  EXPECT_EQ(byExt.major, MEDIATYPE_Stream);
  EXPECT_EQ(byExt.subtype, MEDIASUBTYPE_PassStream);
  // The same content under an unregistered extension must be found by its check bytes alone. With
  // the first byte changed, it must not be found.
  std::string other = WriteFile("stream.bin", content_);
  ASSERT_TRUE(FindSourceForFile(other, &byBytes));
  EXPECT_EQ(byBytes.subtype, MEDIASUBTYPE_PassStream);
  std::vector<uint8_t> noMagic(content_);
  noMagic[0] = 'X';
  EXPECT_FALSE(FindSourceForFile(WriteFile("plain.bin", noMagic), &byBytes));

  FilterMatch filter;
  ASSERT_TRUE(FindFilterForInputType(MEDIATYPE_Stream, MEDIASUBTYPE_PassStream, &filter));
  EXPECT_EQ(filter.clsid, CLSID_PassFilter);
  EXPECT_EQ(filter.modulePath, module_->Path());
  EXPECT_EQ(filter.merit, MERIT_NORMAL);
  EXPECT_EQ(filter.name, kFilterName);
  EXPECT_FALSE(FindFilterForInputType(MEDIATYPE_Audio, MEDIASUBTYPE_PassStream, &filter));

  // Registering twice changes nothing.
  ASSERT_EQ(module_->Register(), S_OK);
  ASSERT_TRUE(FindFilterForInputType(MEDIATYPE_Stream, MEDIASUBTYPE_PassStream, &filter));

  // Unregistering removes the filter, both source entries and the whole CLSID key. Doing it again
  // still succeeds, and with nothing created the module may unload.
  ASSERT_EQ(module_->Unregister(), S_OK);
  EXPECT_FALSE(FindFilterForInputType(MEDIATYPE_Stream, MEDIASUBTYPE_PassStream, &filter));
  EXPECT_FALSE(FindSourceForFile(path_, &byExt));
  EXPECT_FALSE(FindSourceForFile(other, &byBytes));
  EXPECT_EQ(plat::RegOpenKeyExA(plat::HKEY_CLASSES_ROOT, ("CLSID\\" + clsid).c_str(), 0,
                                plat::KEY_READ, &key),
            plat::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(module_->Unregister(), S_OK);  // nothing left to remove
  EXPECT_EQ(module_->CanUnloadNow(), S_OK);
}

// A pattern is groups of offset, length, mask and value, and every group must match. An empty mask
// compares all bits, and a negative offset counts from the end. Against "ABCDxyz", mask FFF0 turns
// 41 42 into 41 40, and -3 picks "xyz". A read past the end, a value shorter than its length, an
// incomplete group, a bad number, a bad hex digit and an empty pattern all fail.
TEST(CheckBytes, GroupsMasksAndOffsetsFromTheEnd) {
  ScratchDir dir;
  std::string p = dir.sub("f");
  std::ofstream(p, std::ios::binary) << "ABCDxyz";
  struct Case {
    const char* pattern;
    bool match;
  } cases[] = {
      {"0,4,,41424344", true},      {"0,4,,41424345", false},   {"0,2,FFF0,4140", true},
      {"-3,3,,78797A", true},       {"5,3,,797A00", false},     {"0,1,,41,1,1,,42", true},
      {"0,1,,41,1,1,,43", false},   {"0,4,,414243", false},     {"0,4", false},
      {"x,1,,41", false},           {"0,1,,4G", false},         {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckBytesMatch(c.pattern, p), c.match) << c.pattern;
}

TEST_F(GraphTest, PlaysTheFileInOrderToEndOfStreamAndAgainAfterARestart) {
  RegisterModule();
  TestGraph g;
  ASSERT_EQ(g.RenderFile(path_), S_OK);
  // The filter turns the stream into 44.1 kHz two-channel PCM, whose format block is exactly one
  // WAVEFORMATEX.
  CMediaType out = g.Sink()->ConnectionType();
  EXPECT_EQ(out.majortype, MEDIATYPE_Audio);
  EXPECT_EQ(out.subtype, MEDIASUBTYPE_PCM);
  ASSERT_EQ(out.FormatLength(), sizeof(WAVEFORMATEX));
  WAVEFORMATEX wf;
  std::memcpy(&wf, out.Format(), sizeof wf);
  EXPECT_EQ(wf.nSamplesPerSec, 44100u);
  EXPECT_EQ(wf.nChannels, 2);

  // The second round checks that Stop followed by Run replays the file from the start.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    g.Sink()->ClearEvents();
    ASSERT_EQ(g.Run(), S_OK);
    ASSERT_TRUE(g.Sink()->WaitForEvent(SinkEvent::EndOfStream, 1, g.TimeoutMs()));
    ASSERT_EQ(g.Stop(), S_OK);
    std::vector<SinkEvent> events = g.Sink()->Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().kind, SinkEvent::NewSegment);
    EXPECT_EQ(events.front().start, 0);
    EXPECT_EQ(events.front().stop, kFileSize);
    EXPECT_EQ(events.front().rate, 1.0);
    EXPECT_EQ(events.back().kind, SinkEvent::EndOfStream);
    std::vector<SinkEvent> samples = Samples(events);
    ASSERT_EQ(samples.size(), 6u);
    // Sample k covers bytes k * kChunk up to its own length. So the sixth sample starts at 5 *
    // kChunk and ends at kFileSize.
    for (size_t k = 0; k < samples.size(); ++k) {
      EXPECT_TRUE(samples[k].hasStop);
      EXPECT_EQ(samples[k].start, static_cast<LONGLONG>(k) * kChunk);
      EXPECT_EQ(samples[k].stop, samples[k].start + static_cast<LONGLONG>(samples[k].bytes.size()));
      EXPECT_TRUE(samples[k].sync);
      EXPECT_FALSE(samples[k].discontinuity);
    }
    EXPECT_EQ(g.Sink()->SampleBytes(), content_);
  }
  EXPECT_TRUE(g.Teardown());
}

TEST_F(GraphTest, SeekFlushesAndRestartsAtTheChunkOfThePosition) {
  RegisterModule();
  TestGraph g;
  ASSERT_EQ(g.RenderFile(path_), S_OK);
  // Paused, the sink holds the first sample and the filter waits for its
  // only buffer.
  g.Sink()->HoldWhilePaused(true);
  ASSERT_EQ(g.Pause(), S_OK);
  ASSERT_TRUE(g.Sink()->WaitForEvent(SinkEvent::Sample, 1, g.TimeoutMs()));
  EXPECT_TRUE(g.Sink()->HoldsSample());
  g.Sink()->ClearEvents();

  LONGLONG target = 3 * kChunk + 100;
  ASSERT_EQ(g.SetPositions(&target, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  LONGLONG current = -1, stop = -1;
  ASSERT_EQ(g.GetPositions(&current, &stop), S_OK);
  // A position inside a chunk is rounded down to that chunk's start, so 3 * kChunk + 100 becomes 3
  // * kChunk.
  EXPECT_EQ(current, 3 * kChunk);
  EXPECT_EQ(stop, kFileSize);
  ASSERT_EQ(g.Run(), S_OK);
  ASSERT_TRUE(g.Sink()->WaitForEvent(SinkEvent::EndOfStream, 1, g.TimeoutMs()));
  ASSERT_EQ(g.Stop(), S_OK);

  std::vector<SinkEvent> events = g.Sink()->Events();
  // Flush downstream, then a new segment from the new position; samples
  // that slipped through the flush were refused by the flushing sink.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].kind, SinkEvent::BeginFlush);
  EXPECT_EQ(events[1].kind, SinkEvent::EndFlush);
  EXPECT_EQ(events[2].kind, SinkEvent::NewSegment);
  // Segment times are relative to the new start. The stop is therefore the remaining 2 * kChunk +
  // 100 bytes, and the samples start again at 0.
  EXPECT_EQ(events[2].stop, kFileSize - 3 * kChunk);
  std::vector<SinkEvent> samples = Samples(events);
  ASSERT_EQ(samples.size(), 3u);
  // Only the first sample after a seek is marked as a discontinuity. The three samples are chunks
  // 3 and 4 and the 100-byte tail.
  EXPECT_TRUE(samples[0].discontinuity);
  EXPECT_EQ(samples[0].start, 0);
  EXPECT_FALSE(samples[1].discontinuity);
  EXPECT_EQ(samples[1].start, kChunk);
  EXPECT_EQ(g.Sink()->SampleBytes(), Slice(3 * kChunk));

  // A rate change (while stopped) flushes downstream and reaches the sink
  // with the next segment.
  g.Sink()->ClearEvents();
  IMediaSeeking* seeking = g.Seeking();
  ASSERT_NE(seeking, nullptr);
  ASSERT_EQ(seeking->SetRate(2.0), S_OK);
  seeking->Release();
  ASSERT_EQ(g.Run(), S_OK);
  ASSERT_TRUE(g.Sink()->WaitForEvent(SinkEvent::EndOfStream, 1, g.TimeoutMs()));
  events = g.Sink()->Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].kind, SinkEvent::BeginFlush);
  EXPECT_EQ(events[1].kind, SinkEvent::EndFlush);
  EXPECT_EQ(events[2].kind, SinkEvent::NewSegment);
  EXPECT_EQ(events[2].rate, 2.0);
  EXPECT_TRUE(g.Teardown());
}

TEST_F(GraphTest, SeeksWhileRunningRestartCleanly) {
  RegisterModule();
  // A longer stream, so that seeks land while samples flow.
  std::vector<uint8_t> longer(200 * kChunk);
  for (size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  std::copy(kMagic, kMagic + 4, longer.begin());
  std::string path = WriteFile("long.kpass", longer);
  TestGraph g;
  ASSERT_EQ(g.RenderFile(path), S_OK);
  ASSERT_EQ(g.Run(), S_OK);
  for (int i = 0; i < 20; ++i) {
    // The targets cycle through chunks 0, 7, 14, 21 and 28, plus one byte. The last seek (i = 19)
    // lands at 28 * kChunk + 1 and so restarts at chunk 28.
    LONGLONG target = (i % 5) * 7 * kChunk + 1;
    ASSERT_EQ(g.SetPositions(&target, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  }
  // Everything after the last flush is one clean segment from chunk 28.
  auto lastFlushEnd = [](const std::vector<SinkEvent>& events) {
    // This returns 0 when no EndFlush arrived. The wait below needs some event after the last
    // flush and an end of stream.
    size_t last = 0;
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].kind == SinkEvent::EndFlush) last = i;
    return last;
  };
  ASSERT_TRUE(g.Sink()->WaitFor(
      [&](const std::vector<SinkEvent>& events) {
        return !events.empty() && events.back().kind == SinkEvent::EndOfStream &&
               lastFlushEnd(events) + 1 < events.size();
      },
      g.TimeoutMs()));
  ASSERT_EQ(g.Stop(), S_OK);
  std::vector<SinkEvent> events = g.Sink()->Events();
  size_t from = lastFlushEnd(events);
  ASSERT_EQ(events[from + 1].kind, SinkEvent::NewSegment);
  std::vector<uint8_t> bytes;
  bool first = true;
  for (size_t i = from + 1; i < events.size(); ++i) {
    if (events[i].kind != SinkEvent::Sample) continue;
    // After the last flush, only the first sample is a discontinuity, and the bytes run unbroken
    // from chunk 28 to the end.
    EXPECT_EQ(events[i].discontinuity, first);
    first = false;
    bytes.insert(bytes.end(), events[i].bytes.begin(), events[i].bytes.end());
  }
  EXPECT_EQ(bytes, std::vector<uint8_t>(longer.begin() + 28 * kChunk, longer.end()));
  EXPECT_TRUE(g.Teardown());
}

TEST_F(GraphTest, StopEndsStreamingWhileTheSinkHoldsTheOnlyBuffer) {
  RegisterModule();
  TestGraph g;
  ASSERT_EQ(g.RenderFile(path_), S_OK);
  g.Sink()->HoldWhilePaused(true);
  // Three rounds check that Stop releases the held sample and ends streaming without an end of
  // stream each time.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    g.Sink()->ClearEvents();
    ASSERT_EQ(g.Pause(), S_OK);
    ASSERT_TRUE(g.Sink()->WaitForEvent(SinkEvent::Sample, 1, g.TimeoutMs()));
    EXPECT_TRUE(g.Sink()->HoldsSample());
    ASSERT_EQ(g.Stop(), S_OK);  // under the watchdog: a deadlock ends the program
    EXPECT_FALSE(g.Sink()->HoldsSample());
    EXPECT_EQ(g.Sink()->Count(SinkEvent::EndOfStream), 0u);
  }
  EXPECT_TRUE(g.Teardown());
}

TEST_F(GraphTest, FailedReadsArriveAsFilledBytesInTheirChunk) {
  RegisterModule();
  TestGraph g;
  ASSERT_EQ(g.RenderFile(path_), S_OK);
  // A failure of 5 bytes inside chunk 1 turns that whole chunk into 0xFF bytes, while every other
  // chunk arrives intact. ReadCount of at least 6 shows that every chunk was still read.
  g.Source()->FailReads(kChunk + 10, 5);
  ASSERT_EQ(g.Run(), S_OK);
  ASSERT_TRUE(g.Sink()->WaitForEvent(SinkEvent::EndOfStream, 1, g.TimeoutMs()));
  std::vector<uint8_t> expected(content_);
  std::fill(expected.begin() + kChunk, expected.begin() + 2 * kChunk, 0xFF);
  EXPECT_EQ(g.Sink()->SampleBytes(), expected);
  EXPECT_GE(g.Source()->ReadCount(), 6);
  EXPECT_TRUE(g.Teardown());
}

TEST_F(GraphTest, ConnectionFollowsTheSinksAllocatorAndTypes) {
  RegisterModule();
  CMediaType proposed(&MEDIATYPE_Audio);
  proposed.SetSubtype(&MEDIASUBTYPE_PCM);
  proposed.SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEX mono{WAVE_FORMAT_PCM, 1, 22050, 22050, 1, 8, 0};
  proposed.SetFormat(reinterpret_cast<const BYTE*>(&mono), sizeof mono);
  struct Case {
    const char* what;
    LONG maxBytes;                 // 0: the sink takes any allocator
    std::vector<CMediaType> accept;
    std::vector<CMediaType> propose;
    HRESULT hr;
  } cases[] = {
      {"allocator granting half the buffer", kChunk / 2, {}, {}, E_INVALIDARG},
      {"allocator granting the whole buffer", kChunk, {}, {}, S_OK},
      {"sink accepts no audio", 0, {CMediaType(&MEDIATYPE_Stream)}, {}, VFW_E_NO_ACCEPTABLE_TYPES},
      {"sink's proposal comes first", 0, {}, {proposed}, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestGraph g;
    // A fresh graph per case keeps each sink's limits and types from reaching the next case.
    if (c.maxBytes) g.Sink()->LimitAllocator(0, c.maxBytes);
    g.Sink()->AcceptTypes(c.accept);
    g.Sink()->ProposeTypes(c.propose);
    // An allocator granting less than a chunk makes the connection fail with E_INVALIDARG. An
    // empty accept list or propose list leaves the sink's default in place.
    EXPECT_EQ(g.RenderFile(path_), c.hr);
    if (!c.propose.empty()) {
      EXPECT_TRUE(g.Sink()->ConnectionType() == proposed);
    }
    if (c.hr == S_OK) {
      ASSERT_EQ(g.Run(), S_OK);
      EXPECT_TRUE(g.Sink()->WaitForEvent(SinkEvent::EndOfStream, 1, g.TimeoutMs()));
      EXPECT_EQ(g.Sink()->SampleBytes(), content_);
    }
    EXPECT_TRUE(g.Teardown());
  }
}

TEST_F(GraphTest, ClassFactoryAndUnloadRule) {
  std::string error;
  auto module = FilterModule::Load(kModule, &error);
  ASSERT_TRUE(module) << error;
  IClassFactory* factory = nullptr;
  EXPECT_EQ(module->GetClassFactory(CLSID_AsyncReader, &factory), CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(module->GetClassFactory(CLSID_PassFilter, &factory), S_OK);
  // A live factory alone keeps the module from unloading.
  EXPECT_EQ(module->CanUnloadNow(), S_FALSE);  // the factory is alive

  // Aggregation: only the inner IUnknown may be asked for; the inner
  // object's interfaces then count references on the outer object.
  SinkFilter* outer = SinkFilter::Create();
  void* object = &outer;
  // With an outer object, any interface but IUnknown is refused, and the out pointer is cleared.
  EXPECT_EQ(factory->CreateInstance(outer, IID_IBaseFilter, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  IUnknown* inner = nullptr;
  ASSERT_EQ(factory->CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  EXPECT_NE(inner, static_cast<IUnknown*>(static_cast<IBaseFilter*>(outer)));
  IBaseFilter* aggregated = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&aggregated)), S_OK);
  // AddRef returns the new count: the reference from Create, the one taken by the aggregated
  // interface, and this one. That makes 3.
  EXPECT_EQ(outer->AddRef(), 3u);  // the test's, the aggregated interface's, this one
  outer->Release();
  aggregated->Release();
  // This is the only reference on the inner object's own count, so the inner filter is destroyed
  // here, before the outer.
  inner->Release();  // the inner object goes
  EXPECT_EQ(outer->Release(), 0u);

  IBaseFilter* filter = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)),
            S_OK);
  CLSID clsid{};
  EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_PassFilter);
  FILTER_STATE state = State_Running;
  EXPECT_EQ(filter->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Stopped);
  IPin* input = nullptr;
  ASSERT_EQ(filter->FindPin(u"Input", &input), S_OK);
  IMediaSeeking* none = nullptr;
  // Seeking is not offered on the filter's input pin.
  EXPECT_EQ(input->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&none)),
            E_NOINTERFACE);
  input->Release();

  // The lock keeps the module loaded after the factory and filter are gone. Unlocking through a
  // newly obtained factory, then releasing that factory, lets it unload.
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  factory->Release();
  filter->Release();
  EXPECT_EQ(module->CanUnloadNow(), S_FALSE);  // locked
  ASSERT_EQ(module->GetClassFactory(CLSID_PassFilter, &factory), S_OK);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  factory->Release();
  EXPECT_EQ(module->CanUnloadNow(), S_OK);
}

}  // namespace
