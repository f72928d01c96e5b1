/*
 * Builds random analysed frames, drives the kernel through a whole pass in the encoder program's
 * call order, packs the returned blocks into a container image and decodes that image with the
 * decoding library. KernelCalls sends each operation either to a test-owned KernelState or, when
 * its pointer is null, to the exported functions, so one driver serves both. RunPass starts with
 * StartPass, then makes one encoder call per later record. It collects blocks either from
 * CallEncoder's return value or, in queued mode, through TakeBlock. AssembleKest and DecodeKest
 * then write and read the same header, offset table and block layout.
 */
#include "kernel/kernel_helpers.h"

#include <cstring>

#include "decoder/bitstream/ari_storage.h"
#include "decoder/bitstream/byte_source.h"
#include "decoder/bitstream/container.h"
#include "decoder/bitstream/frame_syntax.h"
#include "decoder/signal/dequant.h"
#include "decoder/signal/pow_tables.h"

namespace kest::test {

namespace {

// The 2000001 possible draws are divided by one million, giving steps of one millionth across the
// range.
float Uniform(TestRng& rng) {  // -1 .. 1
  return static_cast<float>(rng.Below(2000001)) / 1000000.0f - 1.0f;
}

void FillHit(TestRng& rng, HitData& h, uint32_t percent) {
  // The whole struct is zeroed first, so fields and padding not set below are deterministic.
  std::memset(&h, 0, sizeof h);
  h.hasPart1 = rng.Chance(percent) ? 1 : 0;
  h.hasPart2 = rng.Chance(percent) ? 1 : 0;
  h.slot1 = rng.Range(0, 31);
  h.slot2 = rng.Range(0, 31);
  RandomHitPart(rng, h.flags1, h.values1);
  RandomHitPart(rng, h.flags2, h.values2);
}

}  // namespace

// Each nonzero band amplitude is 0.002 to 1 times maxAmplitude; with the default 0.15 that is
// 0.0003 to 0.15.
void FillRecord(TestRng& rng, MdctInterfaceData& r, const SyntheticOptions& o) {
  const bool antiPhase = rng.Chance(o.antiPhasePercent);
  for (int b = 0; b < kPowBands; ++b) {
    float amp[2];
    for (float& a : amp)
      a = rng.Chance(o.silentBandPercent) ? 0.0f : o.maxAmplitude * (0.002f + 0.998f * (Uniform(rng) + 1.0f) / 2.0f);
    const float mix = (Uniform(rng) + 1.0f) / 2.0f;  // how much of the left line the right one carries
    for (int i = BandEdges[b]; i < BandEdges[b + 1]; ++i) {
      const float left = amp[0] * Uniform(rng);
      r.spectrum[0][i] = left;
      float right = mix * left + (1.0f - mix) * amp[1] * Uniform(rng);
      // Without this, the mix term would carry the left line into a right band drawn as silent.
      if (amp[1] == 0.0f) right = 0.0f;
      // Applied last, so an anti-phase frame has right = -left even in bands whose right amplitude
      // is zero.
      if (antiPhase) right = -left;
      r.spectrum[1][i] = right;
    }
  }
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 1024; ++i) r.timeSignal[c][i] = Uniform(rng);
    FillHit(rng, r.hitData[c], o.hitPartPercent);
    for (int b = 0; b < 32; ++b) r.envelope[c][b] = Uniform(rng);
    for (int b = 0; b < 24; ++b) r.quantIndex[c][b] = rng.Range(o.indexLo, o.indexHi);
    // Full 32-bit values, so any read of these entries would change the output.
    for (int b = 24; b < 32; ++b) r.quantIndex[c][b] = static_cast<int32_t>(rng.Next());
    r.cmpUpDown[c] = rng.Range(0, 255);
  }
  r.postHit = rng.Chance(o.postHitPercent) ? 1 : 0;
  r.hitCandidate = rng.Range(0, 1);
}

std::vector<MdctInterfaceData> MakeRecords(uint32_t seed, size_t n, const SyntheticOptions& o) {
  TestRng rng(seed);
  std::vector<MdctInterfaceData> v(n);
  for (auto& r : v) FillRecord(rng, r, o);
  return v;
}

