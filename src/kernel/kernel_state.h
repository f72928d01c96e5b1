// The encoder kernel's module state and the operations behind its exports.
// The exported functions work on one module instance (kest_kernel_state());
// the operations take the state as an argument, so tests can also run their
// own instances side by side.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "decoder/ari_storage.h"
#include "decoder/dequant.h"
#include "decoder/records.h"
#include "dsp/complex_mdct.h"
#include "kernel/kernel.h"
#include "platform/worker_thread.h"

namespace kest::kernel {

inline constexpr uint32_t kNoiseSeedStart = 0x12345678u;
inline constexpr int kSlotCount = 6;
inline constexpr int kBalanceBands = 24;
inline constexpr int kCodedBands = 29;
inline constexpr int32_t kBandIndexOffset = 4090;

// Worst-case bytes that coding one frame can add to a block: every decision
// narrows the range by at most 2^15 (two byte shifts), every uniform value of
// up to 24 bits by at most three shifts; each shift produces at most one
// byte. Decisions: continue bit, post-hit and four part flags, four hit parts
// of at most 512 tree flags and 256 values (8 decisions each), per channel two
// band decisions and 29 band values, the lines-present decision and 704
// lines (a value: zero, sign, four magnitude steps, 24 escape-length steps),
// the keep decision and two 5-bit side trees.
inline constexpr uint32_t kValueDecisions = 30;
inline constexpr uint32_t kFrameDecisions =
    1 + 1 + 4 + 4 * (512 + 256 * 8) + 2 * (2 + 29 * kValueDecisions) + 2 * (1 + 704 * kValueDecisions) + 1 +
    2 * 5;
inline constexpr uint32_t kFrameUniforms = 4 + 2 * 29 + 2 * 704;
inline constexpr uint32_t kFrameByteBound = 2 * kFrameDecisions + 4 * kFrameUniforms;
// Bytes the termination can add: the end-of-block decision, up to four
// settling shifts and the final held-back byte.
inline constexpr uint32_t kFlushByteBound = 8;

// A frame on its way through synthesis and coding ahead of the caller: what
// the synthesis reads of the record after quantisation, and the coder
// record whose hit data it fills in.
struct SynthesisJob {
  float spectrum[2][1024];
  float timeSignal[2][1024];
  HitData hitIn[2];
  HitFrame frame;
};

struct KernelState {
  KernelState();
  ~KernelState();
  KernelState(const KernelState&) = delete;
  KernelState& operator=(const KernelState&) = delete;

  int32_t channels = 2;  // channel count of quantisation and synthesis
  // Threads the kernel may use, taken at every InitKernelLib (0: as many as
  // the process is allowed).
  int32_t threads = 0;
  AriLossyStorage coder; // the block coder in encoding mode
  uint32_t noiseSeed = kNoiseSeedStart;

  // Six coder frame records; slots[0] receives the next quantised frame,
  // slots[5] is the frame being coded.
  HitFrame slotStore[kSlotCount];
  HitFrame* slots[kSlotCount];

  // Encoder-side synthesis, one object per channel.
  std::unique_ptr<complex_mdct> analysers[2];

  // Quantiser work areas (recomputed in every call except balance).
  float scaled[2][1024];        // spectrum x 32767
  float jointEnergy[kCodedBands];
  float origEnergy[2][kCodedBands];
  float recEnergy[2][kCodedBands];
  int32_t bandIdx[2][32];       // working band indices
  int32_t balance[kBalanceBands];  // stereo balance per band, kept between frames
  int32_t lineQ[2][1024];       // quantised lines, then the reconstruction
  int32_t lineR[2][1024];       // integer lines of the first reconstruction
  float recF[2][1024];          // 2 x the first reconstruction
  DequantTables dequant;        // per-line steps and noise work tables

  // Output guard. The kernel never stores a byte at or past `capacity` in
  // the caller's buffer: when the next frame might not fit together with
  // the termination, it is coded on a copy of the coder kept in `snapshot`;
  // if the frame does not fit after all, the coder goes back to the copy and
  // the block ends before that frame (`blockClosed`). The remaining calls of
  // the block quantise and synthesise as usual but code nothing.
  uint32_t capacity = kKernelBufferBytes;
  int32_t blockClosed = 0;
  int32_t framesDropped = 0;    // frames of the current block left uncoded
  AriLossyStorage snapshot;

