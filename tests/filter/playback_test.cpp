// The filter module played through the test graph: the PCM and time stamps
// it delivers against the decode program, media types and allocator,
// refused streams and peers, pausing, release while streaming, and two
// filters playing at once.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "filter/decoder_stream.h"
#include "filter/filter_ids.h"
#include "filter/graph_fixture.h"
#include "filter/test_files.h"
#include "run_decode.h"
#include "support/file_bytes.h"

namespace kestfilter::test {
namespace {

using graph::SinkEvent;
using graph::TestGraph;

// The decode program's WAV data for a file.
std::vector<uint8_t> DecodeProgramData(const std::string& in, const std::string& out) {
  std::vector<std::string> args = {"decode", in, out};
  std::vector<char*> argv;
  // The pointers point into the strings held by args, so args must outlive the RunDecode call.
  for (auto& a : args) argv.push_back(a.data());
  ::testing::internal::CaptureStdout();
  const int rc = RunDecode(static_cast<int>(argv.size()), argv.data());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  const std::vector<uint8_t> wav = kest::test::ReadFileBytes(out);
  // The first 44 bytes, taken as the WAV header, are dropped. A shorter output gives no data at
  // all.
  if (wav.size() < 44) return {};
  return std::vector<uint8_t>(wav.begin() + 44, wav.end());
}

// Joins the sample payloads in the order the sink logged them.
std::vector<uint8_t> Concat(const std::vector<SinkEvent>& samples) {
  std::vector<uint8_t> bytes;
  for (const SinkEvent& e : samples) bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
  return bytes;
}

using FilterPlayback = FilterGraphTest;

TEST_F(FilterPlayback, DeliversTheDecodeProgramsPcmWithFrameTimeStamps) {
  RegisterModule();
  const auto frames = RandomFrames(40, 21);
  const std::string path = WriteFile("song.kest", kest::test::WriteKest(frames, BlocksOf(16)));
  const std::vector<uint8_t> wavData = DecodeProgramData(path, dir_.sub("song.wav"));
  // (40·1024 − 7168) samples at 4 bytes each (2 channels, 16 bits) gives 33792 · 4 = 135168 bytes
  // of program output.
  ASSERT_EQ(wavData.size(), (40u * 1024 - 7168) * 4);

  TestGraph g;
  ASSERT_EQ(g.RenderFile(path), S_OK);
  std::vector<uint8_t> firstRun;
  // Both rounds use one graph. The second round checks that a new Run after end of stream starts
  // again from frame 0 and yields the same PCM.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Clearing is needed so the end of stream and samples from round 0 are not counted again in
    // round 1.
    g.Sink()->ClearEvents();
    ASSERT_EQ(g.Run(), S_OK);
    ASSERT_TRUE(g.Sink()->WaitForEvent(SinkEvent::EndOfStream, 1, g.TimeoutMs()));
    ASSERT_EQ(g.Stop(), S_OK);
    const std::vector<SinkEvent> events = g.Sink()->Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().kind, SinkEvent::NewSegment);
    EXPECT_EQ(events.front().start, 0);
    // The segment covers the whole stream: 40 frames of 1024 samples at 44100 Hz.
    EXPECT_EQ(events.front().stop, DurationTime(40 * 1024 / 44100.0));
    EXPECT_EQ(events.front().rate, 1.0);
    // Exactly one end of stream, after the last frame.
    EXPECT_EQ(CountKind(events, SinkEvent::EndOfStream), 1u);
    EXPECT_EQ(events.back().kind, SinkEvent::EndOfStream);

    const std::vector<SinkEvent> samples = Samples(events);
    // The stream ends at the frame count: every frame of the last block
    // comes, however early its reads reached the end of the file.
    ASSERT_EQ(samples.size(), 40u);
    for (size_t k = 0; k < samples.size(); ++k) {
      ASSERT_EQ(samples[k].bytes.size(), static_cast<size_t>(kFrameBytes));
      EXPECT_TRUE(samples[k].hasStop);
      EXPECT_EQ(samples[k].start, FrameTime(k));
      EXPECT_EQ(samples[k].stop, FrameTime(k + 1));
      EXPECT_TRUE(samples[k].sync);
      EXPECT_FALSE(samples[k].preroll);
      EXPECT_FALSE(samples[k].discontinuity);
    }
    // Frame times come from the frame index, not from summing rounded frame lengths. 1024/44100 s
    // is 232199.5 units, truncated to 232199. Frame 2 starts at 464399 (2048 samples), not
    // 2·232199 = 464398. Frame 3 starts at 696598.
    EXPECT_EQ(samples[0].start, 0);
    EXPECT_EQ(samples[0].stop, 232199);
    EXPECT_EQ(samples[1].start, 232199);
    EXPECT_EQ(samples[1].stop, 464399);
    EXPECT_EQ(samples[2].start, 464399);
    EXPECT_EQ(samples[2].stop, 696598);

