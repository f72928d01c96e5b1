// Module state and pass control of the encoder kernel: start-up, the slot
// pipeline that codes each frame four calls after it was quantised, the
// encoder-side synthesis per channel, and the hand-over of frames to the
// block coders (block_coders.h), in step or ahead of the caller.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "decoder/bitstream/crc32.h"
#include "decoder/bitstream/frame_syntax.h"
#include "decoder/bitstream/models.h"
#include "decoder/bitstream/range_coder.h"
#include "dsp/fft.h"
#include "dsp/kbf32.h"
#include "kernel/kernel_state.h"
#include "platform/exit_stops.h"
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

// Takes the hit delay lines of the synthesis objects as Init left them.
void FollowHitLines(KernelState& k) {
  for (int c = 0; c < 2; ++c) {
    if (!k.analysers[c]) continue;
    std::memcpy(k.hitLine[c], k.analysers[c]->hitFlags, sizeof k.hitLine[c]);
    k.hitDelay[c] = k.analysers[c]->hitDelay;
  }
}

// Steps the followed hit delay lines with the record about to be
// synthesised (every synthesis of a record goes through here first, in the
// order of the synthesis calls); true when its synthesis saves hit data in
// some channel.
bool StepHitLines(KernelState& k, const MdctInterfaceData& rec) {
  bool saves = false;
  for (int c = 0; c < k.channels; ++c) {
    if (!k.analysers[c]) continue;  // Synthesise leaves the frame alone
    if (complex_mdct::StepHitLine(k.hitLine[c], k.hitDelay[c], rec.hitData[c])) saves = true;
  }
  return saves;
}

// What the synthesis of a record that saves no hit data leaves in the
// frame: the two presence flags, 0.
void NoSavedHits(KernelState& k, HitFrame& f) {
  for (int c = 0; c < k.channels; ++c) {
    if (!k.analysers[c]) continue;
    f.hitData[c].hasPart1 = 0;
    f.hitData[c].hasPart2 = 0;
  }
}

void QuantizeRecord(KernelState& k, MdctInterfaceData& rec) {
  QuantizeFrame(k, rec.spectrum, rec.quantIndex, rec.cmpUpDown, rec.postHit);
}

// The descriptor words as the coder of the latest block holds them now.
void PublishDescriptor(KernelState& k) {
  if (k.current == nullptr) return;
  const uint32_t* words = kest::GetBlkHdr(k.current->coder);
  for (int i = 0; i < 4; ++i) k.descriptor[i] = words[i];
}

// Keeps the sizes of the pass's n-th frame from the coder of its block, as
// the caller's GetSize and GetHitSize would read them now.
void KeepSizes(KernelState& k, uint32_t n, AriLossyStorage& coder) {
  if (n >= k.sizes.count) return;
  k.sizes.sizes[n] = static_cast<int32_t>(kest::GetSize(coder));
  k.sizes.hitSizes[n] = static_cast<int32_t>(kest::GetHitSize(coder));
}

// A state whose stages have threads, stopped at the end of the process
// before any static object goes (plat::StopAtExit).
void StopWorkingState(void* state) {
  KernelState* k = static_cast<KernelState*>(state);
  // Each stage hands on to the next: the first one goes first.
  k->synthesis.reset();
  k->secondSynthesis.reset();
  k->blocks.Stop();
  k->aheadStages = 0;
}

void LinkWorking(KernelState& k) {
  plat::StopAtExit(&k, StopWorkingState);
  k.working = true;
}

void UnlinkWorking(KernelState& k) {
  plat::NoStopAtExit(&k);
  k.working = false;
}

// Frames waiting for the synthesis thread at most, and how many wake it: a
// wake-up per few frames, and room for the caller to run on while the
// thread waits for a processor.
constexpr size_t kSynthesisSlots = 16;
constexpr size_t kSynthesisWakeBatch = 4;

