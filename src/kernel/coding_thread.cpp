#include "kernel/coding_thread.h"

#include <system_error>

#include "kernel/kernel_state.h"

namespace kest::kernel {

namespace {

// Frames in flight at most, and how many the coding thread is woken for at
// once: a wake-up per eight frames, and room for the caller to run on while
// the thread waits for a processor.
constexpr size_t kRingFrames = 32;
constexpr size_t kWakeBatch = 8;

}  // namespace

CodingThread::CodingThread(KernelState& k) : k_(k), ring_(kRingFrames, kWakeBatch) {}

CodingThread::~CodingThread() {
  ring_.Cancel();
  if (thread_.joinable()) thread_.join();
}

bool CodingThread::Start() {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void CodingThread::Submit(const HitFrame& f) {
  HitFrame* slot = ring_.Claim();
  if (slot == nullptr) return;  // only after the ring was cancelled, in the destructor
  *slot = f;
  ring_.Publish();
}

void CodingThread::Run() {
  while (HitFrame* f = ring_.Take()) {
    CodeFrame(k_, *f);
    ring_.Release();
  }
}

}  // namespace kest::kernel
