// The one way a source file enables an instruction set beyond the x86-64
// baseline for the routines it defines:
//
//   #include <immintrin.h>          // and every other header first
//   #include "platform/isa_target.h"
//   KEST_ISA_BEGIN(KEST_ISA_AVX2)
//   ... the forms of this level ...
//   KEST_ISA_END
//
// Only the functions defined between the two marks are built for the wider
// set; the headers included before them keep the baseline. That matters:
// a compiler flag for the whole file would also build the inline functions
// and templates of every header it includes for the wider set, and the
// linker keeps one copy of each of those for the whole program, which could
// then be the wide one, run by a processor without it. A header of
// templates meant to be built at several levels is included between the
// marks and defines nothing but templates and internal functions.
//
// Every such file lies in an x86/ folder and compiles to nothing elsewhere
// than on x86-64; its forms are chosen by the tables of cpu_features.h.
#pragma once

#define KEST_ISA_SSE41 "sse4.1"
#define KEST_ISA_AVX2 "avx2"
#define KEST_ISA_AVX512 "avx2,avx512f,avx512bw,avx512dq,avx512vl"

#define KEST_ISA_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define KEST_ISA_BEGIN(isa) \
  KEST_ISA_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define KEST_ISA_END KEST_ISA_PRAGMA(clang attribute pop)
#else
#define KEST_ISA_BEGIN(isa) KEST_ISA_PRAGMA(GCC push_options) KEST_ISA_PRAGMA(GCC target(isa))
#define KEST_ISA_END KEST_ISA_PRAGMA(GCC pop_options)
#endif
