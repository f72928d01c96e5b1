#include "kernel/block_coders.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <system_error>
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
  const uint64_t inFlight = uint64_t{s.writePos} + s.pending + 1;
  if (inFlight + kFrameByteBound + kFlushByteBound <= job.capacity) {
    save_hits(s, f);
    return;
  }
  if (!job.snapshot) job.snapshot = std::make_unique<AriLossyStorage>();
  *job.snapshot = s;
  save_hits(s, f);
  if (s.overflow == 0 && uint64_t{s.writePos} + s.pending + 1 + kFlushByteBound <= job.capacity) return;
  s = *job.snapshot;
  FlushBlock(s);
  s.hitBytes = 0;
  job.closed = 1;
  ++job.dropped;
}

uint32_t FinishBlock(BlockJob& job) {
  if (!job.closed) {
    FlushBlock(job.coder);
    job.closed = 1;
  }
  job.coder.hdr.crc = static_cast<uint32_t>(job.dropped);
  return job.coder.writePos;
}

BlockCoders::BlockCoders(size_t frames, Coding coding)
    : maxFrames_(std::max<size_t>(frames, 1)), coding_(std::move(coding)) {}

BlockCoders::~BlockCoders() { Stop(); }

void BlockCoders::SetThreads(int threads) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stopped_) maxThreads_ = std::max(threads, 0);
}

int BlockCoders::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return int(coders_.size());
}

size_t BlockCoders::framesMade() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frameStore_.size();
}

bool BlockCoders::StartCoding() {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxThreads_ > 0 && StartCoders(0);
}

bool BlockCoders::StartCoders(size_t index) {
  while (!stopped_ && coders_.size() <= index && int(coders_.size()) < maxThreads_) {
    auto coder = std::make_unique<CodingThread>();
    const size_t at = coders_.size();
    try {
      coder->thread = std::thread([this, self = coder.get(), at] { Coder(*self, at); });
    } catch (const std::system_error&) {
      maxThreads_ = int(coders_.size());  // the system has no more for us
      break;
    }
    coders_.push_back(std::move(coder));
  }
  return index < coders_.size();
}

BlockCoders::CodingThread& BlockCoders::OwnerOf(BlockJob* job) {
  if (!StartCoders(job->owner)) job->owner %= coders_.size();
  return *coders_[job->owner];
}

void BlockCoders::Wake(CodingThread& coder) {
  if (!coder.idle || coder.woken) return;
  coder.woken = true;
  coder.cv.notify_one();
}

size_t BlockCoders::MaxJobs() const { return size_t(std::max(maxThreads_, 0)) + 1; }

bool BlockCoders::CanOpenNow() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !freeJobs_.empty() || jobStore_.size() < MaxJobs();
}

BlockJob* BlockCoders::Open(uint32_t capacity, int channels) {
  BlockJob* job = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (freeJobs_.empty() && jobStore_.size() >= MaxJobs()) {
      WakeCoders();
      doneCv_.wait(lock);
    }
    if (freeJobs_.empty()) {
      jobStore_.push_back(std::make_unique<BlockJob>());
      job = jobStore_.back().get();
    } else {
      job = freeJobs_.back();
      freeJobs_.pop_back();
    }
    job->sequence = nextSequence_++;
    job->owner = maxThreads_ > 0 ? size_t(job->sequence % uint64_t(maxThreads_)) : 0;
    job->queue.clear();
    job->busy = false;
    job->ended = false;
    job->open = true;
  }
  StartBlock(*job, capacity, channels);
  return job;
}

void BlockCoders::Release(BlockJob* job) {
  std::lock_guard<std::mutex> lock(mutex_);
  ReleaseLocked(job);
}

void BlockCoders::ReleaseLocked(BlockJob* job) {
  if (!job->open) return;
  job->open = false;
  freeJobs_.push_back(job);
  doneCv_.notify_all();
}

void BlockCoders::End(BlockJob* job) {
  std::lock_guard<std::mutex> lock(mutex_);
  Finished entry;
  entry.sequence = job->sequence;
  finished_.push_back(std::move(entry));
}

HitFrame* BlockCoders::Claim() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopped_ && freeFrames_.empty() && frameStore_.size() >= maxFrames_) {
    // Every frame is waiting for a coding thread: make sure they all run.
    WakeCoders();
    ++claimWaits_;
    roomCv_.wait(lock);
    if (claimWoken_) {
      const std::function<void()> hook = claimWoken_;
      lock.unlock();
      hook();
      lock.lock();
    }
  }
  if (stopped_) return nullptr;
  if (!freeFrames_.empty()) {
    HitFrame* f = freeFrames_.back();
    freeFrames_.pop_back();
    return f;
  }
  frameStore_.push_back(std::make_unique<HitFrame>());
  return frameStore_.back().get();
}

