// libFuzzer entry: the first byte chooses the channel count, the block limit
// and whether the input is a container; the rest is the input.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if (mode & 0x80) {
    kest::test::ReadArbitraryContainer(data, size);
    return 0;
  }
  static auto storage = std::make_unique<kest::AriLossyStorage>();
  const int channels = (mode & 1) ? 1 : 2;
  const uint32_t limit = (mode & 2) ? static_cast<uint32_t>(size) + (mode >> 2) : static_cast<uint32_t>(size);
  kest::test::DecodeArbitraryBlock(*storage, data, size, limit, channels, 6);
  return 0;
}
