// The block coder's whole state: models and their context words, the value
// histories of the last two frames, the range-coder registers of both
// directions and the block descriptor. One instance per stream; nothing of it
// is global, so any number of coders can run side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "decoder/bitstream/band_model.h"
#include "decoder/bitstream/frame_model.h"
#include "decoder/bitstream/hit_model.h"
#include "decoder/bitstream/line_model.h"
#include "decoder/bitstream/models.h"

namespace kest {

class ByteSource;

// One entry of a value history: the value clamped to -127..127 and its
// magnitude.
struct HistEntry {
  int8_t value;
  uint8_t mag;
};

inline constexpr int kHistLines = 0;  // history kind of the spectral lines
inline constexpr int kHistBands = 1;  // history kind of the band differences

// Everything the models read and adapt. Both directions hold equal copies of
// it after every frame; the block reset brings it back to its start values.
struct CoderModelState {
  // The spectral-line model (line_model.h).
  uint16_t lineModelsA[line_model::kModelsASize];
  uint16_t lineModelsB[line_model::kModelsBSize];
  uint16_t lineMixA[line_model::kMixASize];
  uint16_t lineMixB[line_model::kMixBSize];
  BitModel lineSign[line_model::kSignSize];
  BitModel lineMag[line_model::kMagSize];
  uint16_t lineSetH[line_model::kSetHSize];
  uint16_t lineSetI[line_model::kSetISize];
  uint16_t lineSetJ[line_model::kSetJSize];
  uint16_t lineSetK[line_model::kSetKSize];
  // The band-value model (band_model.h).
  uint16_t bandModelsA[band_model::kModelsASize];
  uint16_t bandModelsB[band_model::kModelsBSize];
  uint16_t bandSetN[band_model::kMixSize];
  BitModel bandSign[band_model::kSignSize];
  BitModel bandMag[band_model::kMagSize];
  uint16_t bandSetQ[band_model::kSetQSize];
  uint16_t bandSetR[band_model::kSetRSize];
  uint16_t bandSetS[band_model::kSetSSize];
  uint16_t bandSetT[band_model::kSetTSize];
  int32_t bandDelta[band_model::kBands];
  int32_t bandCopy0[band_model::kBands];
  int32_t bandStored[2][band_model::kBands];
  HistEntry histOld[4][2][1024];
  HistEntry histNew[4][2][1024];
  uint32_t lastBits;
  int32_t lastValue;
  int32_t nonZeroCount;
  // The frame's own decisions (frame_model.h).
  BitModel presentModel;
  BitModel reuseModel;
  BitModel copyModel;
  BitModel sideTree[2][frame_model::kSideWords][frame_model::kSideWords];  // by channel, previous word, node
  int32_t sideWordPrev[2];
  int32_t sideKeepHistory[2];  // [0] the last keep decision, [1] the one before
  BitModel sideKeepModel[frame_model::kSideKeepSize];
  // The hit-data models (hit_model.h).
  int32_t hitContext[hit_model::kContextWords];
  BitModel hitClassModel[hit_model::kClassSize];
  BitModel hitBitModel[hit_model::kBitSize];
  BitModel hitTreeFlag[hit_model::kTreeFlagSize];
  BitModel hitPartModel[hit_model::kPartSize];
  int32_t hitFlagHistory[2];  // [0] the last part-present flag, [1] the one before
  int32_t postHitHistory[2];  // [0] the last post-hit flag, [1] the one before
};
// No padding: two states compare equal exactly when their bytes do.
static_assert(std::has_unique_object_representations_v<CoderModelState>);

// Block descriptor: the BlockHeader as read (decoding) or being built
// (encoding: size counts the payload bytes written, runningCrc is their
// CRC-32). Handed out as four consecutive words.
struct BlockDescriptor {
  uint32_t sign;
  uint32_t size;
  uint32_t crc;
  uint32_t runningCrc;
};
static_assert(sizeof(BlockDescriptor) == 16);
static_assert(offsetof(BlockDescriptor, runningCrc) == 12);

inline constexpr int kModeEncoding = 0;
inline constexpr int kModeDecoding = 1;

struct AriLossyStorage : CoderModelState {
  int32_t channels = 2;  // 1 selects the one-channel hit syntax
  int32_t endOfBlock = 0;
  int32_t mode = kModeDecoding;
  // Decoding: the block's data was found damaged (an escape past what the
  // coder represents, an out-of-range uniform value). Decoding goes on; the
  // caller decides what to do with the block.
  int32_t damaged = 0;
  // Encoding: the block outgrew the output buffer; bytes past its end were
  // counted but not stored.
  int32_t overflow = 0;
  uint32_t noiseSeed = 0;  // the dequantiser's noise generator word

  BlockDescriptor hdr{};

  // Encoding registers.
  uint32_t low = 0;
  uint32_t carry = 0;
  uint32_t cache = 0;
  uint32_t pending = 0;

  uint32_t code = 0;   // decoding register
  uint32_t range = 0;  // both directions

  // Decoding: bytes of the block (header included) the coder may take from
  // the source. Encoding: capacity of the output buffer.
  uint32_t byteLimit = 0;
  ByteSource* source = nullptr;  // decoding input
  uint8_t* out = nullptr;        // encoding output buffer
  uint32_t byteCount = 0;        // decoding: bytes taken in this block
  // Decoding with the register coder (register_coder.h): where its window
  // of the source's bytes began (null when it holds none), and the byte it
  // took the ordinary way.
  const uint8_t* windowStart = nullptr;
  uint8_t spareByte = 0;

  // Encoding counters.
  uint32_t writePos = 0;  // bytes written in this block, header included
  uint32_t sizeMark = 0;  // writePos at the last GetSize
  uint32_t hitStart = 0;  // writePos when the current frame's hit part began
  uint32_t hitBytes = 0;  // bytes written while it was coded

  uint8_t* hitFlagCursor = nullptr;
  int8_t* hitValueCursor = nullptr;

  const CoderTables* tables = &GetCoderTables();
};

// Brings every model, context word and history back to its start value.
void ResetModels(AriLossyStorage& s);

// Starts a block for decoding. The driver has set byteLimit to the block's
// size (BlockHeader included) and, when reset is 0, run ResetModels itself.
// Takes the 12 header bytes into sign, size and crc and five bytes into code.
void init(AriLossyStorage& s, ByteSource* source, int channels, int reset);

// Starts a block for encoding into out; byteLimit holds out's capacity.
// Writes "<BL>" and eight zero bytes.
void init(AriLossyStorage& s, uint8_t* out, int channels, int reset);

// Convenience: reset, byte limit and init for one block to decode.
void StartDecodeBlock(AriLossyStorage& s, ByteSource& source, uint32_t blockSize, int channels);
// Convenience: capacity and init (with reset) for one block to encode.
void StartEncodeBlock(AriLossyStorage& s, uint8_t* out, uint32_t capacity, int channels);

// The model part of two storages, compared byte for byte.
bool SameModelState(const CoderModelState& a, const CoderModelState& b);

}  // namespace kest
