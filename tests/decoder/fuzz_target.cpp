// libFuzzer entry. The first byte chooses what the rest is: a single block
// (channel count and block limit from its bits), a container to read, a
// whole file to walk, or block bytes wrapped into a well-formed container
// so that the walker and the signal path behind it are reached quickly.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  switch (mode >> 6) {
    case 0: {
      static auto storage = std::make_unique<kest::AriLossyStorage>();
      const int channels = (mode & 1) ? 1 : 2;
      const uint32_t limit = (mode & 2) ? static_cast<uint32_t>(size) + ((mode >> 2) & 15) : static_cast<uint32_t>(size);
      kest::test::DecodeArbitraryBlock(*storage, data, size, limit, channels, 6);
      break;
    }
    case 1:
      kest::test::ReadArbitraryContainer(data, size);
      break;
    case 2:
      kest::test::WalkArbitraryFile(data, size, 24);
      break;
    default: {
      const std::vector<uint8_t> file = kest::test::WrapBlocks(data, size, mode);
      kest::test::WalkArbitraryFile(file.data(), file.size(), 24);
      break;
    }
  }
  return 0;
}