void BlockCoders::Submit(BlockJob* job, HitFrame* frame, bool last) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) return;
  job->queue.push_back(frame);
  if (last) job->ended = true;
  ++outstanding_;
  if (job->busy || (job->queue.size() < kWakeBatch && !last)) return;
  Wake(OwnerOf(job));
}

void BlockCoders::WakeCoders() {
  if (stopped_) return;
  for (auto& j : jobStore_) {
    if (j->open && !j->busy && !j->queue.empty()) Wake(OwnerOf(j.get()));
  }
}

void BlockCoders::Keep(BlockJob* job, uint32_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  Finished entry;
  entry.sequence = job->sequence;
  finished_.push_back(std::move(entry));
  StoreFinished(job, size);
}

bool BlockCoders::OldestReady() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_.empty() || finished_.front().ready;
}

uint32_t BlockCoders::Take(uint8_t* out, uint32_t words[4], bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (finished_.empty()) return 0;
  if (!finished_.front().ready) {
    if (!wait) return 0;
    WakeCoders();
    doneCv_.wait(lock, [this] { return stopped_ || finished_.front().ready; });
    if (finished_.empty() || !finished_.front().ready) return 0;  // stopped
  }
  Finished& f = finished_.front();
  const uint32_t size = uint32_t(f.bytes.size());
  std::memcpy(out, f.bytes.data(), size);
  std::memcpy(words, f.words, sizeof f.words);
  finished_.pop_front();
  return size;
}

size_t BlockCoders::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_.size();
}

void BlockCoders::DropWaiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_.clear();
}

void BlockCoders::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_ || outstanding_ == 0) return;
  WakeCoders();
  doneCv_.wait(lock, [this] { return stopped_ || outstanding_ == 0; });
}

void BlockCoders::Stop() {
  std::vector<std::unique_ptr<CodingThread>> coders;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    // For good: whoever waits or comes later finds the coders stopped, so
    // no thread can take a frame or start a coder after the threads below
    // are gone.
    stopped_ = true;
    maxThreads_ = 0;
    for (auto& c : coders_) c->cv.notify_all();
    coders.swap(coders_);
  }
  roomCv_.notify_all();
  doneCv_.notify_all();
  for (auto& c : coders) c->thread.join();
  // Nothing works on the blocks any more: everything in flight is given up,
  // and the jobs are free for blocks coded in step.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    freeFrames_.clear();
    for (auto& f : frameStore_) freeFrames_.push_back(f.get());
    freeJobs_.clear();
    for (auto& j : jobStore_) {
      j->queue.clear();
      j->busy = false;
      j->ended = false;
      j->open = false;
      freeJobs_.push_back(j.get());
    }
    finished_.clear();
    outstanding_ = 0;
  }
  // A caller waiting in Open for a job takes one now.
  doneCv_.notify_all();
}

bool BlockCoders::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

size_t BlockCoders::claimWaits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimWaits_;
}

void BlockCoders::SetClaimWokenHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  claimWoken_ = std::move(hook);
}

BlockJob* BlockCoders::NextWork(size_t index) {
  BlockJob* best = nullptr;
  for (auto& j : jobStore_) {
    if (!j->open || j->owner != index || j->busy || j->queue.empty()) continue;
    if (best == nullptr || j->sequence < best->sequence) best = j.get();
  }
  return best;
}

void BlockCoders::StoreFinished(BlockJob* job, uint32_t size) {
  for (Finished& f : finished_) {
    if (f.sequence != job->sequence) continue;
    f.bytes.assign(job->bytes.get(), job->bytes.get() + size);
    std::memcpy(f.words, GetBlkHdr(job->coder), sizeof f.words);
    f.ready = true;
    break;
  }
  ReleaseLocked(job);
}

void BlockCoders::Coder(CodingThread& self, size_t index) {
  pthread_setname_np(pthread_self(), "kest-coder");
  std::vector<HitFrame*> batch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    BlockJob* job = nullptr;
    while (!stopped_ && (job = NextWork(index)) == nullptr) {
      self.idle = true;
      self.cv.wait(lock);
      self.idle = false;
      self.woken = false;
    }
    if (stopped_) return;
    job->busy = true;
    batch.assign(job->queue.begin(), job->queue.end());
    job->queue.clear();
    const bool finish = job->ended;  // the batch holds the block's last frame
    lock.unlock();
    for (HitFrame* f : batch) coding_.frame(*job, *f);
    const uint32_t size = finish ? coding_.finish(*job) : 0;
    lock.lock();
    for (HitFrame* f : batch) freeFrames_.push_back(f);
    roomCv_.notify_one();
    job->busy = false;
    if (finish) StoreFinished(job, size);
    outstanding_ -= batch.size();
    if (outstanding_ == 0 || finish) doneCv_.notify_all();
  }
}

}  // namespace kest::kernel
