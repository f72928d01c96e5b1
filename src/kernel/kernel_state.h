// The encoder kernel's module state and the operations behind its exports.
// The exported functions work on one module instance (kest_kernel_state());
// the operations take the state as an argument, so tests can also run their
// own instances side by side.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "decoder/bitstream/ari_storage.h"
#include "decoder/bitstream/records.h"
#include "decoder/signal/dequant.h"
#include "dsp/complex_mdct.h"
#include "kernel/block_coders.h"
#include "kernel/kernel.h"
#include "platform/worker_thread.h"

namespace kest::kernel {

inline constexpr uint32_t kNoiseSeedStart = 0x12345678u;
inline constexpr int kSlotCount = 6;
inline constexpr int kBalanceBands = 24;
inline constexpr int kCodedBands = 29;
inline constexpr int32_t kBandIndexOffset = 4090;
// Frames synthesised and waiting for a coding thread, at most: room for the
// synthesis to run on while the coding threads work through several blocks
// side by side (about 6 MB).
inline constexpr size_t kCodingFrames = 512;

// A frame on its way through synthesis and coding ahead of the caller: what
// the synthesis reads of the record after quantisation, the coder record
// whose hit data it fills in, and the block it goes to.
struct SynthesisJob {
  float spectrum[2][1024];
  float timeSignal[2][1024];
  HitData hitIn[2];
  HitFrame frame;
  BlockJob* block;
  bool last;  // the block's last frame
};

// The same frame on its way through the synthesis of its second channel,
// where that has a thread of its own: the frame carries the first channel's
// hit data already.
struct SecondChannelJob {
  float spectrum[1024];
  float timeSignal[1024];
  HitData hitIn;
  HitFrame frame;
  BlockJob* block;
  bool last;
};

struct KernelState;

// A frame handed on whose sizes are not kept.
inline constexpr int32_t kNoKeptSizes = -1;
// The tag of the n-th frame of the pass: 2n, plus 1 for a block's last
// frame; kNoKeptSizes when its sizes are not kept.
int32_t FrameTag(const KernelState& k, uint32_t n, bool last);
// Codes f into its block (CodeFrame) and keeps its sizes when its tag says
// so, as GetSize and GetHitSize would give them right after the frame's
// call: for a block's last frame after the block's end (FinishBlock, which
// the coding threads' own finish then finds done).
void CodeKeepingSizes(KernelState& k, BlockJob& job, HitFrame& f);

struct KernelState {
  KernelState();
  ~KernelState();
  KernelState(const KernelState&) = delete;
  KernelState& operator=(const KernelState&) = delete;

  int32_t channels = 2;  // channel count of quantisation and synthesis
  // Threads the kernel may use, taken at every InitKernelLib (0: as many as
  // the process is allowed).
  int32_t threads = 0;
  uint32_t noiseSeed = kNoiseSeedStart;

  // Six coder frame records; slots[0] receives the next quantised frame,
  // slots[5] is the frame being coded.
  HitFrame slotStore[kSlotCount];
  HitFrame* slots[kSlotCount];

  // Encoder-side synthesis, one object per channel.
  std::unique_ptr<complex_mdct> analysers[2];
  // Each object's hit delay line as it will be once every frame handed to
  // it is synthesised (complex_mdct::StepHitLine): stepped when a frame is
  // handed on, on the caller's thread, so that the caller knows whether the
  // frame's synthesis saves hit data without waiting for it.
  int32_t hitLine[2][8];
  int32_t hitDelay[2];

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

  // The bytes a block may take (the output guard of BlockJob), within the
  // kernel's own block buffers.
  uint32_t capacity = kKernelBufferBytes;

  // Blocks are coded into buffers of the kernel's own (BlockJob). A block
  // ended by CallEncoder is copied to the buffer that the call starting it
  // named (blockTarget) in the call that ends it, so the caller's memory is
  // written only while the caller is in a call; a block ended by
  // QueueEncoder waits, finished, until TakeBlock copies it out. `current`
  // is the block opened last (it keeps its coder after it ended, for
  // GetSize and GetBlkHdr); the caller reads the block descriptor through
  // `descriptor`, a copy taken whenever the coding has caught up.
  BlockJob* current = nullptr;
  bool currentEnded = true;  // the caller ended `current`
  uint8_t* blockTarget = nullptr;
  uint32_t descriptor[4] = {0, 0, 0, 0};