// Each KernelCalls method does the same dispatch: a non-null state goes to the kernel:: function
// with that state, and null goes to the global export.
void KernelCalls::InitKernelLib(KernelData& d) {
  if (state) kernel::InitKernelLib(*state, d);
  else ::InitKernelLib(d);
}
void KernelCalls::InitNoiseGen() {
  if (state) kernel::InitNoiseGen(*state);
  else ::InitNoiseGen();
}
void KernelCalls::InitHitDetector(KernelData& d) {
  if (state) kernel::InitHitDetector(*state, d);
  else ::InitHitDetector(d);
}
int KernelCalls::CallEncoder(KernelData& d) { return state ? kernel::CallEncoder(*state, d) : ::CallEncoder(d); }
void KernelCalls::QueueEncoder(KernelData& d) {
  if (state) kernel::QueueEncoder(*state, d);
  else ::QueueEncoder(d);
}
int KernelCalls::TakeBlock(uint8_t* buffer, uint32_t words[4], bool wait) {
  // The export takes the wait flag as an int.
  return state ? kernel::TakeBlock(*state, buffer, words, wait) : ::TakeBlock(buffer, words, wait ? 1 : 0);
}
int KernelCalls::GetSize() { return state ? kernel::GetSize(*state) : ::GetSize(); }
int KernelCalls::GetHitSize() { return state ? kernel::GetHitSize(*state) : ::GetHitSize(); }
uint32_t* KernelCalls::GetBlkHdr() { return state ? kernel::GetBlkHdr(*state) : ::GetBlkHdr(); }
void KernelCalls::KeepFrameSizes(int32_t* sizes, int32_t* hitSizes, uint32_t count) {
  if (state) kernel::KeepFrameSizes(*state, sizes, hitSizes, count);
  else ::KeepFrameSizes(sizes, hitSizes, count);
}
kernel::KernelState& KernelCalls::State() { return state ? *state : kernel::kest_kernel_state(); }

KernelData StartPass(KernelCalls& k, uint8_t* buffer, std::vector<MdctInterfaceData>& records,
                     int channels) {
  KernelData d{buffer, nullptr, channels, 0, 0};
  k.InitKernelLib(d);
  k.InitNoiseGen();
  // At most four records are primed; with fewer records, only those are primed.
  for (size_t j = 0; j < records.size() && j < 4; ++j) {
    d.frame = &records[j];
    k.InitHitDetector(d);
  }
  d.frame = nullptr;
  return d;
}

PassResult RunPass(KernelCalls& k, std::vector<MdctInterfaceData>& records, const PassOptions& o,
                   std::vector<uint8_t>* buffer) {
  PassResult out;
  std::vector<uint8_t> own;
  if (buffer == nullptr) {
    // Without a caller buffer, a zeroed one of kKernelBufferBytes lives only for this call.
    own.assign(kKernelBufferBytes, 0);
    buffer = &own;
  }
  std::vector<int32_t> kept, keptHits;
  if (o.keepSizes) {
    // Only keptFrames is passed to the kernel, so the kKeptGuard entries after it should still
    // hold kKeptGuardValue after the pass.
    kept.assign(o.keptFrames + kKeptGuard, kKeptGuardValue);
    keptHits = kept;
    k.KeepFrameSizes(kept.data(), keptHits.data(), uint32_t(o.keptFrames));
  }
  KernelData d = StartPass(k, buffer->data(), records, o.channels);
  const size_t priming = records.size() < 4 ? records.size() : 4;
  // For example, 3 records give priming 3 and no encoder calls; 10 records give 6 calls.
  const size_t calls = records.size() - priming;
  const uint32_t L = o.blockFrames;
  // Stores a finished block of n bytes in `block` with its size and CRC.
  auto keep = [&out](const uint8_t* block, int n, const uint32_t* words) {
    std::vector<uint8_t> bytes(block, block + n);
    // The stored size is the block length minus 12, and the CRC is header word 3; the header is
    // written over the start of the copy.
    const BlockHeader bh{kBlockSign, static_cast<uint32_t>(n) - 12u, words[3]};
    StoreBlockHeader(bh, bytes.data());
    out.blocks.push_back(std::move(bytes));
    out.blockDropped.push_back(words[2]);
  };
  size_t waiting = 0;  // blocks ended by QueueEncoder and not taken
  auto take = [&] {
    uint32_t words[4] = {0, 0, 0, 0};
    const int n = k.TakeBlock(buffer->data(), words, true);
    if (n > 0) keep(buffer->data(), n, words);
    // The counter drops even when TakeBlock returns no bytes, so the final loop always ends.
    --waiting;
  };
  for (size_t y = 0; y < calls; ++y) {
    const uint32_t pos = static_cast<uint32_t>(y % L);
    // With L = 430 the reseed happens at position 426, four calls before the block's last frame at
    // 429.
    if (o.reseed && pos == L - 4) k.InitNoiseGen();
    d.frame = &records[y + priming];
    d.firstOfBlock = pos == 0;
    // The last call of the pass always closes a block, even a partial one.
    d.lastOfBlock = pos == L - 1 || y + 1 == calls;
    if (d.firstOfBlock) out.blockFrameCounts.push_back(0);
    int n = 0;
    if (o.queued) k.QueueEncoder(d);
    else n = k.CallEncoder(d);
    ++out.blockFrameCounts.back();
    // This copies the frame held in the last slot after every call.
    out.coded.push_back(*k.State().slots[kernel::kSlotCount - 1]);
    if (o.askSizes) {
      out.sizes.push_back(k.GetSize());
      out.hitSizes.push_back(k.GetHitSize());
    }
    // In queued mode n stays 0, so blocks arrive only through take.
    if (n > 0) keep(buffer->data(), n, k.GetBlkHdr());
    // waiting is counted only for queued block ends; with blocksAhead 0, each block is taken as
    // soon as it ends.
    if (o.queued && d.lastOfBlock && ++waiting > o.blocksAhead) take();
  }
  while (waiting > 0) take();
  if (o.keepSizes) {
    // The kept sizes, guard entries included, replace any sizes gathered per call.
    out.sizes.assign(kept.begin(), kept.end());
    out.hitSizes.assign(keptHits.begin(), keptHits.end());
  }
  return out;
}

