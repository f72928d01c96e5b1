// Frame records kept compactly while they wait for the signal path: a
// decoded HitFrame is about 11 KB, mostly zero lines and unused hit-stream
// bytes, while what the signal path reads of it packs into a few hundred
// bytes. Unpacking gives back every field that the signal path reads, bit
// for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoder/bitstream/records.h"

namespace kest {

// Clears the hit streams of a record before the coder decodes into it, so
// that the bytes it does not write are zero and need not be kept.
void ClearHitStreams(HitFrame& f);

// Most bytes that one packed frame takes.
inline constexpr size_t kMaxPackedFrameBytes = 18 * 1024;

// Packs frame f (decoded into a record cleared by ClearHitStreams) and the
// input position after it into `out` (room for kMaxPackedFrameBytes);
// returns the bytes written. `previous` is the frame packed before it in
// the same run of frames, or null for the first; band values are kept as
// changes against it.
size_t PackFrame(const HitFrame& f, const HitFrame* previous, uint64_t inputPosition, uint8_t* out);
// The same, appended to `out`.
void PackFrame(const HitFrame& f, const HitFrame* previous, uint64_t inputPosition, std::vector<uint8_t>& out);

// Reads a frame that PackFrame appended at p into f, which holds the frame
// unpacked before it from the same run (anything for the first); returns
// the position after it. Lines, band values, side words, the post-hit flag,
// the part flags and the slots and streams of the present parts are set.
const uint8_t* UnpackFrame(const uint8_t* p, bool first, HitFrame& f, uint64_t* inputPosition);

}  // namespace kest