// Starts the threads of the stages that work ahead, on first use; false
// when not even a coding thread can be had, or the coders were stopped for
// good at the end of the process (the frame is then done in step, and so is
// every later one).
// A synthesised frame goes on to the coding threads, unless it was coded
// already (no block).
void SubmitCoding(KernelState& k, const HitFrame& frame, BlockJob* block, bool last) {
  if (block == nullptr) return;
  if (HitFrame* f = k.blocks.Claim()) {
    *f = frame;
    k.blocks.Submit(block, f, last);
  }
}

bool StartStages(KernelState& k) {
  // Once per pass: asking the coders whether they were stopped takes their
  // lock, which the coding threads hold now and then; a caller that waited
  // for it at every frame slept whenever one of them was descheduled
  // holding it. (A stop at the end of the process also ends working ahead,
  // aheadStages 0, so no frame asks after it.)
  if (k.stagesStarted) return true;
  if (!k.working || k.blocks.stopped()) {
    if (!k.blocks.StartCoding()) {
      k.aheadStages = 0;
      return false;
    }
    LinkWorking(k);
  }
  if (k.aheadStages > 1 && k.splitSynthesis && !k.secondSynthesis) {
    // Started before the first channel's thread, which hands on to it.
    auto second = std::make_unique<plat::WorkerThread<SecondChannelJob>>(
        "kest-synthesis", kSynthesisSlots, kSynthesisWakeBatch, [&k](SecondChannelJob& job) {
          Synthesise(k, 1, job.spectrum, job.timeSignal, job.hitIn, job.frame.hitData[1]);
          SubmitCoding(k, job.frame, job.block, job.last);
        });
    if (second->Start()) k.secondSynthesis = std::move(second);
    else k.splitSynthesis = false;
  }
  if (k.aheadStages > 1 && !k.synthesis) {
    auto synthesis = std::make_unique<plat::WorkerThread<SynthesisJob>>(
        "kest-synthesis", kSynthesisSlots, kSynthesisWakeBatch, [&k](SynthesisJob& job) {
          if (k.splitSynthesis && k.secondSynthesis && k.channels == 2) {
            Synthesise(k, 0, job.spectrum[0], job.timeSignal[0], job.hitIn[0], job.frame.hitData[0]);
            k.secondSynthesis->Submit([&](SecondChannelJob& next) {
              std::memcpy(next.spectrum, job.spectrum[1], sizeof next.spectrum);
              std::memcpy(next.timeSignal, job.timeSignal[1], sizeof next.timeSignal);
              next.hitIn = job.hitIn[1];
              next.frame = job.frame;
              next.block = job.block;
              next.last = job.last;
            });
            return;
          }
          for (int c = 0; c < k.channels; ++c)
            Synthesise(k, c, job.spectrum[c], job.timeSignal[c], job.hitIn[c], job.frame.hitData[c]);
          SubmitCoding(k, job.frame, job.block, job.last);
        });
    if (synthesis->Start()) k.synthesis = std::move(synthesis);
    else k.aheadStages = 1;
  }
  k.stagesStarted = true;
  return true;
}

// Hands the record just quantised to the synthesis thread; with a block,
// f (the frame to code into it, its last frame when `last`) goes on to the
// coding threads with the hit data that the synthesis fills in.
void SubmitSynthesis(KernelState& k, const MdctInterfaceData& rec, const HitFrame* f, BlockJob* block,
                     bool last, int32_t tag) {
  k.synthesis->Submit([&](SynthesisJob& job) {
    for (int c = 0; c < k.channels; ++c) {
      std::memcpy(job.spectrum[c], rec.spectrum[c], sizeof job.spectrum[c]);
      std::memcpy(job.timeSignal[c], rec.timeSignal[c], sizeof job.timeSignal[c]);
      job.hitIn[c] = rec.hitData[c];
    }
    if (f != nullptr) {
      job.frame = *f;
      job.frame.spare = tag;
    }
    job.block = block;
    job.last = last;
  });
  if (block != nullptr) k.synthesisCodes = true;
}

