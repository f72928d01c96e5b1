/*
 * Reports the failed allocation on stderr, flushing it so the message is not lost to the abort.
 */
#include "analysis/out_of_memory.h"

#include <cstdio>
#include <cstdlib>

namespace kest {

void AnalysisOutOfMemory(const char* what) {
  std::fprintf(stderr, "Sonamer: out of memory allocating %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kest
