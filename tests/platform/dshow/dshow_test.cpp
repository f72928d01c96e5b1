// The media-graph base classes on their own: allocator and samples, the
// worker thread's command protocol, and pin connection between the test
// graph's file source and sink.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/dshow/allocator.h"
#include "platform/dshow/thread.h"
#include "support/deadline.h"
#include "support/graph/file_source.h"
#include "support/graph/sink.h"
#include "support/scratch_dir.h"

namespace {

using graph::FileSourceFilter;
using graph::SinkEvent;
using graph::SinkFilter;

// Every test must leave no object of this program alive.
class DshowTest : public ::testing::Test {
 protected:
  // ObjectsActive counts every live CBaseObject. Zero at the end means each test released
  // everything it created, including samples and pins.
  void TearDown() override { EXPECT_EQ(CBaseObject::ObjectsActive(), 0); }
};

CMemAllocator* NewAllocator(LONG buffers, LONG bytes) {
  HRESULT hr = S_OK;
  auto* a = new CMemAllocator("test allocator", nullptr, &hr);
  // The allocator starts with one reference owned by the caller, who must Release it. The
  // requested alignment of 16 and prefix of 8 are not checked, only the granted count and size.
  a->NonDelegatingAddRef();
  ALLOCATOR_PROPERTIES want{buffers, bytes, 16, 8}, got{};
  EXPECT_EQ(a->SetProperties(&want, &got), S_OK);
  EXPECT_EQ(got.cBuffers, buffers);
  EXPECT_EQ(got.cbBuffer, bytes);
  return a;
}

TEST_F(DshowTest, AllocatorRefusesBadOrLateProperties) {
  HRESULT hr = S_OK;
  auto* a = new CMemAllocator("test allocator", nullptr, &hr);
  a->NonDelegatingAddRef();
  // Commit needs a size first, and a zero buffer count counts as no size. GetBuffer before Commit
  // is refused.
  EXPECT_EQ(a->Commit(), VFW_E_SIZENOTSET);
  ALLOCATOR_PROPERTIES empty{0, 64, 1, 0}, got{};
  ASSERT_EQ(a->SetProperties(&empty, &got), S_OK);
  EXPECT_EQ(a->Commit(), VFW_E_SIZENOTSET);  // no buffer to hand out
  IMediaSample* s = nullptr;
  EXPECT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  struct Case {
    ALLOCATOR_PROPERTIES props;
    HRESULT hr;
  } cases[] = {
      {{1, 64, 3, 0}, VFW_E_BADALIGN},
      {{1, 64, 0, 0}, VFW_E_BADALIGN},
      {{-1, 64, 1, 0}, E_INVALIDARG},
      {{1, -64, 1, 0}, E_INVALIDARG},
      {{1, 64, 1, -1}, E_INVALIDARG},
      {{2, 64, 32, 4}, S_OK},
  };
  for (Case& c : cases) EXPECT_EQ(a->SetProperties(&c.props, &got), c.hr);
  ASSERT_EQ(a->Commit(), S_OK);
  ALLOCATOR_PROPERTIES again{1, 128, 1, 0};
  // Properties are frozen while committed. After Decommit they stay frozen while a sample is out,
  // and they change only once that sample returns.
  EXPECT_EQ(a->SetProperties(&again, &got), VFW_E_ALREADY_COMMITTED);
  ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  BYTE* p = nullptr;
  ASSERT_EQ(s->GetPointer(&p), S_OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);  // the data area is aligned
  EXPECT_EQ(a->Decommit(), S_OK);
  EXPECT_EQ(a->SetProperties(&again, &got), VFW_E_BUFFERS_OUTSTANDING);
  s->Release();
  EXPECT_EQ(a->SetProperties(&again, &got), S_OK);
  a->Release();
}

TEST_F(DshowTest, GetBufferWaitsForAFreeSample) {
  CMemAllocator* a = NewAllocator(1, 256);
  ASSERT_EQ(a->Commit(), S_OK);
  IMediaSample* first = nullptr;
  ASSERT_EQ(a->GetBuffer(&first, nullptr, nullptr, 0), S_OK);
  IMediaSample* none = nullptr;
  // AM_GBF_NOWAIT makes GetBuffer report a timeout instead of blocking when no sample is free.
  EXPECT_EQ(a->GetBuffer(&none, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);

  IMediaSample* second = nullptr;
  kest::test::InBackground<HRESULT> waiter("the waiting GetBuffer",
                                           [&] { return a->GetBuffer(&second, nullptr, nullptr, 0); });
  // This waits either for the background call to sleep or for it to return. A call that wrongly
  // returns then fails the next check instead of hanging the test.
  kest::test::WaitUntil("GetBuffer's sleep or return", [&] { return a->WaitingForBuffers() == 1 || waiter.Ended(); });
  EXPECT_FALSE(waiter.Ended());  // blocked while the only sample is out
  first->Release();
  ASSERT_EQ(waiter.Get(), S_OK);
  // With one buffer, the freed sample is the one the waiter receives.
  ASSERT_EQ(second, first);  // the same buffer came back
  EXPECT_EQ(a->WaitingForBuffers(), 0);
  second->Release();
  a->Release();
}

TEST_F(DshowTest, DecommitWakesWaitersAndFreesBuffersWhenTheLastSampleReturns) {
  CMemAllocator* a = NewAllocator(1, 256);
  ASSERT_EQ(a->Commit(), S_OK);
  IMediaSample* held = nullptr;
  ASSERT_EQ(a->GetBuffer(&held, nullptr, nullptr, 0), S_OK);
  IMediaSample* none = nullptr;
  kest::test::InBackground<HRESULT> waiter("the waiting GetBuffer",
                                           [&] { return a->GetBuffer(&none, nullptr, nullptr, 0); });
  kest::test::WaitUntil("GetBuffer's sleep", [&] { return a->WaitingForBuffers() == 1; });
  // Decommit must wake the sleeping GetBuffer with VFW_E_NOT_COMMITTED and an empty result, while
  // the sample already handed out stays valid.
  a->Decommit();
  EXPECT_EQ(waiter.Get(), VFW_E_NOT_COMMITTED);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(a->OutstandingSamples(), 1);
  // The outstanding sample keeps the allocator alive after its owner lets go.
  a->Release();
  // One object stays counted until the held sample returns. Its release is what frees the buffers
  // and the allocator.
  EXPECT_EQ(CBaseObject::ObjectsActive(), 1);
  held->Release();
  EXPECT_EQ(CBaseObject::ObjectsActive(), 0);
}

TEST_F(DshowTest, SampleKeepsItsPropertiesUntilItReturns) {
  CMemAllocator* a = NewAllocator(1, 100);
  ASSERT_EQ(a->Commit(), S_OK);
  IMediaSample* s = nullptr;
  ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(s->GetSize(), 100);
  // The actual length starts at the full buffer size and cannot be set past it.
  EXPECT_EQ(s->GetActualDataLength(), 100);
  EXPECT_EQ(s->SetActualDataLength(101), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s->SetActualDataLength(10), S_OK);
  REFERENCE_TIME t0 = 0, t1 = 0;
  EXPECT_EQ(s->GetTime(&t0, &t1), VFW_E_SAMPLE_TIME_NOT_SET);
  REFERENCE_TIME start = 5, stop = 9;
  s->SetTime(&start, nullptr);
  // With only a start time set, GetTime reports VFW_S_NO_STOP_TIME and a stop of start + 1, so 5
  // gives 6.
  EXPECT_EQ(s->GetTime(&t0, &t1), VFW_S_NO_STOP_TIME);
  EXPECT_EQ(t1, 6);
  s->SetTime(&start, &stop);
  EXPECT_EQ(s->GetTime(&t0, &t1), S_OK);
  EXPECT_EQ(t0, 5);
  EXPECT_EQ(t1, 9);
  EXPECT_EQ(s->IsDiscontinuity(), S_FALSE);
  s->SetDiscontinuity(TRUE);
  s->SetSyncPoint(TRUE);
  s->SetPreroll(TRUE);
  EXPECT_EQ(s->IsDiscontinuity(), S_OK);
  EXPECT_EQ(s->IsSyncPoint(), S_OK);
  EXPECT_EQ(s->IsPreroll(), S_OK);
  AM_MEDIA_TYPE* mt = nullptr;
  EXPECT_EQ(s->GetMediaType(&mt), S_FALSE);
  CMediaType audio(&MEDIATYPE_Audio);
  s->SetMediaType(&audio);
  ASSERT_EQ(s->GetMediaType(&mt), S_OK);
  EXPECT_EQ(mt->majortype, MEDIATYPE_Audio);
  DeleteMediaType(mt);
  s->Release();
  // With one buffer this is the same sample again. Its flags, times and media type have been
  // cleared and its length restored to 100.
  ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(s->IsDiscontinuity(), S_FALSE);
  EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
  EXPECT_EQ(s->GetTime(&t0, &t1), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(s->GetMediaType(&mt), S_FALSE);
  EXPECT_EQ(s->GetActualDataLength(), 100);
  s->Release();
  a->Release();
}

// A worker that records the commands it takes and can be told to stay busy.
class Worker final : public CAMThread {
 public:
  // A worker still running is sent command 0, which makes ThreadProc return, and is then closed.
  ~Worker() override {
    if (ThreadExists()) {
      CallWorker(0);
      Close();
    }
  }
  // seen is written only on the worker thread and read after Close. The two atomics are read while
  // the thread runs.
  std::vector<DWORD> seen;
  std::atomic<bool> busy{false};
  std::atomic<bool> sawWaiting{false};

 protected:
  DWORD ThreadProc() override {
    for (;;) {
      // GetRequest blocks for the next command, and Reply hands cmd * 10 back to the caller's
      // CallWorker. The reply is sent before the checks, so command 0 still answers 0.
      DWORD cmd = GetRequest();
      seen.push_back(cmd);
      Reply(cmd * 10);
      if (cmd == 0) return 0;
      if (cmd == 7) {  // busy loop: poll for the next command
        busy = true;
        while (!CheckRequest(nullptr)) std::this_thread::yield();
        sawWaiting = true;
      }
    }
  }
};

TEST_F(DshowTest, WorkerRepliesToEveryCommandInOrder) {
  Worker w;
  EXPECT_FALSE(w.ThreadExists());
  // Without a thread, CallWorker returns E_FAIL as a DWORD.
  EXPECT_EQ(w.CallWorker(1), static_cast<DWORD>(E_FAIL));
  ASSERT_TRUE(w.Create());
  EXPECT_FALSE(w.Create());  // one thread at a time
  EXPECT_TRUE(w.ThreadExists());
  EXPECT_EQ(w.CallWorker(1), 10u);
  EXPECT_EQ(w.CallWorker(2), 20u);
  EXPECT_EQ(w.CallWorker(7), 70u);
  // The busy worker sees the next command waiting before it takes it.
  kest::test::WaitUntil("the worker's busy loop", [&] { return w.busy.load(); });
  // WithinDeadline bounds the wait, so a worker that never leaves its busy loop fails the test
  // instead of hanging it.
  EXPECT_EQ(kest::test::WithinDeadline("the busy worker's reply", [&] { return w.CallWorker(3); }), 30u);
  EXPECT_TRUE(w.sawWaiting);
  EXPECT_EQ(w.CallWorker(0), 0u);
  w.Close();
  EXPECT_FALSE(w.ThreadExists());
  EXPECT_EQ(w.seen, (std::vector<DWORD>{1, 2, 7, 3, 0}));
  // A closed worker can be started again.
  ASSERT_TRUE(w.Create());
  EXPECT_EQ(w.CallWorker(4), 40u);
}

class PinTest : public DshowTest {
 protected:
  void SetUp() override {
    path_ = dir_.sub("data.bin");
    // The source reads this 10-byte file and offers one Stream/PCM type.
    std::ofstream(path_, std::ios::binary) << "0123456789";
    source_ = FileSourceFilter::Create();
    CMediaType mt(&MEDIATYPE_Stream);
    mt.SetSubtype(&MEDIASUBTYPE_PCM);
    ASSERT_EQ(source_->Load(path_, &mt), S_OK);
    sink_ = SinkFilter::Create();
  }
  void TearDown() override {
    // Both pins are disconnected before the filters are released, so the base TearDown finds no
    // live objects. The base TearDown runs last.
    source_->OutputPin()->Disconnect();
    sink_->InputPin()->Disconnect();
    source_->Release();
    sink_->Release();
    DshowTest::TearDown();
  }
  ScratchDir dir_;
  std::string path_;
  FileSourceFilter* source_ = nullptr;
  SinkFilter* sink_ = nullptr;
};

TEST_F(PinTest, ConnectsWithTheOfferedTypeAndReportsTheConnection) {
  IPin* out = source_->OutputPin();
  IPin* in = sink_->InputPin();
  // A null type lets the pins negotiate the type.
  ASSERT_EQ(out->Connect(in, nullptr), S_OK);
  EXPECT_EQ(out->Connect(in, nullptr), VFW_E_ALREADY_CONNECTED);
  IPin* peer = nullptr;
  ASSERT_EQ(in->ConnectedTo(&peer), S_OK);
  EXPECT_EQ(peer, out);
  // ConnectedTo and QueryPinInfo each add a reference to the object they return, so those
  // references are released here.
  peer->Release();
  AM_MEDIA_TYPE mt{};
  ASSERT_EQ(in->ConnectionMediaType(&mt), S_OK);
  EXPECT_EQ(mt.majortype, MEDIATYPE_Stream);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_PCM);
  // ConnectionMediaType fills a caller-owned struct, so only its contents are freed.
  FreeMediaType(mt);
  PIN_INFO info{};
  ASSERT_EQ(in->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(info.dir, PINDIR_INPUT);
  EXPECT_EQ(std::u16string(info.achName), u"In");
  EXPECT_EQ(info.pFilter, static_cast<IBaseFilter*>(sink_));
  info.pFilter->Release();
  // Disconnection needs the filter stopped.
  ASSERT_EQ(sink_->Pause(), S_OK);
  EXPECT_EQ(in->Disconnect(), VFW_E_NOT_STOPPED);
  ASSERT_EQ(sink_->Stop(), S_OK);
  EXPECT_EQ(in->Disconnect(), S_OK);
  // A second Disconnect finds nothing to remove and returns S_FALSE, and ConnectedTo then clears
  // its out pointer.
  EXPECT_EQ(in->Disconnect(), S_FALSE);
  EXPECT_EQ(in->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(peer, nullptr);
}

TEST_F(PinTest, RefusalsNameTheirReason) {
  IPin* out = source_->OutputPin();
  IPin* in = sink_->InputPin();
  // A pin of the same direction.
  FileSourceFilter* other = FileSourceFilter::Create();
  EXPECT_EQ(out->Connect(other->OutputPin(), nullptr), VFW_E_INVALID_DIRECTION);
  other->Release();
  // No type both sides accept.
  sink_->AcceptTypes({CMediaType(&MEDIATYPE_Audio)});
  // The source offers only Stream types, so a sink that accepts only Audio leaves no common type.
  EXPECT_EQ(out->Connect(in, nullptr), VFW_E_NO_ACCEPTABLE_TYPES);
  // A complete type that the receiving pin refuses.
  CMediaType full(&MEDIATYPE_Stream);
  full.SetSubtype(&MEDIASUBTYPE_PCM);
  full.SetFormatType(&FORMAT_None);
  EXPECT_EQ(out->Connect(in, &full), VFW_E_TYPE_NOT_ACCEPTED);
  IPin* peer = nullptr;
  // A refused connection leaves the input pin unconnected.
  EXPECT_EQ(in->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  // A stopped filter is needed to connect.
  ASSERT_EQ(source_->Pause(), S_OK);
  EXPECT_EQ(out->Connect(in, nullptr), VFW_E_NOT_STOPPED);
  ASSERT_EQ(source_->Stop(), S_OK);
}

TEST_F(PinTest, ReceivingPinsTypesAreTriedFirst) {
  CMediaType proposed(&MEDIATYPE_Stream);
  proposed.SetSubtype(&MEDIASUBTYPE_PCM);
  proposed.SetFormatType(&FORMAT_None);
  BYTE marker[3] = {1, 2, 3};
  // The 3-byte format is on the sink's type only. An equal connection type therefore shows that
  // the sink's proposal was taken before the source's own offer.
  proposed.SetFormat(marker, 3);
  sink_->ProposeTypes({proposed});
  ASSERT_EQ(source_->OutputPin()->Connect(sink_->InputPin(), nullptr), S_OK);
  EXPECT_TRUE(sink_->ConnectionType() == proposed);
}

TEST_F(PinTest, EnumeratorsWalkPinsAndTypes) {
  IEnumPins* pins = nullptr;
  ASSERT_EQ(source_->EnumPins(&pins), S_OK);
  IPin* got[2] = {};
  ULONG n = 0;
  // Next reports S_FALSE when it returns fewer items than asked. The source has one pin.
  EXPECT_EQ(pins->Next(2, got, &n), S_FALSE);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(got[0], source_->OutputPin());
  got[0]->Release();
  IEnumPins* clone = nullptr;
  ASSERT_EQ(pins->Clone(&clone), S_OK);
  // The clone starts at the original's position, past the only pin. After Reset, one pin can be
  // skipped and a second skip runs out.
  EXPECT_EQ(clone->Next(1, got, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(clone->Reset(), S_OK);
  EXPECT_EQ(clone->Skip(1), S_OK);
  EXPECT_EQ(clone->Skip(1), S_FALSE);
  clone->Release();
  pins->Release();

  IPin* found = nullptr;
  ASSERT_EQ(source_->FindPin(u"Output", &found), S_OK);
  EXPECT_EQ(found, source_->OutputPin());
  found->Release();
  EXPECT_EQ(source_->FindPin(u"Nope", &found), VFW_E_NOT_FOUND);

  IEnumMediaTypes* types = nullptr;
  ASSERT_EQ(source_->OutputPin()->EnumMediaTypes(&types), S_OK);
  AM_MEDIA_TYPE* mt[2] = {};
  // The output pin offers exactly one type, and each returned type is freed with DeleteMediaType.
  ASSERT_EQ(types->Next(2, mt, &n), S_FALSE);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(mt[0]->majortype, MEDIATYPE_Stream);
  DeleteMediaType(mt[0]);
  types->Release();
  // The sink proposes nothing.
  ASSERT_EQ(sink_->InputPin()->EnumMediaTypes(&types), S_OK);
  EXPECT_EQ(types->Next(1, mt, &n), S_FALSE);
  types->Release();
}

TEST_F(PinTest, FileSourceReadsAndFailsWhereTold) {
  IAsyncReader* reader = nullptr;
  ASSERT_EQ(source_->OutputPin()->QueryInterface(IID_IAsyncReader,
                                                 reinterpret_cast<void**>(&reader)),
            S_OK);
  LONGLONG total = 0, available = 0;
  // Total and available are both the file's 10 bytes.
  ASSERT_EQ(reader->Length(&total, &available), S_OK);
  EXPECT_EQ(total, 10);
  EXPECT_EQ(available, 10);
  BYTE buf[10] = {};
  EXPECT_EQ(reader->SyncRead(2, 3, buf), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "234");
  // A read that runs past the end returns S_FALSE with the bytes that exist, here the last 5.
  EXPECT_EQ(reader->SyncRead(5, 10, buf), S_FALSE);  // runs into the end
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "56789");
  EXPECT_EQ(reader->SyncRead(-1, 1, buf), E_INVALIDARG);
  // Reads touching bytes 4 and 5 fail with E_ABORT. 0–3 and 6–9 miss the range, while 3–4 and 5
  // touch it.
  source_->FailReads(4, 2, E_ABORT);
  EXPECT_EQ(reader->SyncRead(0, 4, buf), S_OK);
  EXPECT_EQ(reader->SyncRead(3, 2, buf), E_ABORT);
  EXPECT_EQ(reader->SyncRead(5, 1, buf), E_ABORT);
  EXPECT_EQ(reader->SyncRead(6, 4, buf), S_OK);
  source_->ClearFailures();
  EXPECT_EQ(reader->SyncRead(4, 2, buf), S_OK);
  reader->Release();
}

}  // namespace
