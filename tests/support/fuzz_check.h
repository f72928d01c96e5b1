// The check of the fuzz tests and the libFuzzer targets: a failed condition
// aborts, so that both gtest and libFuzzer report it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define KEST_FUZZ_CHECK(cond)                                                            \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
