// Instruction sets beyond the x86-64 baseline (SSE2) that the processor and
// the operating system let this process use: the one check behind every
// choice among a routine's plain and faster versions. Each is asked once;
// elsewhere than on x86-64 every answer is false.
#pragma once

namespace plat {

bool CpuHasSse41();
// AVX2 instructions with the wide registers enabled by the operating system.
bool CpuHasAvx2();
// AVX-512 (foundation, byte and word, doubleword and quadword, and the
// shorter vector lengths), its registers enabled by the operating system.
bool CpuHasAvx512();

}  // namespace plat
