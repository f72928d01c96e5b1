/*
 * Produces the named byte images that the known-answer tests fingerprint, plus the helpers around
 * them. Each image is built from fixed seeds and tables, and AnswerOf reduces it to a CRC-32 and a
 * length, which are checked against an answers file of "key = value" lines. Encoder runs go
 * through the shell inside a scratch directory, and EncoderOutputs collects their files; decoder
 * runs call RunDecode in the same process.
 */
#include "vectors/known_answers.h"

#include <sys/wait.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "analysis/quant_tables.h"
#include "analysis/second_corr.h"
#include "decoder/bitstream/crc32.h"
#include "decoder/bitstream/line_classes.h"
#include "decoder/bitstream/models.h"
#include "decoder/signal/decode_frame.h"
#include "decoder/signal/hit_gain.h"
#include "decoder/signal/hit_gain_rules.h"
#include "decoder/signal/limiter.h"
#include "decoder/signal/pow_tables.h"
#include "decoder/signal/qmf_fixed.h"
#include "decoder/signal/qmf_window.h"
#include "dsp/dsp_tables.h"
#include "kernel/kernel_helpers.h"
#include "run_decode.h"

namespace kest::vectors {
namespace {

namespace fs = std::filesystem;

// Writes the low n bytes of v, lowest byte first.
void Put(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

template <typename T>
void PutAll(Bytes& b, const T* values, size_t n) {
  // Each element's bit pattern is stored, not its value, so floats are compared bit for bit.
  // Elements narrower than 8 bytes are widened through a uint32, and then their low sizeof(T)
  // bytes are written.
  for (size_t i = 0; i < n; ++i) {
    uint64_t v;
    if constexpr (sizeof(T) == 8) {
      std::memcpy(&v, &values[i], 8);
    } else {
      uint32_t u = 0;
      std::memcpy(&u, &values[i], sizeof(T));
      v = u;
    }
    Put(b, v, sizeof(T));
  }
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

}  // namespace

std::string AnswerOf(const Bytes& image) {
  char text[40];
  // The answer is the CRC as eight lowercase hex digits, then a space, then the length in bytes in
  // decimal.
  std::snprintf(text, sizeof text, "%08" PRIx32 " %zu", Crc32(image.data(), image.size()), image.size());
  return text;
}

bool ReadAnswers(const std::string& path, std::map<std::string, std::string>* answers, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  int number = 0;
  // Line numbers in errors count every line, blank and comment lines included.
  for (std::string line; std::getline(in, line);) {
    ++number;
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    const size_t eq = t.find(" = ");
    // The separator needs a space on both sides. The first malformed line stops reading and leaves
    // the keys already read in answers.
    if (eq == std::string::npos) {
      *error = path + ":" + std::to_string(number) + ": no ' = ' in the line";
      return false;
    }
    (*answers)[Trim(t.substr(0, eq))] = Trim(t.substr(eq + 3));
  }
  return true;
}

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened yields an empty image.
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  f.close();
  // This is true only if the stream is still good after both the write and the close.
  return static_cast<bool>(f);
}

std::string DecodeKey(const std::string& vectorFile) { return "decode " + vectorFile; }

std::string EncodeKey(const std::string& input, int mode, const std::string& output) {
  return "encode " + input + " mode" + std::to_string(mode) + " " + output;
}

int DecodeWithProgram(const std::string& in, const std::string& out) {
  std::vector<std::string> args = {"decode", in, out};
  std::vector<char*> argv;
  // These pointers point into args, so args must outlive the RunDecode call.
  for (std::string& a : args) argv.push_back(a.data());
  return RunDecode(static_cast<int>(argv.size()), argv.data());
}

int RunEncoder(const std::string& program, const std::string& dir, const std::string& input,
               const std::string& outputStem, int mode) {
  // The default thread count, with idle threads sleeping instead of spinning:
  // the tests run side by side on a shared machine, and the output is the same.
  std::ostringstream cmd;
  // HOME and both registry roots point into dir, so the encoder's settings stay inside the scratch
  // directory. All of its output goes to encoder.log.
  cmd << "cd '" << dir << "' && HOME='" << dir << "' KEST_REGISTRY_ROOT='" << dir << "/reg' "
      << "KEST_REGISTRY_VOLATILE_ROOT='" << dir << "/vreg' OMP_WAIT_POLICY=passive '" << program << "' '" << input << "' '"
      << outputStem << ".kest' " << mode << " > '" << dir << "/encoder.log' 2>&1";
  const int status = std::system(cmd.str().c_str());
  // Returns the encoder's exit code, or -1 when it did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Images EncoderOutputs(const std::string& dir, const std::string& inputBase, const std::string& outputStem) {
  Images out;
  std::string kest;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The .kest output is the file whose name starts with the stem plus "_" and has that
    // extension. If several files match, the last one in directory order is kept.
    if (name.rfind(outputStem + "_", 0) == 0 && e.path().extension() == ".kest") kest = e.path().string();
  }
  auto add = [&](const std::string& kind, const std::string& path) {
    // A missing output becomes an empty image labelled "<kind> missing", so the comparison fails
    // under a name that says why.
    if (path.empty() || !fs::exists(path))
      out.emplace_back(kind + " missing", Bytes{});
    else
      out.emplace_back(kind, ReadFileBytes(path));
  };
  add("kest", kest);
  add("mdct", dir + "/" + inputBase + "_mdct.bin");
  add("env", dir + "/" + inputBase + "_env.bin");
  add("brt", dir + "/" + inputBase + "_brt.txt");
  return out;
}

std::vector<HitFrame> ModerateFrames(uint32_t seed, size_t n, const test::RandomFrameOptions& o) {
  test::TestRng rng(seed);
  std::vector<HitFrame> frames = test::RandomHitFrames(rng, n, o);
  for (HitFrame& f : frames)
    for (auto& channel : f.bandIndex)
      for (int32_t& v : channel) v = 4100 + static_cast<int32_t>(static_cast<uint32_t>(v - 4146) % 45u);
  return frames;
}

Images TableImages() {
  Images out;
  Bytes b;

  const CoderTables& coder = GetCoderTables();
  // Each rate table is dumped starting one entry before its pointer, limit + 1 entries in all.
  for (int i = 0; i < kTTableCount; ++i) PutAll(b, coder.t[i] - 1, size_t{kTTableParams[i].limit} + 1);
  out.emplace_back("table rate tables", std::move(b));
  b = {};
  PutAll(b, coder.crc, 256);
  out.emplace_back("table crc32", std::move(b));

  for (int t = 0; t < 4; ++t) {
    b = {};
    PutAll(b, kLineClass[t].data(), kLineClassLines);
    out.emplace_back("table line classes " + std::to_string(t + 1), std::move(b));
  }

  const PowTables& pow = GetPowTables();
  for (int set = 0; set < 2; ++set) {
    b = {};
    PutAll(b, &pow.mant[set][0][0], size_t{kPowBands} * kPowIndices);
    PutAll(b, &pow.exp[set][0][0], size_t{kPowBands} * kPowIndices);
    // Each set is stored as mantissas followed by exponents, and its label follows kPowSetMono.
    out.emplace_back(set == kPowSetMono ? "table pow one channel" : "table pow stereo", std::move(b));
  }
  b = {};
  PutAll(b, BandEdges, 31);
  out.emplace_back("table band edges", std::move(b));

  b = {};
  // The length is stored first, so a change of length alters the image even when the entries
  // agree.
  Put(b, static_cast<uint32_t>(LimiterLength()), 4);
  PutAll(b, LimiterTable(), static_cast<size_t>(LimiterLength()));
  out.emplace_back("table limiter", std::move(b));

  b = {};
  PutAll(b, HitGainTable(), kHitGainEntries);
  out.emplace_back("table hit gain", std::move(b));

  b = {};
  // Covers every q from 0 to 2^21 inclusive, each result stored as its low 2 bytes.
  for (int32_t q = 0; q <= (1 << 21); ++q) Put(b, static_cast<uint32_t>(VuchLogMetr(q)), 2);
  out.emplace_back("table level metric", std::move(b));

  b = {};
  PutAll(b, QmfPrototypeQ31(), 320);
  out.emplace_back("table qmf prototype q31", std::move(b));
  b = {};
  PutAll(b, QmfPrototype(), 320);
  PutAll(b, KbfWindow(), 640);
  out.emplace_back("table qmf prototype float", std::move(b));
  b = {};
  PutAll(b, kQmfPrototypeWindow, 640);
  out.emplace_back("table qmf window", std::move(b));

  b = {};
  PutAll(b, &BitrateModel[0][0], 81);
  PutAll(b, QuantSteps, 30);
  out.emplace_back("table bitrate model and quantiser steps", std::move(b));
  return out;
}

Images KernelImages() {
  struct Pass {
    const char* name;
    int channels;
    uint32_t blockFrames;
    size_t frames;
    uint32_t seed;
  };
  const Pass passes[] = {{"stereo", 2, 8, 27, 1501}, {"one channel", 1, 5, 13, 1502}};
  Images out;
  for (const Pass& p : passes) {
    test::SyntheticOptions so;
    so.channels = p.channels;
    std::vector<MdctInterfaceData> records = test::MakeRecords(p.seed, p.frames + 4, so);
    auto state = test::NewKernelState();
    test::KernelCalls k;
    k.state = state.get();
    // Each pass gets its own kernel state. Its emitted blocks are joined into one image, and the
    // input spectra (2 × 1024 values per record) into a second.
    const test::PassResult pass = test::RunPass(k, records, test::PassOptions{p.channels, p.blockFrames, true});
    Bytes blocks;
    for (const Bytes& blk : pass.blocks) blocks.insert(blocks.end(), blk.begin(), blk.end());
    Bytes spectra;
    for (const MdctInterfaceData& r : records) PutAll(spectra, &r.spectrum[0][0], 2 * 1024);
    out.emplace_back(std::string("kernel ") + p.name + " blocks", std::move(blocks));
    out.emplace_back(std::string("kernel ") + p.name + " spectra", std::move(spectra));
  }
  return out;
}

Images DecoderPathImages() {
  test::RandomFrameOptions o;
  o.lineDensityPercent = 60;  // dense enough for the full noise gain
  o.maxEscapeBits = 12;
  const std::vector<HitFrame> frames = ModerateFrames(1601, 160, o);
  Images out;
  for (int channels : {2, 1}) {
    // Each channel count gets fresh tables and the same starting noise seed, so the two images do
    // not depend on each other.
    auto tables = std::make_unique<DequantTables>();
    Bytes lines;
    uint32_t seed = 0x12345678u;
    for (const HitFrame& f : frames) {
      int32_t x[2][1024];
      // x is a copy of the frame's lines, so whatever the dequantising steps do to it leaves
      // frames unchanged for the next channel count.
      std::memcpy(x, f.quantLines, sizeof x);
      DequantQuants(*tables, f.bandIndex, channels, 0);
      Dequant(*tables, x, channels, &seed, f.postHit);
      for (int c = 0; c < channels; ++c) HighBandNoiseFill(*tables, x[c], f.sideWord[c], &seed);
      PutAll(lines, &x[0][0], size_t{1024} * channels);
    }
    // The final noise seed is appended to the image after all frames.
    Put(lines, seed, 4);
    out.emplace_back(channels == 2 ? "decoder dequant stereo" : "decoder dequant one channel", std::move(lines));
  }
  // One SignalPath is kept across all frames, and 2048 samples are written per frame.
  auto path = std::make_unique<SignalPath>();
  Bytes pcm;
  uint32_t seed = 0x12345678u;
  for (const HitFrame& f : frames) {
    path->frame = f;
    int16_t samples[2048];
    DecodeFrameSignal(*path, 2, &seed, samples);
    PutAll(pcm, samples, 2048);
  }
  out.emplace_back("decoder signal path", std::move(pcm));
  return out;
}

}  // namespace kest::vectors
