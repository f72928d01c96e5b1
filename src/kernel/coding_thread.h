// The kernel's coding thread: range-codes the frames that CallEncoder hands
// over, one after the other in the order they came, while the caller's
// thread quantises and synthesises the next ones. Each frame is copied into
// a ring of frame records, so the kernel's slot pipeline moves on at once.
#pragma once

#include <thread>

#include "decoder/records.h"
#include "platform/handoff_ring.h"

namespace kest::kernel {

struct KernelState;

class CodingThread {
 public:
  explicit CodingThread(KernelState& k);
  // Abandons frames not yet coded and ends the thread.
  ~CodingThread();
  CodingThread(const CodingThread&) = delete;
  CodingThread& operator=(const CodingThread&) = delete;

  // Starts the thread; false when the system cannot start one.
  bool Start();
  // Hands over a copy of f, waiting while the ring is full.
  void Submit(const HitFrame& f);
  // Waits until every frame handed over is coded.
  void Drain() { ring_.Drain(); }

  // How often the caller had to wait for room, and the thread for work.
  size_t callerWaits() const { return ring_.producerWaits(); }
  size_t coderWaits() const { return ring_.consumerWaits(); }

 private:
  void Run();

  KernelState& k_;
  plat::HandoffRing<HitFrame> ring_;
  std::thread thread_;
};

}  // namespace kest::kernel