// Hands on the record just quantised and f, the frame to code into block
// (its last frame when `last`) with its tag (FrameTag).
void HandOn(KernelState& k, const MdctInterfaceData& rec, HitFrame& f, BlockJob* block, bool last, int32_t tag) {
  StepHitLines(k, rec);
  if (k.aheadStages > 1) {
    SubmitSynthesis(k, rec, &f, block, last, tag);
    return;
  }
  Synthesise(k, rec, f);
  if (HitFrame* slot = k.blocks.Claim()) {
    *slot = f;
    slot->spare = tag;
    k.blocks.Submit(block, slot, last);
  }
}

// Lets every frame handed to the synthesis thread reach the coding threads,
// before the caller waits for a block to finish.
void FlushSynthesis(KernelState& k) {
  if (k.synthesis) k.synthesis->Drain();
  if (k.secondSynthesis) k.secondSynthesis->Drain();
  k.synthesisCodes = false;
}

// Opens the next block, as the first frame of a block asks.
void OpenBlock(KernelState& k, const KernelData& d, bool queued) {
  if (k.current != nullptr && !k.currentEnded) {
    // A block that was never ended is given up.
    WaitForStages(k);
    k.blocks.Release(k.current);
  }
  if (!k.blocks.CanOpenNow()) FlushSynthesis(k);
  k.current = k.blocks.Open(std::min(k.capacity, kKernelBufferBytes), ChannelCount(d.channels));
  k.currentEnded = false;
  k.blockTarget = queued ? nullptr : d.buffer;
}

// One frame of CallEncoder (queued false) or QueueEncoder (queued true).
int EncodeFrame(KernelState& k, const KernelData& d, bool queued) {
  // Frames are done in step when the caller reads frame sizes between
  // calls, and the last frame of a block that CallEncoder returns always
  // is.
  const bool ahead = k.aheadStages > 0 && !k.sizeAsked && (queued || !d.lastOfBlock);
  k.sizeAsked = false;
  const uint32_t n = k.passFrames++;  // the frame's number in the pass
  if (d.firstOfBlock) OpenBlock(k, d, queued);
  MdctInterfaceData& rec = *d.frame;
  QuantizeRecord(k, rec);
  HitFrame& f = *k.slots[kSlotCount - 1];
  BlockJob* block = k.currentEnded ? nullptr : k.current;
  if (block == nullptr) {
    // No block is open (the caller did not start one): nothing is coded.
    WaitForStages(k);
    StepHitLines(k, rec);
    Synthesise(k, rec, f);
    if (k.current != nullptr) KeepSizes(k, n, k.current->coder);
    else if (n < k.sizes.count) k.sizes.sizes[n] = k.sizes.hitSizes[n] = 0;
    return 0;
  }
  if (d.lastOfBlock) k.currentEnded = true;
  if (ahead && StartStages(k)) {
    if (d.lastOfBlock) k.blocks.End(block);
    HandOn(k, rec, f, block, d.lastOfBlock != 0, FrameTag(k, n, d.lastOfBlock != 0));
    return 0;
  }
  // In step. A synthesis that saves no hit data leaves f only its two zero
  // presence flags: f is coded now while the synthesis thread, where there
  // is one, synthesises the record beside the caller.
  const bool saves = StepHitLines(k, rec);
  if (!saves && k.aheadStages > 1 && StartStages(k) && k.synthesis) {
    WaitForCoding(k);
    SubmitSynthesis(k, rec, nullptr, nullptr, false, kNoKeptSizes);
    NoSavedHits(k, f);
  } else {
    WaitForStages(k);
    Synthesise(k, rec, f);
  }
  CodeFrame(*block, f);
  if (!d.lastOfBlock) {
    KeepSizes(k, n, block->coder);
    PublishDescriptor(k);
    return 0;
  }
  const uint32_t size = FinishBlock(*block);
  KeepSizes(k, n, block->coder);
  PublishDescriptor(k);
  if (queued) {
    k.blocks.Keep(block, size);
    return 0;
  }
  if (k.blockTarget != nullptr) {
    std::memcpy(k.blockTarget, block->bytes.get(), size);
    k.blockTarget = nullptr;
  }
  k.blocks.Release(block);
  return static_cast<int>(size);
}

}  // namespace

