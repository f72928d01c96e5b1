// libFuzzer entry for the encoder's input readers: the bytes are a WAV,
// AIFF or AIFC file (or anything else) that the readers open from a file in
// memory and read whole, with the checks of the bounded fuzz test.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The readers print a line per chunk they walk; the fuzzer's own report
  // goes to standard error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kest::test::MemoryFile file;
  kest::test::ReadArbitraryAudio(file, data, size, 1u << 20);
  return 0;
}
