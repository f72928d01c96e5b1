// The choice among the versions of a routine that has fast ones beside its
// plain reference, by the platform's one CPU check.
#pragma once

#include "platform/cpu_features.h"

namespace kest {

// True when AVX2 instructions and the wide registers can be used.
inline bool CpuHasAvx2() { return plat::CpuHasAvx2(); }

// Names a version that exists only on x86-64; elsewhere it is absent.
#if defined(__x86_64__)
#define KEST_X86_ONLY(routine) routine
#else
#define KEST_X86_ONLY(routine) nullptr
#endif

// The fastest version this processor runs: the AVX2 one where there is one
// and the processor has it, else the SSE2 one (every x86-64 processor has
// SSE2), else the plain one. Call once, at start-up.
template <typename Fn>
Fn PickRoutine(Fn plain, Fn sse2, Fn avx2 = nullptr) {
  if (avx2 != nullptr && CpuHasAvx2()) return avx2;
  if (sse2 != nullptr) return sse2;
  return plain;
}

}  // namespace kest