    // The decode program leaves out the first 2.5 frames and cuts the
    // padding; the filter delivers every frame whole.
    const std::vector<uint8_t> pcm = Concat(samples);
    // 2.5 frames are 2560 samples, or 10240 bytes. The filter gives 163840 bytes, and 163840 −
    // 10240 = 153600 exceeds 135168, so here common is the whole WAV. The filter may still fall
    // short of the WAV by up to 8192 bytes.
    const size_t common = std::min(pcm.size() - 10240, wavData.size());
    EXPECT_GE(common, wavData.size() - 8192);
    EXPECT_TRUE(std::equal(wavData.begin(), wavData.begin() + static_cast<long>(common), pcm.begin() + 10240));
    // A new run after the end plays the stream again from its first frame.
    if (round == 0) firstRun = pcm;
    else EXPECT_EQ(pcm, firstRun);
  }
  EXPECT_TRUE(g.Teardown());
}

// The tagged file has both a header tag and a footer, with the version byte set to 4. It must play
// byte for byte like the same frames without a tag.
TEST_F(FilterPlayback, LeadingId3TagOfAnyVersionIsSkipped) {
  RegisterModule();
  const auto frames = RandomFrames(12, 22);
  const std::vector<uint8_t> plain = PlayBytes(kest::test::WriteKest(frames, BlocksOf(5)));
  ASSERT_FALSE(plain.empty());
  kest::test::KestWriteOptions tagged = BlocksOf(5);
  tagged.id3 = true;
  tagged.id3Footer = true;
  std::vector<uint8_t> bytes = kest::test::WriteKest(frames, tagged);
  bytes[3] = 4;  // ID3v2.4
  EXPECT_EQ(PlayBytes(bytes), plain);
}

