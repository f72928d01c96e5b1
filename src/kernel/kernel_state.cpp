// Module state and pass control of the encoder kernel: start-up, the slot
// pipeline that codes each frame four calls after it was quantised, the
// encoder-side synthesis per channel, and block coding with its output
// guard.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "decoder/crc32.h"
#include "decoder/frame_syntax.h"
#include "decoder/models.h"
#include "decoder/range_coder.h"
#include "dsp/fft.h"
#include "dsp/kbf32.h"
#include "kernel/kernel_state.h"
#include "platform/threads.h"

namespace kest::kernel {

namespace {

inline int ChannelCount(int32_t channels) { return channels < 2 ? 1 : 2; }

// Encoder-side synthesis of one channel of the frame just quantised: the
// reconstruction goes back to time samples, the channel's hit data enters
// the correction history, and the hit data of the frame at the correction
// point is re-coded into hitOut. The kernel codes only that hit data, so the
// corrected time samples themselves are not made.
void Synthesise(KernelState& k, int c, const float* spectrum, const float* timeSignal, const HitData& hitIn,
                HitData& hitOut) {
  if (!k.analysers[c]) return;  // the object could not be allocated at start-up
  k.analysers[c]->ReverseMdctHits(spectrum, timeSignal, hitIn, hitOut);
}

void Synthesise(KernelState& k, const MdctInterfaceData& rec, HitFrame& f) {
  for (int c = 0; c < k.channels; ++c)
    Synthesise(k, c, rec.spectrum[c], rec.timeSignal[c], rec.hitData[c], f.hitData[c]);
}

// The bytes a block may take: the caller's limit, within the kernel's own
// block buffer.
uint32_t BlockCapacity(const KernelState& k) { return std::min(k.capacity, kKernelBufferBytes); }

void QuantizeRecord(KernelState& k, MdctInterfaceData& rec) {
  QuantizeFrame(k, rec.spectrum, rec.quantIndex, rec.cmpUpDown, rec.postHit);
}

// The descriptor words as the coder holds them now.
void PublishDescriptor(KernelState& k) {
  const uint32_t* words = kest::GetBlkHdr(k.coder);
  for (int i = 0; i < 4; ++i) k.descriptor[i] = words[i];
}

// The states whose stages have threads. When the process ends, their threads
// are stopped before any static object goes: a frame still in flight then
// must not meet a table that the end of the process has already destroyed.
// The handler is registered when the first thread starts, so that it runs
// before the destructors of the statics that were built before.
std::mutex g_workingMutex;
KernelState* g_working = nullptr;
std::once_flag g_stopAtExitOnce;

void StopWorkingStates() {
  std::lock_guard<std::mutex> lock(g_workingMutex);
  for (KernelState* k = g_working; k != nullptr; k = k->nextWorking) {
    k->synthesis.reset();
    k->coding.reset();
    k->aheadStages = 0;
  }
}

void LinkWorking(KernelState& k) {
  std::call_once(g_stopAtExitOnce, [] { std::atexit(StopWorkingStates); });
  std::lock_guard<std::mutex> lock(g_workingMutex);
  k.prevWorking = nullptr;
  k.nextWorking = g_working;
  if (g_working != nullptr) g_working->prevWorking = &k;
  g_working = &k;
}

void UnlinkWorking(KernelState& k) {
  std::lock_guard<std::mutex> lock(g_workingMutex);
  if (k.prevWorking != nullptr) k.prevWorking->nextWorking = k.nextWorking;
  else if (g_working == &k) g_working = k.nextWorking;
  if (k.nextWorking != nullptr) k.nextWorking->prevWorking = k.prevWorking;
  k.prevWorking = k.nextWorking = nullptr;
}

// Frames in flight at most per stage, and how many wake a stage's thread:
// a wake-up per few frames, and room for the caller to run on while a
// thread waits for a processor.
constexpr size_t kCodingSlots = 32;
constexpr size_t kCodingWakeBatch = 8;
constexpr size_t kSynthesisSlots = 16;
constexpr size_t kSynthesisWakeBatch = 4;

// Starts the threads of the stages that work ahead, on first use; false
// when not even a coding thread can be had (the frame is then done in
// step, and so is every later one).
bool StartStages(KernelState& k) {
  if (!k.coding) {
    auto coding = std::make_unique<plat::WorkerThread<HitFrame>>("kest-coder", kCodingSlots, kCodingWakeBatch,
                                                                 [&k](HitFrame& f) { CodeFrame(k, f); });
    if (!coding->Start()) {
      k.aheadStages = 0;
      return false;
    }
    k.coding = std::move(coding);
    LinkWorking(k);
  }
  if (k.aheadStages > 1 && !k.synthesis) {
    auto synthesis = std::make_unique<plat::WorkerThread<SynthesisJob>>(
        "kest-synthesis", kSynthesisSlots, kSynthesisWakeBatch, [&k](SynthesisJob& job) {
          for (int c = 0; c < k.channels; ++c)
            Synthesise(k, c, job.spectrum[c], job.timeSignal[c], job.hitIn[c], job.frame.hitData[c]);
          k.coding->Submit([&job](HitFrame& f) { f = job.frame; });
        });
    if (synthesis->Start()) k.synthesis = std::move(synthesis);
    else k.aheadStages = 1;
  }
  return true;
}

// Hands on the record just quantised and f, the frame to code.
void HandOn(KernelState& k, const MdctInterfaceData& rec, HitFrame& f) {
  if (k.aheadStages > 1) {
    k.synthesis->Submit([&](SynthesisJob& job) {
      for (int c = 0; c < k.channels; ++c) {
        std::memcpy(job.spectrum[c], rec.spectrum[c], sizeof job.spectrum[c]);
        std::memcpy(job.timeSignal[c], rec.timeSignal[c], sizeof job.timeSignal[c]);
        job.hitIn[c] = rec.hitData[c];
      }
      job.frame = f;
    });
    return;
  }
  Synthesise(k, rec, f);
  k.coding->Submit([&f](HitFrame& slot) { slot = f; });
}

}  // namespace

// A frame that might not fit is coded against a copy of the coder; when the
// block with it and its termination would outgrow the buffer, the coder
// returns to the copy and the block ends before the frame.
void CodeFrame(KernelState& k, HitFrame& f) {
  AriLossyStorage& s = k.coder;
  const uint64_t capacity = BlockCapacity(k);
  if (k.blockClosed) {
    ++k.framesDropped;
    s.hitBytes = 0;
    return;
  }
  const uint64_t inFlight = uint64_t{s.writePos} + s.pending + 1;
  if (inFlight + kFrameByteBound + kFlushByteBound <= capacity) {
    save_hits(s, f);
    return;
  }
  k.snapshot = s;
  save_hits(s, f);
  if (s.overflow == 0 && uint64_t{s.writePos} + s.pending + 1 + kFlushByteBound <= capacity) return;
  s = k.snapshot;
  FlushBlock(s);
  s.hitBytes = 0;
  k.blockClosed = 1;
  ++k.framesDropped;
}

void WaitForStages(KernelState& k) {
  // The synthesis thread hands its frames to the coding thread: it goes
  // first.
  if (k.synthesis) k.synthesis->Drain();
  if (k.coding) k.coding->Drain();
  PublishDescriptor(k);
}

void InitKernelTables() {
  InitFftTables();
  KBF_spk_init();
  InitCRC();
  (void)GetCoderTables();
  // The dequantiser's steps are taken entry by entry as frames need them
  // (PowStep); the full step tables are never read here, so they are not
  // built.
}

KernelState::KernelState() {
  InitKernelTables();
  std::memset(slotStore, 0, sizeof slotStore);
  for (int s = 0; s < kSlotCount; ++s) slots[s] = &slotStore[s];
  std::memset(scaled, 0, sizeof scaled);
  std::memset(jointEnergy, 0, sizeof jointEnergy);
  std::memset(origEnergy, 0, sizeof origEnergy);
  std::memset(recEnergy, 0, sizeof recEnergy);
  std::memset(bandIdx, 0, sizeof bandIdx);
  std::memset(balance, 0, sizeof balance);
  std::memset(lineQ, 0, sizeof lineQ);
  std::memset(lineR, 0, sizeof lineR);
  std::memset(recF, 0, sizeof recF);
  std::memset(&dequant, 0, sizeof dequant);
  for (auto& a : analysers) {
    a = complex_mdct::Create();
    if (a) a->Init();
  }
  channels = 2;
  noiseSeed = kNoiseSeedStart;
  // No block is open until a call starts one.
  blockClosed = 1;
  blockBuffer.reset(new uint8_t[kKernelBufferBytes]);
}

KernelState::~KernelState() {
  UnlinkWorking(*this);
  synthesis.reset();
  coding.reset();
}

void InitKernelLib(KernelState& k, const KernelData& d) {
  WaitForStages(k);
  const int threads = plat::ThreadsFor(k.threads);
  k.aheadStages = threads > 2 ? 2 : threads - 1;
  k.channels = ChannelCount(d.channels);
  for (auto& a : k.analysers)
    if (a) a->Init();
  k.noiseSeed = kNoiseSeedStart;
  std::memset(k.balance, 0, sizeof k.balance);
}

void InitNoiseGen(KernelState& k) { k.noiseSeed = kNoiseSeedStart; }

void InitHitDetector(KernelState& k, const KernelData& d) {
  WaitForStages(k);
  MdctInterfaceData& rec = *d.frame;
  QuantizeRecord(k, rec);
  Synthesise(k, rec, *k.slots[0]);
}

int CallEncoder(KernelState& k, const KernelData& d) {
  // Frames are done in step when the caller reads frame sizes between
  // calls, and the last frame of a block always is.
  const bool ahead = k.aheadStages > 0 && !k.sizeAsked && !d.lastOfBlock;
  k.sizeAsked = false;
  if (d.firstOfBlock) {
    WaitForStages(k);
    StartEncodeBlock(k.coder, k.blockBuffer.get(), BlockCapacity(k), ChannelCount(d.channels));
    k.blockTarget = d.buffer;
    k.blockClosed = 0;
    k.framesDropped = 0;
  }
  MdctInterfaceData& rec = *d.frame;
  QuantizeRecord(k, rec);
  HitFrame& f = *k.slots[kSlotCount - 1];
  if (ahead && StartStages(k)) {
    HandOn(k, rec, f);
    return 0;
  }
  WaitForStages(k);
  Synthesise(k, rec, f);
  CodeFrame(k, f);
  if (!d.lastOfBlock) {
    PublishDescriptor(k);
    return 0;
  }
  if (!k.blockClosed) {
    FlushBlock(k.coder);
    k.blockClosed = 1;
  }
  // Word 2 of the block descriptor, which encoding does not use otherwise,
  // tells the caller how many of the block's frames did not fit the buffer.
  k.coder.hdr.crc = static_cast<uint32_t>(k.framesDropped);
  PublishDescriptor(k);
  if (k.blockTarget != nullptr) {
    std::memcpy(k.blockTarget, k.blockBuffer.get(), k.coder.writePos);
    k.blockTarget = nullptr;
  }
  return static_cast<int>(k.coder.writePos);
}

int GetSize(KernelState& k) {
  WaitForStages(k);
  k.sizeAsked = true;
  return static_cast<int>(kest::GetSize(k.coder));
}

int GetHitSize(KernelState& k) {
  WaitForStages(k);
  k.sizeAsked = true;
  return static_cast<int>(kest::GetHitSize(k.coder));
}

uint32_t* GetBlkHdr(KernelState& k) {
  WaitForStages(k);
  return k.descriptor;
}

}  // namespace kest::kernel
