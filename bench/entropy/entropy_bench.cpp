// In-process speed of the block coder on a real .kest file (not run in CI):
// the frame syntax alone, without the signal path, in both directions.
//
//   entropy_bench <file.kest> [rounds] [decode|encode]
//
// Decoding: every block from a fresh coder state through load_hits, as the
// decoder runs it. Encoding: the decoded frames coded again with save_hits,
// as the encoder kernel codes them; the bench checks that this gives back
// every block's payload byte for byte. Each round runs both directions once
// (or the one named, for profiles); the figures are the medians over the
// rounds of the process CPU time, in milliseconds per second of audio.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "decoder/bitstream/ari_storage.h"
#include "decoder/bitstream/byte_source.h"
#include "decoder/bitstream/container.h"
#include "decoder/bitstream/frame_syntax.h"
#include "decoder/bitstream/range_coder.h"
#include "decoder/bitstream/records.h"

namespace {

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct Block {
  const uint8_t* data;
  uint32_t size;  // BlockHeader included
  std::vector<HitFrame> frames;
};

// Decodes every block; returns the number of frames.
size_t DecodeAll(kest::AriLossyStorage& s, std::vector<Block>& blocks, uint32_t blockFrames, bool keep) {
  size_t frames = 0;
  auto scratch = std::make_unique<HitFrame>();
  for (Block& b : blocks) {
    kest::MemoryByteSource src(b.data, b.size);
    kest::StartDecodeBlock(s, src, b.size, 2);
    for (uint32_t f = 0; f < blockFrames; ++f) {
      HitFrame& frame = keep ? b.frames.emplace_back() : *scratch;
      if (kest::load_hits(s, frame) != 0) {
        if (keep) b.frames.pop_back();
        break;
      }
      ++frames;
    }
  }
  return frames;
}

// Codes every block's frames again; returns the number of blocks whose bytes
// differ from the file's.
int EncodeAll(kest::AriLossyStorage& s, std::vector<Block>& blocks, std::vector<uint8_t>& out,
              HitFrame& scratch) {
  int differ = 0;
  for (Block& b : blocks) {
    kest::StartEncodeBlock(s, out.data(), static_cast<uint32_t>(out.size()), 2);
    for (const HitFrame& f : b.frames) {
      scratch = f;
      kest::save_hits(s, scratch);
    }
    const uint32_t size = kest::FlushBlock(s);
    // The header's size and CRC words are the writer's; the payload must match.
    if (size != b.size || !std::equal(out.begin() + 12, out.begin() + size, b.data + 12)) ++differ;
  }
  return differ;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file.kest> [rounds] [decode|encode]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  const std::string only = argc > 3 ? argv[3] : "";
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && !in.good()) {
    std::fprintf(stderr, "%s: cannot read the file\n", argv[1]);
    return 1;
  }
  kest::MemoryByteSource src(file.data(), file.size());
  kest::Container c;
  if (kest::ReadContainer(src, c) != kest::kContainerOk || c.header.channels != 2) {
    std::fprintf(stderr, "%s: not a two-channel .kest file\n", argv[1]);
    return 1;
  }
  std::vector<Block> blocks;
  for (uint32_t k = 0; k < c.UsableBlocks(); ++k) {
    const uint64_t pos = c.BlockFilePosition(k);
    const uint32_t size = c.BlockSize(k);
    if (size < 12 || pos + size > file.size()) break;
    blocks.push_back(Block{file.data() + pos, size, {}});
  }
  const uint32_t blockFrames = c.header.blocksize ? c.header.blocksize : kest::kBlockFrames;

  auto storage = std::make_unique<kest::AriLossyStorage>();
  const size_t frames = DecodeAll(*storage, blocks, blockFrames, true);
  const double audioSeconds = static_cast<double>(frames) * 1024.0 / 44100.0;
  std::vector<uint8_t> out(1u << 20);
  auto scratch = std::make_unique<HitFrame>();
  const int differ = EncodeAll(*storage, blocks, out, *scratch);
  if (differ != 0) std::fprintf(stderr, "%s: %d blocks coded again differ from the file\n", argv[1], differ);

  std::vector<double> dec, enc;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = CpuSeconds();
    if (only != "encode") DecodeAll(*storage, blocks, blockFrames, false);
    const double t1 = CpuSeconds();
    if (only != "decode") EncodeAll(*storage, blocks, out, *scratch);
    const double t2 = CpuSeconds();
    dec.push_back(t1 - t0);
    enc.push_back(t2 - t1);
  }
  std::printf("%s: %zu blocks, %zu frames, %.1f s of audio, %d rounds\n", argv[1], blocks.size(), frames,
              audioSeconds, rounds);
  // The fastest round shows the code with the least interference from
  // other processes on a shared machine.
  const auto report = [&](const char* what, const std::vector<double>& t) {
    std::printf("%s  %.4f ms CPU per audio second (median), %.4f (fastest round)\n", what,
                1e3 * Median(t) / audioSeconds, 1e3 * *std::min_element(t.begin(), t.end()) / audioSeconds);
  };
  if (only != "encode") report("decode", dec);
  if (only != "decode") report("encode", enc);
  return differ != 0 ? 1 : 0;
}