TEST_F(FilterPlayback, OutputTypeAllocatorAndTitle) {
  RegisterModule();
  const std::string path = WriteFile("a.kest", kest::test::WriteKest(RandomFrames(6, 23), BlocksOf(4)));
  auto audio = [](WORD channels, DWORD rate, WORD bits) {
    CMediaType mt(&MEDIATYPE_Audio);
    mt.SetSubtype(&MEDIASUBTYPE_PCM);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    // For 2 channels, 44100 Hz and 16 bits this gives 176400 bytes per second and a block align of
    // 4, the values checked below.
    const WAVEFORMATEX wf{WAVE_FORMAT_PCM, channels, rate, rate * channels * bits / 8u,
                          static_cast<WORD>(channels * bits / 8), bits, 0};
    mt.SetFormat(reinterpret_cast<const BYTE*>(&wf), sizeof wf);
    return mt;
  };
  struct Case {
    const char* what;
    LONG maxBytes;  // the sink's allocator grants at most this (0: any allocator)
    std::vector<CMediaType> propose;
    HRESULT hr;
  } cases[] = {
      {"the pin's own type", 0, {}, S_OK},
      {"allocator granting 32768 bytes", 32768, {}, E_INVALIDARG},
      {"allocator granting 65536 bytes", 65536, {}, S_OK},
      {"proposals of other PCM formats are refused", 0, {audio(1, 44100, 16), audio(2, 48000, 16), audio(2, 44100, 8)}, S_OK},
      {"the proposal of the pin's format is taken", 0, {audio(2, 44100, 16)}, S_OK},
  };
  // In every case the connection ends in 2 channels, 44100 Hz and 16 bits. This includes cases
  // where the sink proposed other PCM formats first. Only the 32768-byte allocator makes
  // RenderFile fail, with E_INVALIDARG.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestGraph g;
    if (c.maxBytes) g.Sink()->LimitAllocator(0, c.maxBytes);
    g.Sink()->ProposeTypes(c.propose);
    ASSERT_EQ(g.RenderFile(path), c.hr);
    // A refused render still needs teardown before the next case builds its own graph.
    if (c.hr != S_OK) {
      EXPECT_TRUE(g.Teardown());
      continue;
    }
    const CMediaType mt = g.Sink()->ConnectionType();
    EXPECT_EQ(mt.majortype, MEDIATYPE_Audio);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_PCM);
    ASSERT_GE(mt.FormatLength(), sizeof(WAVEFORMATEX));
    WAVEFORMATEX wf;
    std::memcpy(&wf, mt.Format(), sizeof wf);
    EXPECT_EQ(wf.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(wf.nChannels, 2);
    EXPECT_EQ(wf.nSamplesPerSec, 44100u);
    EXPECT_EQ(wf.nAvgBytesPerSec, 176400u);
    EXPECT_EQ(wf.nBlockAlign, 4);
    EXPECT_EQ(wf.wBitsPerSample, 16);
    // Format length, sample size and temporal compression are checked only when the sink proposed
    // nothing, so the type is the pin's own.
    if (c.propose.empty()) {
      EXPECT_EQ(mt.FormatLength(), 65536u);
      EXPECT_EQ(mt.GetSampleSize(), 2u);
      EXPECT_FALSE(mt.IsTemporalCompressed());
    }
    ASSERT_EQ(g.Run(), S_OK);
    EXPECT_TRUE(g.Sink()->WaitForEvent(SinkEvent::EndOfStream, 1, g.TimeoutMs()));
    EXPECT_TRUE(g.Teardown());
  }

  // The pin's media types by position, and its content interface.
  TestGraph g;
  ASSERT_EQ(g.RenderFile(path), S_OK);
  IBaseFilter* filter = g.MiddleFilters().at(0);
  IPin* out = TestGraph::FindPin(filter, PINDIR_OUTPUT);
  ASSERT_NE(out, nullptr);
  CBasePin* pin = static_cast<CBasePin*>(out);
  CMediaType mt;
  // The pin offers exactly one type: index 0. A negative index is invalid, and index 1 is past the
  // end.
  EXPECT_EQ(pin->GetMediaType(-1, &mt), E_INVALIDARG);
  EXPECT_EQ(pin->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(pin->GetMediaType(0, &mt), S_OK);
  IAMMediaContent* content = nullptr;
  ASSERT_EQ(out->QueryInterface(IID_IAMMediaContent, reinterpret_cast<void**>(&content)), S_OK);
  BSTR title = nullptr;
  ASSERT_EQ(content->get_Title(&title), S_OK);
  // The title is the one WriteKest writes by default, returned as a BSTR that the caller must
  // free.
  EXPECT_EQ(std::u16string(title), u"Hello, world!!!");
  SysFreeString(title);
  EXPECT_EQ(content->get_Title(nullptr), E_POINTER);
  BSTR none = nullptr;
  EXPECT_EQ(content->get_AuthorName(&none), E_NOTIMPL);
  EXPECT_EQ(content->get_MoreInfoText(&none), E_NOTIMPL);
  UINT count = 0;
  EXPECT_EQ(content->GetTypeInfoCount(&count), E_NOTIMPL);
  content->Release();
  out->Release();
  EXPECT_TRUE(g.Teardown());
}

