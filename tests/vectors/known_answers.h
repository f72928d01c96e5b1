// Known answers of the codec: what the committed vectors decode to, what the
// encoder program writes for the generated inputs, the whole constant tables
// and the encoder kernel's coded blocks and reconstruction. The test compares
// these with tests/vectors/known_answers.txt; the regeneration tool writes
// that file from them.
//
// Every answer is the CRC-32 and the length of a byte image, written as
// "<key> = <crc, 8 hex digits> <bytes>".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "decoder/bitstream/records.h"
#include "support/random_frames.h"

namespace kest::vectors {

using Bytes = std::vector<uint8_t>;
// Named byte images, in a fixed order.
using Images = std::vector<std::pair<std::string, Bytes>>;

// "<crc> <size>" of an image.
std::string AnswerOf(const Bytes& image);

// The answers of a known-answer file by key; false when it cannot be read or
// a line does not parse (`error` says which).
bool ReadAnswers(const std::string& path, std::map<std::string, std::string>* answers, std::string* error);

Bytes ReadFileBytes(const std::string& path);
bool WriteFileBytes(const std::string& path, const Bytes& bytes);

// Key of a decoder vector, of an encoder output, of a table, of a kernel image.
std::string DecodeKey(const std::string& vectorFile);
std::string EncodeKey(const std::string& input, int mode, const std::string& output);

// Decodes `in` into the WAV file `out` with the decode program's code
// (in-process); the program's exit code.
int DecodeWithProgram(const std::string& in, const std::string& out);

// Runs the encoder program on `input` (a file in `dir`) in `mode`, inside
// `dir` with a registry of its own there and its default thread count; the
// exit code, or -1 when it did not exit normally.
int RunEncoder(const std::string& program, const std::string& dir, const std::string& input,
               const std::string& outputStem, int mode);

// What one run left in `dir`: the .kest whose name starts with outputStem
// ("kest") and the side files of `inputBase` ("mdct", "env", "brt"). A file
// that is missing is an empty image named "<kind> missing".
Images EncoderOutputs(const std::string& dir, const std::string& inputBase, const std::string& outputStem);

// Random valid frames with band values around the level real files use, so
// that the decoded audio stays mostly below full scale. Equal values stay
// equal, so reuse and copy of band values keep their decisions.
std::vector<HitFrame> ModerateFrames(uint32_t seed, size_t n, const test::RandomFrameOptions& o);

// The whole constant tables (little-endian images) by name.
Images TableImages();

// Two encoder-kernel passes over synthetic analysed frames (stereo with
// blocks of 8 frames, one channel with blocks of 5): the coded blocks and the
// spectra the kernel rebuilt, as the decoder will.
Images KernelImages();

// The decoder's fixed-point path over many random frames, without the
// coder: the dequantised and noise-filled lines (stereo and one channel) and
// the PCM after the inverse transform, post-hit correction and limiter.
Images DecoderPathImages();

}  // namespace kest::vectors