  // Blocks are coded into the kernel's own buffer and copied to the buffer
  // that the call starting the block named (blockTarget) when the block
  // ends, so the caller's memory is written only while the caller is in a
  // call. The caller reads the block descriptor through `descriptor`, a copy
  // taken whenever the coder has caught up.
  std::unique_ptr<uint8_t[]> blockBuffer;
  uint8_t* blockTarget = nullptr;
  uint32_t descriptor[4] = {0, 0, 0, 0};

  // Working ahead: when the caller allows more than one thread and does not
  // ask for frame sizes (GetSize, GetHitSize) between frames, CallEncoder
  // quantises the frame, hands it on and returns. With two threads allowed
  // a coding thread codes the frames; with three or more a synthesis thread
  // before it also synthesises them. The coding state above (coder,
  // snapshot, output guard, block buffer) then belongs to the coding thread,
  // and the synthesis objects to the synthesis
  // thread, until the kernel waits for both, which it does at every block
  // start and end and before any call that reads or restarts that state.
  // Every stage takes the frames in the order they were handed over, so the
  // bytes are those of working in step.
  int aheadStages = 0;     // 0, 1 (coding) or 2 (synthesis and coding); set per pass
  bool sizeAsked = false;  // GetSize or GetHitSize since the last CallEncoder
  std::unique_ptr<plat::WorkerThread<HitFrame>> coding;            // started on first use
  std::unique_ptr<plat::WorkerThread<SynthesisJob>> synthesis;     // ends before the coding
  // States whose stages have threads, linked for the end of the process.
  KernelState* prevWorking = nullptr;
  KernelState* nextWorking = nullptr;
};

// Codes f into the open block unless the block is closed (the output guard
// above). Works on the coding state only.
void CodeFrame(KernelState& k, HitFrame& f);

// Waits until every frame handed on is synthesised and coded; the state is
// the caller's again afterwards.
void WaitForStages(KernelState& k);

// The one module instance behind the exports (built on first use; the shared
// library builds it at load).
KernelState& kest_kernel_state();

// Tables shared by every instance (FFT, filter-bank, CRC and rate tables),
// built once.
void InitKernelTables();

// The operations of the exports.
void InitKernelLib(KernelState& k, const KernelData& d);
void InitNoiseGen(KernelState& k);
void InitHitDetector(KernelState& k, const KernelData& d);
int CallEncoder(KernelState& k, const KernelData& d);
int GetSize(KernelState& k);
int GetHitSize(KernelState& k);
uint32_t* GetBlkHdr(KernelState& k);

// Quantises one frame into slots[0], rebuilds it as the decoder will, writes
// the reconstruction over spectrum[c] for c < channels and rotates the slots.
// Draws 1536 noise samples (stereo) or 768 (one channel) from noiseSeed.
void QuantizeFrame(KernelState& k, float spectrum[2][1024], const int32_t quantIndex[2][32],
                   const int32_t cmpUpDown[2], int32_t postHit);

// Side word of a channel from its up/down measure (0..255).
int32_t SideWordFor(int32_t cmpUpDown);
// Correction of a band index from the mean energies of the analysed band and
// of its first reconstruction, into *d. False when their ratio is 0,
// infinite or not a number (the index is then set to 1).
bool BandIndexCorrection(float origEnergy, float recEnergy, int band, int32_t* d);
// A quantised line limited to the magnitudes the coder represents.
int32_t ClampLine(int32_t q);

// Quantisation of the first n lines. With one channel (s1 null):
// q0[i] = q1[i] = ClampLine(RoundHalfAway(s0[i] 2^32 / step0[i])); with two,
// a = s0[i] 2^30 / step0[i], b = s1[i] 2^30 / step1[i], q0[i] from a + b and
// q1[i] from a - b. A line's step is the integer mant x 2^(exp + 32) (shift
// limited to 0..32) in single precision. The plain routine is the reference;
// the SIMD one gives the same bits, and QuantizeFrame uses the form chosen
// in kernel_forms.h.
struct LineSteps {
  const int32_t* mant;
  const int32_t* exp;
};
void QuantiseLines_c(const float* s0, const float* s1, LineSteps step0, LineSteps step1, int n, int32_t* q0,
                     int32_t* q1);
#if defined(__x86_64__)
void QuantiseLines_sse2(const float* s0, const float* s1, LineSteps step0, LineSteps step1, int n, int32_t* q0,
                        int32_t* q1);
#endif

}  // namespace kest::kernel