TEST_F(FilterPlayback, RefusedStreamsAndPeers) {
  RegisterModule();
  // A format tag other than "i1" is refused at connection, whatever the magic.
  kest::test::KestWriteOptions o = BlocksOf(4);
  o.editHeader = [](kest::Header& h) { h.formattag[1] = '2'; };
  {
    TestGraph g;
    EXPECT_TRUE(FAILED(g.RenderFile(WriteFile("i2.kest", kest::test::WriteKest(RandomFrames(5, 24), o)))));
    EXPECT_TRUE(g.Teardown());
  }
  // An upstream pin without IAsyncReader: another decoder's output pin.
  const std::string path = WriteFile("ok.kest", kest::test::WriteKest(RandomFrames(5, 25), BlocksOf(4)));
  TestGraph g;
  ASSERT_EQ(g.RenderFile(path), S_OK);
  IBaseFilter* second = nullptr;
  // A second decoder from the same module is offered the first decoder's PCM output pin. That pin
  // has no IAsyncReader, so the connection fails and the input stays unconnected.
  ASSERT_EQ(g.AddModuleFilter(kModulePath, CLSID_KestAudioDecoder, &second), S_OK);
  IPin* upstream = TestGraph::FindPin(g.MiddleFilters().at(0), PINDIR_OUTPUT);
  IPin* input = TestGraph::FindPin(second, PINDIR_INPUT);
  ASSERT_TRUE(upstream && input);
  IPin* sinkSide = nullptr;
  // ConnectedTo adds a reference to the sink's pin, which is released at once.
  ASSERT_EQ(upstream->ConnectedTo(&sinkSide), S_OK);  // already feeds the sink
  sinkSide->Release();
  const CMediaType pcm = g.Sink()->ConnectionType();
  EXPECT_TRUE(FAILED(input->ReceiveConnection(upstream, &pcm)));
  IPin* peer = nullptr;
  EXPECT_EQ(input->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  upstream->Release();
  input->Release();
  second->Release();
  EXPECT_TRUE(g.Teardown());
}

TEST_F(FilterPlayback, SecondPauseDoesNotRestartTheThread) {
  RegisterModule();
  const std::vector<uint8_t> file = kest::test::WriteKest(RandomFrames(10, 26), BlocksOf(4));
  const std::vector<uint8_t> expected = PlayBytes(file);
  const std::string path = WriteFile("p.kest", file);
  TestGraph g;
  ASSERT_EQ(g.RenderFile(path), S_OK);
  // With the sink holding samples while paused, the stream stops after its first sample. The
  // second Pause then meets a graph that is already paused.
  g.Sink()->HoldWhilePaused(true);
  ASSERT_EQ(g.Pause(), S_OK);
  ASSERT_TRUE(g.Sink()->WaitForEvent(SinkEvent::Sample, 1, g.TimeoutMs()));
  ASSERT_EQ(g.Pause(), S_OK);
  ASSERT_EQ(g.Run(), S_OK);
  ASSERT_TRUE(g.Sink()->WaitForEvent(SinkEvent::EndOfStream, 1, g.TimeoutMs()));
  const std::vector<SinkEvent> events = g.Sink()->Events();
  // A single NewSegment and the same bytes as an uninterrupted play show that streaming was not
  // started a second time.
  EXPECT_EQ(CountKind(events, SinkEvent::NewSegment), 1u);
  EXPECT_EQ(Concat(Samples(events)), expected);
  EXPECT_TRUE(g.Teardown());
}

// A filter whose last reference goes while its streaming thread lives: the
// graph disconnected the upstream pin and let go of the filter without
// stopping it. The thread ends before anything it uses is freed (a join
// without the exit command would wait forever).
TEST_F(FilterPlayback, ReleaseWhileStreamingEndsTheThreadFirst) {
  // LoadModule loads the module without registering it, since the filter is made directly through
  // module_ with no graph.
  LoadModule();
  const std::string path = WriteFile("r.kest", kest::test::WriteKest(RandomFrames(20, 27), BlocksOf(8)));
  graph::FileSourceFilter* source = graph::FileSourceFilter::Create();
  ASSERT_NE(source, nullptr);
  CMediaType type(&MEDIATYPE_Stream);
  type.SetSubtype(&MEDIASUBTYPE_Kest);
  ASSERT_EQ(source->Load(path, &type), S_OK);
  IBaseFilter* filter = nullptr;
  ASSERT_EQ(module_->CreateFilter(CLSID_KestAudioDecoder, &filter), S_OK);
  IPin* in = TestGraph::FindPin(filter, PINDIR_INPUT);
  ASSERT_EQ(source->OutputPin()->Connect(in, nullptr), S_OK);
  in->Release();
  // Running without a downstream pin: the thread exists and waits.
  ASSERT_EQ(filter->Run(0), S_OK);
  graph::Watchdog dog;
  {
    // If Disconnect and Release do not return within 10000 ms, the watchdog reports a hang.
    // Leaving the scope disarms it.
    auto guard = dog.Arm("release a streaming filter", 10000);
    ASSERT_EQ(source->OutputPin()->Disconnect(), S_OK);
    // A result of 0 means this was the filter's last reference, so its thread must end inside this
    // call.
    EXPECT_EQ(filter->Release(), 0u);
  }
  // S_OK shows that no object from the module outlived the filter.
  EXPECT_EQ(module_->CanUnloadNow(), S_OK);
  source->Release();
}

TEST_F(FilterPlayback, TwoFiltersPlayingAtOnceEachPlayAsAlone) {
  RegisterModule();
  // Frame counts, seeds and block sizes differ so that the two streams can be told apart, which
  // ASSERT_NE checks.
  const std::string a = WriteFile("a.kest", kest::test::WriteKest(RandomFrames(90, 28), BlocksOf(20)));
  const std::string b = WriteFile("b.kest", kest::test::WriteKest(RandomFrames(100, 29), BlocksOf(16)));
  const std::vector<uint8_t> aloneA = Concat(Samples(PlayFile(a)));
  const std::vector<uint8_t> aloneB = Concat(Samples(PlayFile(b)));
  ASSERT_FALSE(aloneA.empty());
  ASSERT_NE(aloneA, aloneB);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TestGraph ga, gb;
    ASSERT_EQ(ga.RenderFile(a), S_OK);
    ASSERT_EQ(gb.RenderFile(b), S_OK);
    // Started from two threads, so both streams run side by side.
    HRESULT ha = E_FAIL, hb = E_FAIL;
    // The lambdas capture ha and hb by reference. Both threads are joined before the results are
    // read.
    std::thread ta([&] { ha = ga.Run(); });
    std::thread tb([&] { hb = gb.Run(); });
    ta.join();
    tb.join();
    ASSERT_EQ(ha, S_OK);
    ASSERT_EQ(hb, S_OK);
    ASSERT_TRUE(ga.Sink()->WaitForEvent(SinkEvent::EndOfStream, 1, ga.TimeoutMs()));
    ASSERT_TRUE(gb.Sink()->WaitForEvent(SinkEvent::EndOfStream, 1, gb.TimeoutMs()));
    EXPECT_EQ(ga.Sink()->SampleBytes(), aloneA);
    EXPECT_EQ(gb.Sink()->SampleBytes(), aloneB);
    ga.Teardown();  // the other graph's filter still lives: the module stays
    EXPECT_TRUE(gb.Teardown());
  }
}

}  // namespace
}  // namespace kestfilter::test

