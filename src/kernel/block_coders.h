// The kernel's blocks on their way from frames to bytes. Every block starts
// the range coder and its models afresh, so blocks can be coded side by
// side: a frame handed over for a block is coded after the block's earlier
// frames, on one of a few coding threads, while other threads code other
// blocks. Blocks come back in the order they were opened.
//
// The hand-over between the threads (the kernel's caller opening blocks and
// taking finished ones, one producer handing over frames in order, the
// coding threads) is a plat::StreamingPool; with no coding thread
// everything runs on the caller's thread, in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "decoder/bitstream/ari_storage.h"
#include "decoder/bitstream/band_model.h"
#include "decoder/bitstream/frame_model.h"
#include "decoder/bitstream/line_model.h"
#include "decoder/bitstream/records.h"
#include "platform/streaming_pool.h"

namespace kest::kernel {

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
    1 + 1 + 4 + 4 * (512 + 256 * 8) + 2 * (2 + band_model::kBands * kValueDecisions) +
    2 * (1 + line_model::kMaxLines * kValueDecisions) + 1 + 2 * frame_model::kSideWordBits;
inline constexpr uint32_t kFrameUniforms = 4 + 2 * band_model::kBands + 2 * line_model::kMaxLines;
inline constexpr uint32_t kFrameByteBound = 2 * kFrameDecisions + 4 * kFrameUniforms;
// Bytes the termination can add: the end-of-block decision, up to four
// settling shifts and the final held-back byte.
inline constexpr uint32_t kFlushByteBound = 8;

// One block: its coder in encoding mode, the output guard and its bytes.
//
// The guard: no byte is stored at or past `capacity`. When the next frame
// might not fit together with the termination, it is coded on a copy of
// the coder kept in `snapshot`; if the frame does not fit after all, the
// coder goes back to the copy and the block ends before that frame
// (`closed`). Later frames of the block are counted in `dropped` and not
// coded.
struct BlockJob {
  AriLossyStorage coder;
  std::unique_ptr<AriLossyStorage> snapshot;  // made when the guard first needs it
  std::unique_ptr<uint8_t[]> bytes;           // kKernelBufferBytes
  uint32_t capacity = 0;
  int32_t closed = 1;   // no frame is coded: not started, full or finished
  int32_t dropped = 0;  // frames of the block left uncoded
};

// Starts the block in job.bytes for `channels` channels, within `capacity`
// bytes (at most kKernelBufferBytes).
void StartBlock(BlockJob& job, uint32_t capacity, int channels);
// Codes f into the block unless the block is closed (the guard above).
void CodeFrame(BlockJob& job, HitFrame& f);
// Ends the block: the termination unless the guard closed it already, and
// the number of frames left out in word 2 of the descriptor (which encoding
// does not use otherwise). Returns the block's bytes, header included.
uint32_t FinishBlock(BlockJob& job);

class BlockCoders {
 public:
  // How a frame is coded into its block and how a block is finished; the
  // kernel's are CodeFrame and FinishBlock.
  struct Coding {
    std::function<void(BlockJob&, HitFrame&)> frame;
    std::function<uint32_t(BlockJob&)> finish;
  };

  // At most `frames` frames wait between the producer and the coding
  // threads.
  explicit BlockCoders(size_t frames, Coding coding = {CodeFrame, FinishBlock});
  // Stops the coding threads; frames and blocks in flight are given up.
  ~BlockCoders();
  BlockCoders(const BlockCoders&) = delete;
  BlockCoders& operator=(const BlockCoders&) = delete;

  // Coding threads from now on: up to `threads`, started as blocks need
  // them (0: everything in step on the caller's thread). Only while nothing
  // is in flight.
  void SetThreads(int threads);
  int threads() const { return pool_.maxWorkers(); }
  // Coding threads started so far.
  int started() const;
  // Frames made so far for the producer to fill (at most `frames`).
  size_t framesMade() const;
  // Starts the first coding thread unless there is one; false when none
  // can be had (frames are then coded in step).
  bool StartCoding();

  // Caller: whether Open would return at once.
  bool CanOpenNow() const;
  // Caller: the next block, started (StartBlock). Waits while every block
  // that may be in flight at once still is (ended blocks finish by
  // themselves once their frames have been handed over).
  BlockJob* Open(uint32_t capacity, int channels);
  // Caller: a block that will not be coded further or taken (an abandoned
  // block, or an in-step block once the caller has its bytes). Only while
  // nothing is in flight for it.
  void Release(BlockJob* job);
  // Caller: the block's last frame is on its way; once it is coded and the
  // block finished, the block is kept for Take, in the order of opening.
  void End(BlockJob* job);

  // Producer: a frame to fill for Submit, waiting while `frames` are in
  // flight. Null once the coders are stopped.
  HitFrame* Claim();
  // Producer: hands over a claimed frame for job; with `last` (for a block
  // that the caller has ended) the block is finished after it. Nothing once
  // the coders are stopped.
  void Submit(BlockJob* job, HitFrame* frame, bool last);

  // Caller, in step: the block is finished (its finish gave `size` bytes)
  // and is kept for Take; the job is released.
  void Keep(BlockJob* job, uint32_t size);

  // Caller: whether Take would find the oldest waiting block finished (or
  // none waiting).
  bool OldestReady() const;
  // Caller: the oldest block ended and not yet taken, once it is finished:
  // its bytes go to out (kKernelBufferBytes), the descriptor words to
  // words. Returns its byte count; 0 when no block is waiting, or when the
  // oldest is not finished and `wait` is false.
  uint32_t Take(uint8_t* out, uint32_t words[4], bool wait);
  // Blocks ended and not yet taken.
  size_t waiting() const;
  // Caller: forgets the ended blocks not yet taken. Only while nothing is
  // in flight.
  void DropWaiting();

  // Waits until every frame handed over is coded and every ended block
  // finished; returns at once once the coders are stopped.
  void Drain();
  // Stops the coding threads for good; frames and blocks in flight are given
  // up. From then on Claim gives null, Submit and Drain return at once, Take
  // does not wait, and no coding thread starts again: blocks can only be
  // coded in step (Open, Keep, Take, Release). Stopping again does nothing,
  // and any thread may stop the coders at any point: a producer that wakes
  // after the stop finds them stopped.
  void Stop();
  bool stopped() const;

  // For tests: how often Claim went to sleep for a free frame, and a call
  // made each time it wakes, with the lock released until it returns.
  size_t claimWaits() const;
  void SetClaimWokenHook(std::function<void()> hook);

 private:
  // A finished block: its bytes, header included, and descriptor words.
  struct Finished {
    std::vector<uint8_t> bytes;
    uint32_t words[4] = {0, 0, 0, 0};
  };
  static void Store(BlockJob& job, uint32_t size, Finished& into);

  plat::StreamingPool<BlockJob, HitFrame, Finished> pool_;
};

}  // namespace kest::kernel