  // Working ahead: when the caller allows more than one thread and does not
  // ask for frame sizes (GetSize, GetHitSize) between frames, CallEncoder
  // and QueueEncoder quantise the frame, hand it on and return. With two
  // threads allowed a coding thread codes the frames; with three or more a
  // synthesis thread synthesises them first and up to threads - 2 coding
  // threads code them, several blocks side by side. A block belongs to the
  // coding threads from the frame it is handed on with until the kernel
  // waits for the stages, which it does before any call that reads or
  // restarts it, and at the end of a block that CallEncoder returns; the
  // synthesis objects belong to the synthesis thread in the same way. Every
  // block takes its frames in the order they were handed over, so the bytes
  // are those of working in step.
  int aheadStages = 0;     // 0, 1 (coding) or 2 (synthesis and coding); set per pass
  bool stagesStarted = false;  // StartStages found every stage of the pass running
  bool sizeAsked = false;  // GetSize or GetHitSize since the last CallEncoder
  // A frame done in step whose synthesis saves no hit data (its frame to
  // code then takes only the two zero presence flags from it) is coded at
  // once while the synthesis thread synthesises it beside the caller, when
  // that thread is there; the synthesis objects are the thread's until the
  // kernel waits for the stages. `synthesisCodes`: a frame waiting for the
  // synthesis thread goes on to the coding threads afterwards, so a wait
  // for the coding also waits for the synthesis.
  bool synthesisCodes = false;
  // Frame sizes kept for the caller (KeepFrameSizes): the arrays named for
  // the next pass, those of this pass, and the frames this pass has had.
  struct FrameSizes {
    int32_t* sizes = nullptr;
    int32_t* hitSizes = nullptr;
    uint32_t count = 0;
  };
  FrameSizes nextSizes;
  FrameSizes sizes;
  uint32_t passFrames = 0;

  // The coding threads and the blocks in flight. A frame handed on carries
  // in its `spare` word (which is not coded) the number in the pass under
  // which its sizes are kept, or kNoKeptSizes (FrameTag).
  BlockCoders blocks{kCodingFrames, BlockCoders::Coding{[this](BlockJob& job, HitFrame& f) {
                                                          CodeKeepingSizes(*this, job, f);
                                                        },
                                                        FinishBlock}};
  std::unique_ptr<plat::WorkerThread<SynthesisJob>> synthesis;  // started on first use
  // With four threads or more and two channels, the synthesis thread
  // synthesises the first channel only and hands the frame to a thread of
  // the second channel's own: the two channels' synthesis objects share
  // nothing, and each still takes its frames in order, so the hit data is
  // that of one thread while the synthesis of a stereo frame takes half
  // the time on the way. Set per pass.
  bool splitSynthesis = false;
  std::unique_ptr<plat::WorkerThread<SecondChannelJob>> secondSynthesis;  // started on first use
  // Whether its stages have threads (stopped at the end of the process).
  bool working = false;
};

// Waits until every frame handed on is synthesised and coded; the state is
// the caller's again afterwards.
void WaitForStages(KernelState& k);
// Waits until every frame handed on is coded (and synthesised where its
// coding waits for that); the blocks and their coders are the caller's
// again afterwards, the synthesis objects may still be at work.
void WaitForCoding(KernelState& k);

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
void QueueEncoder(KernelState& k, const KernelData& d);
int TakeBlock(KernelState& k, uint8_t* buffer, uint32_t words[4], bool wait);
int GetSize(KernelState& k);
int GetHitSize(KernelState& k);
uint32_t* GetBlkHdr(KernelState& k);
void KeepFrameSizes(KernelState& k, int32_t* sizes, int32_t* hitSizes, uint32_t count);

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
