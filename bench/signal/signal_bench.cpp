// Speed of the decoder's signal path (dequantisation, noise, inverse
// transform, overlap-add, post-hit correction, limiter and interleave) on
// the frames of a real .kest file, apart from the entropy decoding: the
// frame records are decoded once, then the signal path runs over them again
// and again from a fresh state, in process. Prints the median over the runs
// of the CPU time per audio second (net of copying the records in), for every
// level of SIMD forms this processor has (KEST_CPU_MASK, set in a child run
// per level), and a checksum of the PCM, which is the same at every level.
//
//   signal_bench <file.kest> [runs]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "decoder/bitstream/byte_source.h"
#include "decoder/bitstream/container.h"
#include "decoder/bitstream/frame_syntax.h"
#include "decoder/signal/decode_frame.h"
#include "platform/cpu_features.h"

namespace {

// CPU time of the calling thread: on a busy machine it leaves out the time
// the thread waits for a core.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Frame {
  HitFrame record;
  uint32_t seed;  // the noise generator's word before the frame's signal path
};

// The frame records of every block, as the decoder reads them.
bool ReadFrames(const char* path, std::vector<Frame>& frames) {
  kest::FileByteSource src;
  if (!src.Open(path)) return false;
  kest::Container c;
  if (kest::ReadContainer(src, c) != kest::kContainerOk) return false;
  auto storage = std::make_unique<kest::AriLossyStorage>();
  auto signal = std::make_unique<kest::SignalPath>();
  for (uint32_t b = 0; b < c.UsableBlocks(); ++b) {
    if (!src.Seek(static_cast<int64_t>(c.BlockFilePosition(b)), kest::ByteSource::Origin::kStart)) return false;
    storage->channels = 2;
    storage->mode = kest::kModeDecoding;
    kest::StartDecodeBlock(*storage, src, c.BlockSize(b), 2);
    for (uint32_t f = 0; f < c.header.blocksize; ++f) {
      if (kest::load_hits(*storage, signal->frame) != 0) break;
      frames.push_back({signal->frame, storage->noiseSeed});
      kest::DecodeFrameSignal(*signal, 2, &storage->noiseSeed, nullptr);
    }
  }
  return !frames.empty();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int RunLevel(const char* path, int runs) {
  std::vector<Frame> frames;
  if (!ReadFrames(path, frames)) {
    std::fprintf(stderr, "%s: cannot read the frames\n", path);
    return 1;
  }
  std::vector<int16_t> pcm(2048);
  std::vector<double> perSecond;
  uint32_t sum = 0;
  const double audioSeconds = frames.size() * 1024.0 / 44100.0;
  // Run 0 (untimed) sums the PCM; the others are timed.
  for (int run = 0; run <= runs; ++run) {
    auto s = std::make_unique<kest::SignalPath>();
    const double t0 = CpuSeconds();
    for (const Frame& f : frames) {
      std::memcpy(&s->frame, &f.record, sizeof f.record);
      uint32_t seed = f.seed;
      kest::DecodeFrameSignal(*s, 2, &seed, pcm.data());
      if (run == 0)
        for (int16_t v : pcm) sum = sum * 31u + static_cast<uint16_t>(v);
    }
    const double t1 = CpuSeconds();
    for (const Frame& f : frames) std::memcpy(&s->frame, &f.record, sizeof f.record);
    const double t2 = CpuSeconds();
    const double net = (t1 - t0) - (t2 - t1);
    if (run > 0) perSecond.push_back(net / audioSeconds * 1e3);
  }
  std::printf("%-7s %8.4f ms per audio second  (%zu frames, pcm check %08x)\n", plat::IsaName(plat::UsableIsa()),
              Median(perSecond), frames.size(), sum);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file.kest> [runs]\n", argv[0]);
    return 1;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  if (std::getenv("KEST_CPU_MASK") != nullptr) return RunLevel(argv[1], runs);
  // One child run per level, so that each chooses its forms afresh.
  for (plat::Isa isa : plat::LevelsUpTo(plat::DetectedIsa())) {
    const std::string cmd = std::string("KEST_CPU_MASK=") + plat::IsaName(isa) + " '" + argv[0] + "' '" + argv[1] +
                            "' " + std::to_string(runs);
    std::fflush(stdout);
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  return 0;
}
