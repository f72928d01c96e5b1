// Module state and pass control of the encoder kernel: start-up, the slot
// pipeline that codes each frame four calls after it was quantised, the
// encoder-side synthesis per channel, and block coding with its output
// guard.
#include <algorithm>
#include <cstring>

#include "decoder/crc32.h"
#include "decoder/frame_syntax.h"
#include "decoder/models.h"
#include "decoder/pow_tables.h"
#include "decoder/range_coder.h"
#include "dsp/fft.h"
#include "dsp/kbf32.h"
#include "kernel/coding_thread.h"
#include "kernel/kernel_state.h"
#include "platform/threads.h"

namespace kest::kernel {

namespace {

inline int ChannelCount(int32_t channels) { return channels < 2 ? 1 : 2; }

// Encoder-side synthesis of one channel of the frame just quantised: the
// reconstruction goes back to time samples with the decoder's correction,
// the channel's hit data enters the correction history, and the hit data of
// the frame at the correction point is re-coded into hitOut.
void Synthesise(KernelState& k, int c, const MdctInterfaceData& rec, HitData& hitOut) {
  if (!k.analysers[c]) return;  // the object could not be allocated at start-up
  k.analysers[c]->ReverseMdct(k.synthOut[c], rec.spectrum[c], rec.timeSignal[c], rec.hitData[c], hitOut);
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

// Hands f to the coding thread, starting it on first use; false when no
// thread can be had (the frame is then coded in step).
bool CodeAhead(KernelState& k, const HitFrame& f) {
  if (!k.codingThread) {
    auto thread = std::make_unique<CodingThread>(k);
    if (!thread->Start()) {
      k.codeAhead = false;
      return false;
    }
    k.codingThread = std::move(thread);
  }
  k.codingThread->Submit(f);
  return true;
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

void WaitForCoder(KernelState& k) {
  if (k.codingThread) k.codingThread->Drain();
  PublishDescriptor(k);
}

void InitKernelTables() {
  InitFftTables();
  KBF_spk_init();
  InitCRC();
  (void)GetCoderTables();
  dsp_generate_pow_table();
}

KernelState::KernelState() {
  InitKernelTables();
  std::memset(slotStore, 0, sizeof slotStore);
  for (int s = 0; s < kSlotCount; ++s) slots[s] = &slotStore[s];
  std::memset(synthOut, 0, sizeof synthOut);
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

KernelState::~KernelState() = default;

void InitKernelLib(KernelState& k, const KernelData& d) {
  WaitForCoder(k);
  k.codeAhead = plat::AllowedThreads() > 1;
  k.channels = ChannelCount(d.channels);
  for (auto& a : k.analysers)
    if (a) a->Init();
  dsp_generate_pow_table();
  k.noiseSeed = kNoiseSeedStart;
  std::memset(k.balance, 0, sizeof k.balance);
}

void InitNoiseGen(KernelState& k) { k.noiseSeed = kNoiseSeedStart; }

void InitHitDetector(KernelState& k, const KernelData& d) {
  WaitForCoder(k);
  MdctInterfaceData& rec = *d.frame;
  QuantizeRecord(k, rec);
  for (int c = 0; c < k.channels; ++c) Synthesise(k, c, rec, k.slots[0]->hitData[c]);
}

int CallEncoder(KernelState& k, const KernelData& d) {
  // Frames are coded in step when the caller reads frame sizes between
  // calls, and the last frame of a block always is.
  const bool ahead = k.codeAhead && !k.sizeAsked && !d.lastOfBlock;
  k.sizeAsked = false;
  if (d.firstOfBlock) {
    WaitForCoder(k);
    StartEncodeBlock(k.coder, k.blockBuffer.get(), BlockCapacity(k), ChannelCount(d.channels));
    k.blockTarget = d.buffer;
    k.blockClosed = 0;
    k.framesDropped = 0;
  }
  MdctInterfaceData& rec = *d.frame;
  QuantizeRecord(k, rec);
  HitFrame& f = *k.slots[kSlotCount - 1];
  for (int c = 0; c < k.channels; ++c) Synthesise(k, c, rec, f.hitData[c]);
  if (ahead && CodeAhead(k, f)) return 0;
  WaitForCoder(k);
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
  WaitForCoder(k);
  k.sizeAsked = true;
  return static_cast<int>(kest::GetSize(k.coder));
}

int GetHitSize(KernelState& k) {
  WaitForCoder(k);
  k.sizeAsked = true;
  return static_cast<int>(kest::GetHitSize(k.coder));
}

uint32_t* GetBlkHdr(KernelState& k) {
  WaitForCoder(k);
  return k.descriptor;
}

}  // namespace kest::kernel