std::vector<uint8_t> AssembleKest(const PassResult& pass, uint32_t blockFrames, int channels) {
  Header h = DefaultHeader();
  const uint32_t blocks = static_cast<uint32_t>(pass.blocks.size());
  h.channels = static_cast<uint32_t>(channels);
  h.blocksize = blockFrames;
  h.blockcount = blocks;
  h.framecount = static_cast<uint32_t>(pass.coded.size());
  // For example, 3 blocks give a 12-byte table at kHeaderBytes, and data starts at kHeaderBytes +
  // 12.
  h.tableoffset = kHeaderBytes;
  h.tablesize = 4 * blocks;
  h.dataoffset = kHeaderBytes + h.tablesize;
  h.datasize = 0;
  for (const auto& b : pass.blocks) h.datasize += static_cast<uint32_t>(b.size());
  std::vector<uint8_t> file(h.dataoffset + h.datasize);
  StoreHeader(h, file.data());
  uint32_t offset = h.dataoffset;
  for (uint32_t k = 0; k < blocks; ++k) {
    // Each table entry is the block's absolute file offset, copied in host byte order.
    std::memcpy(&file[kHeaderBytes + 4 * k], &offset, 4);
    std::memcpy(&file[offset], pass.blocks[k].data(), pass.blocks[k].size());
    offset += static_cast<uint32_t>(pass.blocks[k].size());
  }
  return file;
}

std::vector<DecodedBlock> DecodeKest(const std::vector<uint8_t>& file, int channels, uint32_t blockFrames) {
  std::vector<DecodedBlock> out;
  MemoryByteSource src(file.data(), file.size());
  Container box;
  // A container that fails to read yields an empty result.
  if (ReadContainer(src, box) != kContainerOk) return out;
  auto coder = std::make_unique<AriLossyStorage>();
  auto tables = std::make_unique<DequantTables>();
  HitFrame f;
  std::memset(&f, 0, sizeof f);
  for (uint32_t k = 0; k < box.UsableBlocks(); ++k) {
    DecodedBlock blk;
    blk.size = box.BlockSize(k);
    src.Seek(static_cast<int64_t>(box.BlockFilePosition(k)), ByteSource::Origin::kStart);
    StartDecodeBlock(*coder, src, blk.size, channels);
    blk.header = BlockHeader{coder->hdr.sign, coder->hdr.size, coder->hdr.crc};
    // The bound allows blockFrames + 1 reads, so after a full block the end-of-block decision is
    // still read.
    for (uint32_t n = 0; n <= blockFrames; ++n) {
      if (load_hits(*coder, f) != 0) {
        blk.ended = true;
        break;
      }
      DecodedFrame d;
      d.frame = f;
      std::memcpy(d.lines, f.quantLines, sizeof d.lines);
      // The band indices are handed to the tables before Dequant works on the copied lines.
      DequantQuants(*tables, f.bandIndex, channels, 0);
      Dequant(*tables, d.lines, channels, &coder->noiseSeed, f.postHit);
      // Dequant and the noise fill share the coder's noiseSeed, so this order fixes the noise each
      // line receives.
      for (int c = 0; c < channels; ++c) HighBandNoiseFill(*tables, d.lines[c], f.sideWord[c], &coder->noiseSeed);
      blk.frames.push_back(d);
    }
    blk.byteCount = coder->byteCount;
    blk.payloadCrc = coder->hdr.runningCrc;
    blk.damaged = coder->damaged;
    out.push_back(std::move(blk));
  }
  return out;
}

uint32_t ReferenceCrc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // 0u - (crc & 1u) is all ones when the low bit is set, which selects the polynomial without a
    // branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

uint32_t AdvanceGenerator(uint32_t x, uint32_t steps) {
  // The arithmetic wraps modulo 2^32 through unsigned overflow; steps = 0 returns x unchanged.
  for (uint32_t i = 0; i < steps; ++i) x = x * 1664525u + 1013904223u;
  return x;
}

std::unique_ptr<kernel::KernelState> NewKernelState() { return std::make_unique<kernel::KernelState>(); }

}  // namespace kest::test
