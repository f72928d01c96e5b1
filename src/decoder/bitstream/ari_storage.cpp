#include "decoder/bitstream/ari_storage.h"

#include <algorithm>
#include <cstring>

#include "decoder/bitstream/range_coder.h"

namespace kest {
namespace {

// Start count of a BitModel set: entry 0 of its rate table clamped to lo..hi.
uint16_t StartCount(const CoderTables& t, int table, uint16_t lo, uint16_t hi) {
  return std::clamp<uint16_t>(t.t[table][0], lo, hi);
}

template <size_t N>
void FillModels(BitModel (&set)[N], uint16_t p, uint16_t count) {
  for (BitModel& m : set) m = BitModel{p, count};
}

void FillU16(uint16_t* a, size_t n, uint16_t v) { std::fill(a, a + n, v); }

}  // namespace

void ResetModels(AriLossyStorage& s) {
  const CoderTables& t = *s.tables;
  {
    using namespace line_model;
    c_init(s.lineModelsA, kModelsASize, kStartA);
    c_init(s.lineModelsB, kModelsBLargeFrom, kStartBSmall);
    c_init(s.lineModelsB + kModelsBLargeFrom, kModelsBSize - kModelsBLargeFrom, kStartBLarge);
    FillModels(s.lineSign, kSign.startP, StartCount(t, kSign.table, 1, kSign.startCountMax));
    FillModels(s.lineMag, kMag.startP, StartCount(t, kMag.table, 1, kMag.startCountMax));
    FillU16(s.lineSetK, kSetKSize, kStartK);
    FillU16(s.lineSetH, kSetHSize, kStartH);
    FillU16(s.lineSetI, kSetISize, kStartI);
    FillU16(s.lineSetJ, kSetJSize, kStartJ);
    FillU16(s.lineMixA, kMixASize, kStartMixA);
    FillU16(s.lineMixB, kMixBAfterNonZeroFrom, kStartMixBAfterZero);
    FillU16(s.lineMixB + kMixBAfterNonZeroFrom, kMixBSize - kMixBAfterNonZeroFrom, kStartMixBAfterNonZero);
  }
  c_init(s.bandModelsA, 288, 21355);
  c_init(s.bandModelsB, 3000, 32705);
  FillModels(s.bandSign, 17344, StartCount(t, 19, 1, 3));
  FillModels(s.bandMag, 21440, StartCount(t, 15, 1, 4));
  FillU16(s.bandSetQ, 1008, 18530);
  FillU16(s.bandSetR, 252, 21648);
  FillU16(s.bandSetS, 2520, 21376);
  FillU16(s.bandSetT, 84, 16848);
  FillU16(s.bandSetN, 288, 15701);
  std::fill(&s.bandStored[0][0], &s.bandStored[0][0] + 58, 4146);
  std::fill(s.bandCopy0, s.bandCopy0 + 29, 4146);
  s.presentModel = s.reuseModel = s.copyModel = BitModel{16384, 1};
  s.byteCount = 0;
  for (auto& perChannel : s.sideTree)
    for (auto& tree : perChannel) FillModels(tree, 16384, 1);
  FillModels(s.sideKeepModel, 16384, 1);
  FillModels(s.hitClassModel, 16384, 1);
  FillModels(s.hitBitModel, 16384, 1);
  FillModels(s.hitTreeFlag, 16384, 1);
  FillModels(s.hitPartModel, 16384, 1);
  std::memset(s.histNew, 0, sizeof s.histNew);
  std::memset(s.histOld, 0, sizeof s.histOld);
  s.noiseSeed = 0x12345678u;
  std::fill(s.hitContext, s.hitContext + 25, 0);
  s.hitFlagHistory[0] = s.hitFlagHistory[1] = 0;
  s.postHitHistory[0] = s.postHitHistory[1] = 0;
  s.sideWordPrev[0] = s.sideWordPrev[1] = 31;
  s.sideKeepHistory[0] = s.sideKeepHistory[1] = 0;
  // Work words that the loops clear before use; cleared here too so that a
  // fresh block starts from one defined state in both directions.
  std::fill(s.bandDelta, s.bandDelta + 29, 0);
  s.lastBits = 0;
  s.lastValue = 0;
  s.nonZeroCount = 0;
  s.writePos = 0;
  s.sizeMark = 0;
}

void init(AriLossyStorage& s, ByteSource* source, int channels, int reset) {
  s.channels = channels;
  s.mode = kModeDecoding;
  if (reset) ResetModels(s);
  s.endOfBlock = 0;
  s.damaged = 0;
  s.range = 0xFFFFFFFFu;
  s.source = source;
  s.low = s.carry = s.cache = s.pending = 0;
  s.hdr.runningCrc = 0;
  uint32_t words[3] = {0, 0, 0};
  for (uint32_t& w : words) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= TakeByte(s) << (8 * i);
    w = v;
  }
  s.hdr.sign = words[0];
  s.hdr.size = words[1];
  s.hdr.crc = words[2];
  s.code = 0;
  for (int i = 0; i < 5; ++i) s.code = (s.code << 8) + TakeByte(s);
}

void init(AriLossyStorage& s, uint8_t* out, int channels, int reset) {
  s.out = out;
  s.channels = channels;
  s.mode = kModeEncoding;
  if (reset) ResetModels(s);
  s.endOfBlock = 0;
  s.overflow = 0;
  s.writePos = 0;
  s.sizeMark = 0;
  s.hitStart = s.hitBytes = 0;
  s.range = 0xFFFFFFFFu;
  s.low = s.carry = s.pending = s.cache = 0;
  s.hdr.runningCrc = 0;
  static const uint8_t kHeader[12] = {0x3C, 0x42, 0x4C, 0x3E, 0, 0, 0, 0, 0, 0, 0, 0};
  for (uint8_t b : kHeader) {
    if (s.writePos < s.byteLimit && s.out != nullptr)
      s.out[s.writePos] = b;
    else
      s.overflow = 1;
    ++s.writePos;
  }
  s.hdr.sign = 0x3E4C423Cu;
  s.hdr.size = 0;
  s.hdr.crc = 0;
}

void StartDecodeBlock(AriLossyStorage& s, ByteSource& source, uint32_t blockSize, int channels) {
  ResetModels(s);
  s.byteLimit = blockSize;
  init(s, &source, channels, 0);
}

void StartEncodeBlock(AriLossyStorage& s, uint8_t* out, uint32_t capacity, int channels) {
  s.byteLimit = capacity;
  init(s, out, channels, 1);
}

uint32_t FlushBlock(AriLossyStorage& s) {
  // End-of-block decision: bit 0 with p = 1.
  s.range >>= 15;
  NormaliseEncoder(s);
  uint32_t top = s.range - 1u;
  do {
    ShiftLow(s);
    top = (top << 8) | 0xFFu;
  } while (!(s.low == 0 && top == 0xFFFFFFFFu));
  if (s.cache != 0xFFu) OutputByte(s, s.cache);
  s.pending = 0;
  return s.writePos;
}

uint32_t GetSize(AriLossyStorage& s) {
  const uint32_t n = s.writePos - s.sizeMark;
  s.sizeMark = s.writePos;
  return n;
}

bool SameModelState(const CoderModelState& a, const CoderModelState& b) {
  return std::memcmp(&a, &b, sizeof(CoderModelState)) == 0;
}

}  // namespace kest
