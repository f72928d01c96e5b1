// The exports of the kernel library over its one module state, which is
// built when the library is loaded.
#include "kernel/kernel.h"
#include "kernel/kernel_state.h"
#include "platform/threads.h"

namespace kest::kernel {

KernelState& kest_kernel_state() {
  static KernelState state;
  return state;
}

namespace {
// Builds the tables and the module state at load time, before any export
// can be called.
[[maybe_unused]] const bool kStateBuilt = (kest_kernel_state(), true);
}  // namespace

}  // namespace kest::kernel

using kest::kernel::kest_kernel_state;

extern "C" {

void InitKernelLib(KernelData& d) { kest::kernel::InitKernelLib(kest_kernel_state(), d); }

void InitNoiseGen() { kest::kernel::InitNoiseGen(kest_kernel_state()); }

void InitHitDetector(KernelData& d) { kest::kernel::InitHitDetector(kest_kernel_state(), d); }

int CallEncoder(KernelData& d) { return kest::kernel::CallEncoder(kest_kernel_state(), d); }

int GetSize() { return kest::kernel::GetSize(kest_kernel_state()); }

int GetHitSize() { return kest::kernel::GetHitSize(kest_kernel_state()); }

uint32_t* GetBlkHdr() { return kest::kernel::GetBlkHdr(kest_kernel_state()); }

// The count is read here, once (0 or less: the process's count).
void SetKernelThreads(int threads) { kest_kernel_state().threads = plat::ThreadsFor(threads); }

void QueueEncoder(KernelData& d) { kest::kernel::QueueEncoder(kest_kernel_state(), d); }

int TakeBlock(uint8_t* buffer, uint32_t words[4], int wait) {
  return kest::kernel::TakeBlock(kest_kernel_state(), buffer, words, wait != 0);
}

void KeepFrameSizes(int32_t* sizes, int32_t* hitSizes, uint32_t count) {
  kest::kernel::KeepFrameSizes(kest_kernel_state(), sizes, hitSizes, count);
}

}  // extern "C"
