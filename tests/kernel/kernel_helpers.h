// Helpers of the kernel tests: synthetic analysed frames, a pass driver that
// follows the encoder program's call order, a container writer for the
// blocks it returns, and a reference decode with the decoding library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/mdct_interface.h"
#include "decoder/bitstream/container.h"
#include "decoder/bitstream/records.h"
#include "kernel/kernel.h"
#include "kernel/kernel_state.h"
#include "support/random_frames.h"

namespace kest::test {

struct SyntheticOptions {
  int channels = 2;
  uint32_t silentBandPercent = 15;  // a band of a channel is silent
  uint32_t antiPhasePercent = 20;   // right = -left in a frame (difference dominates)
  float maxAmplitude = 0.15f;       // largest line amplitude (before the x 32767 scale)
  int32_t indexLo = 15;             // band quantiser indices of bands 0..23
  int32_t indexHi = 55;
  uint32_t hitPartPercent = 35;
  uint32_t postHitPercent = 40;
};

// Fills every field of r; entries 24..31 of quantIndex get values the kernel
// must not read.
void FillRecord(TestRng& rng, MdctInterfaceData& r, const SyntheticOptions& o);
std::vector<MdctInterfaceData> MakeRecords(uint32_t seed, size_t n, const SyntheticOptions& o);

// The seven operations, either on a test-owned state or through the exports
// (the module state).
struct KernelCalls {
  kernel::KernelState* state = nullptr;  // null: use the exports
  void InitKernelLib(KernelData& d);
  void InitNoiseGen();
  void InitHitDetector(KernelData& d);
  int CallEncoder(KernelData& d);
  void QueueEncoder(KernelData& d);
  int TakeBlock(uint8_t* buffer, uint32_t words[4], bool wait);
  int GetSize();
  int GetHitSize();
  uint32_t* GetBlkHdr();
  void KeepFrameSizes(int32_t* sizes, int32_t* hitSizes, uint32_t count);
  kernel::KernelState& State();
};

struct PassOptions {
  int channels = 2;
  uint32_t blockFrames = 430;  // firstOfBlock / lastOfBlock / re-seed period
  bool reseed = true;          // InitNoiseGen before the call that opens a block
  bool askSizes = true;        // GetSize and GetHitSize after every CallEncoder
  // QueueEncoder in place of CallEncoder; a block is taken (TakeBlock,
  // waiting) once more than `blocksAhead` blocks are ended and not taken,
  // and the rest at the end of the pass.
  bool queued = false;
  size_t blocksAhead = 0;
  // The kernel keeps the sizes of the first `keptFrames` frames
  // (KeepFrameSizes before the pass); `sizes` and `hitSizes` are read from
  // there after the pass, together with kKeptGuard entries past them that
  // the kernel must leave at kKeptGuardValue.
  bool keepSizes = false;
  size_t keptFrames = 0;
};
inline constexpr size_t kKeptGuard = 4;
inline constexpr int kKeptGuardValue = -7777;

struct PassResult {
  std::vector<std::vector<uint8_t>> blocks;  // with size and crc filled in
  std::vector<uint32_t> blockFrameCounts;    // frames handed to each block
  std::vector<HitFrame> coded;               // slots[5] after every CallEncoder
  std::vector<int> sizes;                    // GetSize after every CallEncoder (when asked, or kept)
  std::vector<int> hitSizes;                 // GetHitSize after every CallEncoder (when asked, or kept)
  std::vector<uint32_t> blockDropped;        // per block: frames left out (GetBlkHdr word 2)
};

// The start of a pass: InitKernelLib, InitNoiseGen and records 0..3 (as
// many as there are) as priming calls. Returns the KernelData for the pass,
// with no frame and neither block flag set.
KernelData StartPass(KernelCalls& k, uint8_t* buffer, std::vector<MdctInterfaceData>& records,
                     int channels = 2);

// One pass over records as the encoder program makes it: InitKernelLib,
// InitNoiseGen, records 0..3 as priming calls, then one CallEncoder per
// later record. The kernel overwrites the records' spectra.
PassResult RunPass(KernelCalls& k, std::vector<MdctInterfaceData>& records, const PassOptions& o,
                   std::vector<uint8_t>* buffer = nullptr);

// Header, block offset table and blocks.
std::vector<uint8_t> AssembleKest(const PassResult& pass, uint32_t blockFrames, int channels);

struct DecodedFrame {
  HitFrame frame;
  int32_t lines[2][1024];  // dequantised, noise-filled lines
};
struct DecodedBlock {
  std::vector<DecodedFrame> frames;
  bool ended = false;  // the end-of-block decision was read
  uint32_t byteCount = 0;
  uint32_t size = 0;  // from the table, BlockHeader included
  BlockHeader header{};
  uint32_t payloadCrc = 0;  // CRC of the payload bytes the decoder read
  int damaged = 0;
};

// Decodes every block of a .kest image with the decoding library.
std::vector<DecodedBlock> DecodeKest(const std::vector<uint8_t>& file, int channels, uint32_t blockFrames);

// Reference CRC-32 (bitwise, reflected polynomial 0xEDB88320).
uint32_t ReferenceCrc32(const uint8_t* p, size_t n);

// Generator state after `steps` steps of x = 1664525 x + 1013904223.
uint32_t AdvanceGenerator(uint32_t x, uint32_t steps);

std::unique_ptr<kernel::KernelState> NewKernelState();

}  // namespace kest::test