int32_t FrameTag(const KernelState& k, uint32_t n, bool last) {
  if (n >= k.sizes.count || n > uint32_t(INT32_MAX / 2)) return kNoKeptSizes;
  return static_cast<int32_t>(2 * n + (last ? 1 : 0));
}

void CodeKeepingSizes(KernelState& k, BlockJob& job, HitFrame& f) {
  CodeFrame(job, f);
  if (f.spare < 0) return;
  const uint32_t tag = static_cast<uint32_t>(f.spare);
  if ((tag & 1) != 0) FinishBlock(job);
  KeepSizes(k, tag >> 1, job.coder);
}

void WaitForStages(KernelState& k) {
  // The synthesis thread hands its frames to the coding threads: it goes
  // first.
  FlushSynthesis(k);
  k.blocks.Drain();
  PublishDescriptor(k);
}

void WaitForCoding(KernelState& k) {
  if (k.synthesisCodes) FlushSynthesis(k);
  k.blocks.Drain();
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
  std::memset(hitLine, 0, sizeof hitLine);
  std::memset(hitDelay, 0, sizeof hitDelay);
  FollowHitLines(*this);
  channels = 2;
  noiseSeed = kNoiseSeedStart;
}

KernelState::~KernelState() {
  UnlinkWorking(*this);
  synthesis.reset();
  secondSynthesis.reset();
  blocks.Stop();
}

void InitKernelLib(KernelState& k, const KernelData& d) {
  WaitForStages(k);
  // A block of the previous pass that was never ended, and ended blocks
  // that were never taken, are given up.
  if (k.current != nullptr && !k.currentEnded) k.blocks.Release(k.current);
  k.currentEnded = true;
  k.blocks.DropWaiting();
  // A kernel never told reads the process's count once, at its first pass.
  if (k.threads <= 0) k.threads = plat::AllowedThreads();
  const int threads = k.threads;
  k.aheadStages = threads > 2 ? 2 : threads - 1;
  k.splitSynthesis = threads > 3;
  k.stagesStarted = false;
  k.blocks.SetThreads(threads > 2 ? threads - 2 : threads - 1);
  k.channels = ChannelCount(d.channels);
  for (auto& a : k.analysers)
    if (a) a->Init();
  FollowHitLines(k);
  k.noiseSeed = kNoiseSeedStart;
  std::memset(k.balance, 0, sizeof k.balance);
  // Sizes are kept for the one pass they were named for.
  k.sizes = k.nextSizes;
  k.nextSizes = {};
  k.passFrames = 0;
}

void InitNoiseGen(KernelState& k) { k.noiseSeed = kNoiseSeedStart; }

void InitHitDetector(KernelState& k, const KernelData& d) {
  WaitForStages(k);
  MdctInterfaceData& rec = *d.frame;
  QuantizeRecord(k, rec);
  StepHitLines(k, rec);
  Synthesise(k, rec, *k.slots[0]);
}

int CallEncoder(KernelState& k, const KernelData& d) { return EncodeFrame(k, d, false); }

void QueueEncoder(KernelState& k, const KernelData& d) { EncodeFrame(k, d, true); }

int TakeBlock(KernelState& k, uint8_t* buffer, uint32_t words[4], bool wait) {
  if (wait && !k.blocks.OldestReady()) FlushSynthesis(k);
  return static_cast<int>(k.blocks.Take(buffer, words, wait));
}

int GetSize(KernelState& k) {
  WaitForCoding(k);
  k.sizeAsked = true;
  return k.current ? static_cast<int>(kest::GetSize(k.current->coder)) : 0;
}

int GetHitSize(KernelState& k) {
  WaitForCoding(k);
  k.sizeAsked = true;
  return k.current ? static_cast<int>(kest::GetHitSize(k.current->coder)) : 0;
}

uint32_t* GetBlkHdr(KernelState& k) {
  WaitForCoding(k);
  return k.descriptor;
}

void KeepFrameSizes(KernelState& k, int32_t* sizes, int32_t* hitSizes, uint32_t count) {
  if (sizes == nullptr || hitSizes == nullptr) count = 0;
  k.nextSizes = {sizes, hitSizes, count};
}

}  // namespace kest::kernel
