/*
 * Sets up the per-block state of the adaptive range coder held in AriLossyStorage, for decoding
 * and for encoding. ResetModels puts every model, history and work word back to its start value.
 * The two init overloads then set the coder registers and handle the twelve-byte block header: the
 * decoder reads it as three little-endian words, and the encoder writes a fixed one with zero size
 * and crc. StartDecodeBlock and StartEncodeBlock wrap init with the block's byte limit, FlushBlock
 * ends an encoded block, and GetSize reports the bytes written since its previous call.
 */
#include "decoder/bitstream/ari_storage.h"

#include <algorithm>
#include <cstring>

#include "decoder/bitstream/range_coder.h"

namespace kest {
namespace {

// Every entry of a set, or of the entries from..N-1, gets its start.
template <size_t N>
void Fill(uint16_t (&set)[N], uint16_t v, size_t from = 0, size_t to = N) {
  std::fill(set + from, set + to, v);
}
template <size_t N>
void Fill(BitModel (&set)[N], BitModel m) {
  std::fill(set, set + N, m);
}
template <size_t N>
void Fill(int32_t (&set)[N], int32_t v) {
  std::fill(set, set + N, v);
}
// c_init over a set, or over its entries from..N-1.
template <size_t N>
void CInit(uint16_t (&set)[N], int32_t v, size_t from = 0, size_t to = N) {
  // c_init gets the count to - from, so a set split in two calls shares the boundary index, as
  // lineModelsB does below.
  c_init(set + from, static_cast<uint32_t>(to - from), v);
}

}  // namespace

// Start values from the descriptions of the models (line_model.h,
// band_model.h, frame_model.h, hit_model.h); sizes from the storage.
void ResetModels(AriLossyStorage& s) {
  // s.tables must point to the coder tables, since every StartModel call below reads them.
  const CoderTables& t = *s.tables;
  {
    using namespace line_model;
    CInit(s.lineModelsA, kStartA);
    // Entries below kModelsBLargeFrom take the small start value and the rest take the large one;
    // lineMixB is split the same way at kMixBAfterNonZeroFrom.
    CInit(s.lineModelsB, kStartBSmall, 0, kModelsBLargeFrom);
    CInit(s.lineModelsB, kStartBLarge, kModelsBLargeFrom);
    Fill(s.lineSign, StartModel(kSign, t));
    Fill(s.lineMag, StartModel(kMag, t));
    Fill(s.lineSetK, kStartK);
    Fill(s.lineSetH, kStartH);
    Fill(s.lineSetI, kStartI);
    Fill(s.lineSetJ, kStartJ);
    Fill(s.lineMixA, kStartMixA);
    Fill(s.lineMixB, kStartMixBAfterZero, 0, kMixBAfterNonZeroFrom);
    Fill(s.lineMixB, kStartMixBAfterNonZero, kMixBAfterNonZeroFrom);
  }
  {
    using namespace band_model;
    CInit(s.bandModelsA, kStartA);
    CInit(s.bandModelsB, kStartB);
    Fill(s.bandSign, StartModel(kSign, t));
    Fill(s.bandMag, StartModel(kMag, t));
    Fill(s.bandSetQ, kStartQ);
    Fill(s.bandSetR, kStartR);
    Fill(s.bandSetS, kStartS);
    Fill(s.bandSetT, kStartT);
    Fill(s.bandSetN, kStartMix);
    for (auto& stored : s.bandStored) Fill(stored, kStartStored);
    Fill(s.bandCopy0, kStartStored);
  }
  {
    using namespace frame_model;
    s.presentModel = StartModel(kPresent, t);
    s.reuseModel = StartModel(kReuse, t);
    s.copyModel = StartModel(kCopy, t);
    s.byteCount = 0;
    for (auto& perChannel : s.sideTree)
      for (auto& tree : perChannel) Fill(tree, StartModel(kSideBit, t));
    Fill(s.sideKeepModel, StartModel(kSideKeep, t));
  }
  {
    using namespace hit_model;
    Fill(s.hitClassModel, StartModel(kValueZero, t));
    Fill(s.hitBitModel, StartModel(kValueSign, t));
    Fill(s.hitTreeFlag, StartModel(kTreeFlag, t));
    Fill(s.hitPartModel, StartModel(kPartFlag, t));
  }
  std::memset(s.histNew, 0, sizeof s.histNew);
  std::memset(s.histOld, 0, sizeof s.histOld);
  s.noiseSeed = 0x12345678u;
  Fill(s.hitContext, 0);
  s.hitFlagHistory[0] = s.hitFlagHistory[1] = 0;
  s.postHitHistory[0] = s.postHitHistory[1] = 0;
  Fill(s.sideWordPrev, frame_model::kStartSideWord);
  s.sideKeepHistory[0] = s.sideKeepHistory[1] = 0;
  // Work words that the loops clear before use; cleared here too so that a
  // fresh block starts from one defined state in both directions.
  Fill(s.bandDelta, 0);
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
    // Bytes arrive least significant first, so the bytes 01, 02, 03, 04 give the word 0x04030201.
    for (int i = 0; i < 4; ++i) v |= TakeByte(s) << (8 * i);
    w = v;
  }
  s.hdr.sign = words[0];
  s.hdr.size = words[1];
  s.hdr.crc = words[2];
  s.code = 0;
  // After the header, five bytes prime code, each shifted in at the low end.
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
    // writePos advances even when a byte cannot be stored, so after an overflow it still counts
    // every header byte that was asked for.
    if (s.writePos < s.byteLimit && s.out != nullptr)
      s.out[s.writePos] = b;
    else
      s.overflow = 1;
    ++s.writePos;
  }
  // The sign word equals the first four header bytes read least significant first, as the decoder
  // assembles them.
  s.hdr.sign = 0x3E4C423Cu;
  s.hdr.size = 0;
  s.hdr.crc = 0;
}

void StartDecodeBlock(AriLossyStorage& s, ByteSource& source, uint32_t blockSize, int channels) {
  ResetModels(s);
  s.byteLimit = blockSize;
  // The models are already reset on the line above, so init is told not to repeat it.
  init(s, &source, channels, 0);
}

void StartEncodeBlock(AriLossyStorage& s, uint8_t* out, uint32_t capacity, int channels) {
  // byteLimit must be set before init, because init's header loop checks it.
  s.byteLimit = capacity;
  init(s, out, channels, 1);
}

uint32_t FlushBlock(AriLossyStorage& s) {
  // End-of-block decision: bit 0 with p = 1.
  s.range >>= 15;
  NormaliseEncoder(s);
  // top starts as range - 1 and gains eight one-bits for each shifted byte, so from any value it
  // is all ones after at most four passes; for example, 0x0000FFFF becomes all ones after two.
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
  // With writePos 40 and sizeMark 12 this returns 28, and the next call counts from 40.
  const uint32_t n = s.writePos - s.sizeMark;
  s.sizeMark = s.writePos;
  return n;
}

bool SameModelState(const CoderModelState& a, const CoderModelState& b) {
  // Compares every byte of the two objects' representations, padding included.
  return std::memcmp(&a, &b, sizeof(CoderModelState)) == 0;
}

}  // namespace kest
