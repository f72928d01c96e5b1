// Instruction sets beyond the x86-64 baseline (SSE2), asked of the processor
// and the operating system once. Routines with a wider version use it only
// when these say so.
#pragma once

namespace kest {

// True when AVX2 instructions and the wide registers can be used.
bool CpuHasAvx2();

}  // namespace kest