namespace kestfilter::test {
namespace {

TEST_F(FilterPlayback, ReconnectingReplacesTheStreamAndResetsPositions) {
  LoadModule();
  const std::string a = WriteFile("a.kest", kest::test::WriteKest(RandomFrames(20, 61), BlocksOf(5)));
  const std::string b = WriteFile("b.kest", kest::test::WriteKest(RandomFrames(9, 62), BlocksOf(5)));
  CMediaType type(&MEDIATYPE_Stream);
  type.SetSubtype(&MEDIASUBTYPE_Kest);
  graph::FileSourceFilter* sa = graph::FileSourceFilter::Create();
  graph::FileSourceFilter* sb = graph::FileSourceFilter::Create();
  ASSERT_EQ(sa->Load(a, &type), S_OK);
  ASSERT_EQ(sb->Load(b, &type), S_OK);
  IBaseFilter* filter = nullptr;
  ASSERT_EQ(module_->CreateFilter(CLSID_KestAudioDecoder, &filter), S_OK);
  IPin* in = TestGraph::FindPin(filter, PINDIR_INPUT);
  IPin* out = TestGraph::FindPin(filter, PINDIR_OUTPUT);
  IMediaSeeking* seeking = nullptr;
  ASSERT_EQ(out->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);

  ASSERT_EQ(sa->OutputPin()->Connect(in, nullptr), S_OK);
  LONGLONG duration = 0, current = -1, stop = -1;
  EXPECT_EQ(seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, DurationTime(20 * 1024 / 44100.0));
  kest::Header h = kest::DefaultHeader();
  h.blocksize = 5;
  h.blockcount = 4;
  // The seek lands 10 units past the start of block 2 and reads back as that block's start. The
  // stop time is kept as given.
  LONGLONG target = BlockStartTime(h, 2) + 10, end = 1234;
  ASSERT_EQ(seeking->SetPositions(&target, AM_SEEKING_AbsolutePositioning, &end, AM_SEEKING_AbsolutePositioning), S_OK);
  EXPECT_EQ(seeking->GetPositions(&current, &stop), S_OK);
  EXPECT_EQ(current, BlockStartTime(h, 2));
  EXPECT_EQ(stop, 1234);

  ASSERT_EQ(sa->OutputPin()->Disconnect(), S_OK);
  ASSERT_EQ(in->Disconnect(), S_OK);
  // Without a connection the positions change and nothing else happens.
  target = 777;
  // A null stop pointer with flags 0 leaves the stop alone, so only the current position changes.
  ASSERT_EQ(seeking->SetPositions(&target, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  EXPECT_EQ(seeking->GetPositions(&current, nullptr), S_OK);
  EXPECT_EQ(current, 777);

  // Connecting the new stream discards the 777 set while disconnected. Current returns to 0, and
  // stop becomes the full length of b's 9 frames.
  ASSERT_EQ(sb->OutputPin()->Connect(in, nullptr), S_OK);
  EXPECT_EQ(seeking->GetPositions(&current, &stop), S_OK);
  EXPECT_EQ(current, 0);
  EXPECT_EQ(stop, DurationTime(9 * 1024 / 44100.0));
  EXPECT_EQ(seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, stop);

  ASSERT_EQ(sb->OutputPin()->Disconnect(), S_OK);
  ASSERT_EQ(in->Disconnect(), S_OK);
  seeking->Release();
  in->Release();
  out->Release();
  // Once the pins and the seeking interface are released, this is the last reference, so Release
  // returns 0.
  EXPECT_EQ(filter->Release(), 0u);
  sa->Release();
  sb->Release();
}

}  // namespace
}  // namespace kestfilter::test
