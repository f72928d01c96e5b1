// The models of a frame's own decisions, described once: the end-of-block
// decision, band reuse, channel 1's copy of channel 0's bands, lines present
// and the side words, with their start values, adaptation constants and
// contexts. The frame syntax (frame_syntax.h) and the block reset are built
// from what is here.
#pragma once

#include <cstdint>

#include "decoder/bitstream/models.h"

namespace kest::frame_model {

// The decision that opens every frame position, with a fixed probability
// of 1 / 32768 for a 0: bit 0 ends the block.
inline constexpr uint32_t kContinueP = 1;

// Every model of these sets starts at p 16384, count 1.
inline constexpr uint16_t kStartP = 16384;
inline constexpr BitModelRule kReuse = {31, 10, kStartP, 1};    // bit 1: the channel's band values change
inline constexpr BitModelRule kCopy = {31, 35, kStartP, 1};     // bit 1: channel 1's differ from channel 0's
inline constexpr BitModelRule kPresent = {31, 18, kStartP, 1};  // bit 1: the channel codes its lines
inline constexpr BitModelRule kSideKeep = {4, 4, kStartP, 1};   // bit 1: both side words stay
inline constexpr BitModelRule kSideBit = {2, 5792, kStartP, 1};  // a node of a side-word tree

// A side word: kSideWordBits bits, most significant first, through the bit
// tree of its channel and its previous word (nodes 1..kSideWords - 1).
inline constexpr int kSideWordBits = 5;
inline constexpr int kSideWords = 1 << kSideWordBits;
inline constexpr int32_t kStartSideWord = 31;  // both channels

// The keep decision after the keep decisions `last` and `older`.
inline constexpr int kSideKeepSize = 4;
constexpr int CtxSideKeep(int last, int older) { return last + 2 * older; }

}  // namespace kest::frame_model
