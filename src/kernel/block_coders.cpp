/*
 * Codes frames into one block under an output guard and lets a plat::StreamingPool carry blocks
 * between the caller, the producer and the coding threads. StartBlock readies a job, CodeFrame
 * codes each frame, and FinishBlock terminates the block and records its dropped count. The pool's
 * finish step runs FinishBlock and copies the bytes and descriptor into a Finished record through
 * Store. Take copies that record out to the caller.
 */
#include "kernel/block_coders.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "decoder/bitstream/frame_syntax.h"
#include "decoder/bitstream/range_coder.h"
#include "kernel/kernel.h"

namespace kest::kernel {

namespace {

// A sleeping coding thread is woken when a block has this many frames
// waiting (or its last one): a wake-up per few frames, not per frame.
constexpr size_t kWakeBatch = 8;

}  // namespace

void StartBlock(BlockJob& job, uint32_t capacity, int channels) {
  // The buffer is made only on a job's first start, and a job opened again keeps it.
  if (!job.bytes) job.bytes.reset(new uint8_t[kKernelBufferBytes]);
  job.capacity = std::min(capacity, kKernelBufferBytes);
  StartEncodeBlock(job.coder, job.bytes.get(), job.capacity, channels);
  job.closed = 0;
  job.dropped = 0;
}

void CodeFrame(BlockJob& job, HitFrame& f) {
  AriLossyStorage& s = job.coder;
  if (job.closed) {
    ++job.dropped;
    s.hitBytes = 0;
    return;
  }
  // Example: writePos 1000 and pending 2 give 1003 bytes counted before this frame.
  const uint64_t inFlight = uint64_t{s.writePos} + s.pending + 1;
  // Even the worst-case frame plus termination fits, so no snapshot is taken.
  if (inFlight + kFrameByteBound + kFlushByteBound <= job.capacity) {
    save_hits(s, f);
    return;
  }
  if (!job.snapshot) job.snapshot = std::make_unique<AriLossyStorage>();
  *job.snapshot = s;
  save_hits(s, f);
  // The frame stays only if nothing overflowed and the termination still fits.
  if (s.overflow == 0 && uint64_t{s.writePos} + s.pending + 1 + kFlushByteBound <= job.capacity) return;
  s = *job.snapshot;
  FlushBlock(s);
  // The frame that was undone reports no hit bytes.
  s.hitBytes = 0;
  job.closed = 1;
  ++job.dropped;
}

uint32_t FinishBlock(BlockJob& job) {
  if (!job.closed) {
    FlushBlock(job.coder);
    job.closed = 1;
  }
  // The dropped count goes in the crc field, which is word 2 of the descriptor.
  job.coder.hdr.crc = static_cast<uint32_t>(job.dropped);
  return job.coder.writePos;
}

BlockCoders::BlockCoders(size_t frames, Coding coding)
    : pool_("kest-coder", frames, kWakeBatch,
            {coding.frame, [finish = coding.finish](BlockJob& job, Finished& into) {
               // The block's finish, then its bytes and descriptor, go into the pool's record for
               // Take.
               Store(job, finish(job), into);
             }}) {}

BlockCoders::~BlockCoders() { Stop(); }

void BlockCoders::Store(BlockJob& job, uint32_t size, Finished& into) {
  into.bytes.assign(job.bytes.get(), job.bytes.get() + size);
  std::memcpy(into.words, GetBlkHdr(job.coder), sizeof into.words);
}

void BlockCoders::SetThreads(int threads) { pool_.SetWorkers(threads); }
int BlockCoders::started() const { return pool_.started(); }
size_t BlockCoders::framesMade() const { return pool_.partsMade(); }
bool BlockCoders::StartCoding() { return pool_.StartWorking(); }

bool BlockCoders::CanOpenNow() const { return pool_.CanOpenNow(); }

BlockJob* BlockCoders::Open(uint32_t capacity, int channels) {
  BlockJob* job = pool_.Open();
  StartBlock(*job, capacity, channels);
  return job;
}

void BlockCoders::Release(BlockJob* job) { pool_.Release(job); }
void BlockCoders::End(BlockJob* job) { pool_.End(job); }
HitFrame* BlockCoders::Claim() { return pool_.Claim(); }
void BlockCoders::Submit(BlockJob* job, HitFrame* frame, bool last) { pool_.Submit(job, frame, last); }

void BlockCoders::Keep(BlockJob* job, uint32_t size) {
  pool_.Keep(job, [size](BlockJob& j, Finished& into) { Store(j, size, into); });
}

bool BlockCoders::OldestReady() const { return pool_.OldestReady(); }

uint32_t BlockCoders::Take(uint8_t* out, uint32_t words[4], bool wait) {
  uint32_t size = 0;
  // The callback runs only for a block that is taken, so size stays 0 otherwise.
  pool_.Take(wait, [&](const Finished& f) {
    size = uint32_t(f.bytes.size());
    std::memcpy(out, f.bytes.data(), size);
    std::memcpy(words, f.words, sizeof f.words);
  });
  return size;
}

size_t BlockCoders::waiting() const { return pool_.waiting(); }
void BlockCoders::DropWaiting() { pool_.DropWaiting(); }
void BlockCoders::Drain() { pool_.Drain(); }
void BlockCoders::Stop() { pool_.Stop(); }
bool BlockCoders::stopped() const { return pool_.stopped(); }
size_t BlockCoders::claimWaits() const { return pool_.claimWaits(); }
void BlockCoders::SetClaimWokenHook(std::function<void()> hook) { pool_.SetClaimWokenHook(std::move(hook)); }

}  // namespace kest::kernel
