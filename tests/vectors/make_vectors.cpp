// Regenerates the known answers: writes the decoder vectors (*.kest) into the
// vectors folder and computes every answer of known_answers.txt from the code
// as it is now. Run by hand only, after a deliberate change of the format or
// of the encoder's output (see README.md); never part of a build or a test.
//
//   make_vectors <vectors folder>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "decoder/bitstream/frame_syntax.h"
#include "kernel/kernel_helpers.h"
#include "platform/registry.h"
#include "support/kest_writer.h"
#include "support/random_frames.h"
#include "vectors/known_answers.h"
#include "vectors/signals.h"

namespace {

namespace fs = std::filesystem;
using namespace kest;
using namespace kest::vectors;

// A committed decoder vector: its file name in the vectors folder and the comment line written
// above its answer.
struct DecoderVector {
  std::string file;
  std::string what;
};

// Encodes a generated signal of 70000 frames (about 1.6 s at 44100 Hz) with the real encoder
// program in mode 0 inside scratch/music, then copies the .kest it left into the vectors folder. A
// missing output is named "kest missing", so checking the first name catches a run that wrote no
// .kest.
bool MakeMusicVector(const std::string& dir, const std::string& scratch) {
  const std::string work = scratch + "/music";
  fs::create_directories(work);
  if (!WriteFileBytes(work + "/music.wav", Wav16(MusicLike(70000, 3)))) return false;
  if (RunEncoder(KEST_BLOCKCODER_PATH, work, "music.wav", "music", 0) != 0) return false;
  const Images out = EncoderOutputs(work, "music", "music");
  if (out[0].first != "kest") return false;
  return WriteFileBytes(dir + "/music.kest", out[0].second);
}

// Writes the three synthetic vectors with the test writer, each from a fixed seed, so the bytes
// change only when the generators or the writer change. Returns false at the first file that
// fails.
bool MakeFrameVectors(const std::string& dir) {
  // Stereo, escape-heavy lines and band values (escapes up to 20 bits), band
  // reuse and copy, three blocks of 6, 6 and 3 frames.
  test::RandomFrameOptions heavy;
  heavy.escapePercent = 25;
  heavy.maxEscapeBits = 20;
  heavy.lineDensityPercent = 40;
  test::KestWriteOptions blocks;
  // With 15 frames, blocks of 6 give blocks of 6, 6 and 3 frames, the last one short.
  blocks.blockFrames = 6;
  blocks.padding = 7300;
  test::TestRng rng(15001);
  if (!test::WriteKestFile(dir + "/frames.kest", test::RandomHitFrames(rng, 15, heavy), blocks)) return false;

  // Hits in most frames (both parts, so records are linked and blended),
  // mostly post-hit frames, at moderate levels; behind an ID3v2.3 tag with a
  // footer; one block.
  test::RandomFrameOptions hits;
  hits.escapePercent = 1;
  hits.maxEscapeBits = 6;
  hits.postHitPercent = 70;
  hits.hitPartPercent = 60;
  test::KestWriteOptions tagged;
  tagged.padding = 7168;
  tagged.id3 = true;
  tagged.id3BodySize = 300;
  tagged.id3Footer = true;
  if (!test::WriteKestFile(dir + "/hits.kest", ModerateFrames(15002, 12, hits), tagged)) return false;

  // A header that says one channel: only the WAV's length follows it.
  test::KestWriteOptions mono;
  mono.padding = 7168;
  mono.editHeader = [](Header& h) { h.channels = 1; };
  test::RandomFrameOptions mild;
  mild.maxEscapeBits = 16;
  return test::WriteKestFile(dir + "/mono_header.kest", ModerateFrames(15003, 12, mild), mono);
}

// What a vector exercises, for the person regenerating.
void PrintCoverage(const std::string& path) {
  // Decodes the file with the test decoder and tallies, over all blocks, the features that the
  // printed line reports.
  const Bytes file = ReadFileBytes(path);
  const std::vector<test::DecodedBlock> blocks = test::DecodeKest(file, 2, 430);
  int frames = 0, hits = 0, secondParts = 0, postHit = 0, reuse = 0, copy = 0, lineEscapes = 0, longest = 0;
  for (const test::DecodedBlock& b : blocks) {
    // prev restarts at each block, so the first frame of a block is compared with the constant
    // 4146 in every band rather than with the previous block's last frame.
    const HitFrame* prev = nullptr;
    for (const test::DecodedFrame& d : b.frames) {
      const HitFrame& f = d.frame;
      ++frames;
      postHit += f.postHit;
      for (int c = 0; c < 2; ++c) {
        hits += f.hitData[c].hasPart1 != 0;
        // A second part counts only where a first part is present in the same channel.
        secondParts += f.hitData[c].hasPart1 != 0 && f.hitData[c].hasPart2 > 0;
        bool same = true;
        for (int k = 0; k < kBandCount; ++k) same &= f.bandIndex[c][k] == (prev ? prev->bandIndex[c][k] : 4146);
        reuse += same;
        // Lines of magnitude 5 or more count as escapes; longest keeps the largest HighBit(m - 3)
        // among them.
        for (int i = 0; i < 704; ++i) {
          const uint32_t m = Magnitude(f.quantLines[c][i]);
          if (m < 5) continue;
          ++lineEscapes;
          longest = std::max(longest, detail::HighBit(m - 3));
        }
      }
      // Channel copy counts frames in which every band index of channel 1 equals channel 0's.
      bool copied = true;
      for (int k = 0; k < kBandCount; ++k) copied &= f.bandIndex[1][k] == f.bandIndex[0][k];
      copy += copied;
      prev = &f;
    }
  }
  std::printf("%s: %zu bytes, %zu blocks, %d frames; hit parts %d (second parts %d), post-hit frames %d, "
              "band reuse %d, channel copy %d, line escapes %d (longest %d bits)\n",
              path.c_str(), file.size(), blocks.size(), frames, hits, secondParts, postHit, reuse, copy,
              lineEscapes, longest);
}

// Tracks whether any write failed. main also folds in the result of fclose, and the temp file is
// renamed over the manifest only while ok holds.
struct Writer {
  std::FILE* f;
  bool ok = true;
  void Line(const std::string& s) { ok &= std::fprintf(f, "%s\n", s.c_str()) >= 0; }
  void Answer(const std::string& key, const Bytes& image) { Line(key + " = " + AnswerOf(image)); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <vectors folder>\n", argv[0]);
    return 1;
  }
  const std::string dir = argv[1];
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable array. Scratch holds
  // the work folders, the decoded WAVs and the registry storage.
  char scratchTemplate[] = "/tmp/kest-vectors-XXXXXX";
  if (!mkdtemp(scratchTemplate)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string scratch = scratchTemplate;
  plat::RegSetStorageRoots(scratch + "/reg", scratch + "/vreg");

  // The decoder vectors must exist before the loop below decodes them; if either step fails,
  // nothing is written to the manifest.
  if (!MakeMusicVector(dir, scratch) || !MakeFrameVectors(dir)) {
    std::fprintf(stderr, "%s: the decoder vectors could not be written\n", dir.c_str());
    return 1;
  }
  // This order is the order of the decode answers in the file, and `what` becomes the comment line
  // above each one.
  const std::vector<DecoderVector> decoderVectors = {
      {"music.kest", "the encoder's output for 1.6 s of music with hits"},
      {"frames.kest", "random frames: escapes, band reuse and copy, 3 blocks, the last one short"},
      {"hits.kest", "random frames at moderate levels: hits in both parts, post-hit frames, an ID3v2.3 tag"},
      {"mono_header.kest", "random frames under a header that says one channel"},
  };

  const std::string manifest = dir + "/known_answers.txt";
  // Every answer goes to a .tmp file, which replaces known_answers.txt only after all lines and
  // the close succeed. Every earlier return leaves the old manifest as it was.
  const std::string temp = manifest + ".tmp";
  Writer w{std::fopen(temp.c_str(), "w")};
  if (!w.f) {
    std::perror(temp.c_str());
    return 1;
  }
  w.Line("# Known answers: CRC-32 and length in bytes. Written by make_vectors; see README.md.");
  w.Line("");
  w.Line("# Decoder vectors: the WAV file the decode program writes for each.");
  // Prints each vector's coverage, decodes it in-process with the decode program's code, and
  // stores the CRC and length of the WAV under DecodeKey(file).
  for (const DecoderVector& v : decoderVectors) {
    PrintCoverage(dir + "/" + v.file);
    const std::string wav = scratch + "/" + v.file + ".wav";
    if (DecodeWithProgram(dir + "/" + v.file, wav) != 0) {
      std::fprintf(stderr, "%s: does not decode\n", v.file.c_str());
      return 1;
    }
    w.Line("# " + v.what);
    w.Answer(DecodeKey(v.file), ReadFileBytes(wav));
  }

  w.Line("");
  w.Line("# Encoder vectors: the .kest and the side files of the encoder program in modes 1 and 0.");
  for (const EncoderInput& in : EncoderInputs()) {
    // Mode 1, then mode 0, each in its own work folder, so one run's side files cannot be picked
    // up as the other's.
    for (int mode : {1, 0}) {
      const std::string work = scratch + "/enc-" + in.name + "-" + std::to_string(mode);
      fs::create_directories(work);
      const std::string input = in.name + in.extension;
      if (!WriteFileBytes(work + "/" + input, in.make()) ||
          RunEncoder(KEST_BLOCKCODER_PATH, work, input, in.name, mode) != 0) {
        std::fprintf(stderr, "%s: the encoder failed in mode %d\n", input.c_str(), mode);
        return 1;
      }
      const Images outputs = EncoderOutputs(work, in.name, in.name);
      // The .kest is copied into scratch only to print its coverage; the answers come from the
      // images in outputs.
      if (!outputs.empty() && outputs[0].first == "kest") {
        const std::string copy = scratch + "/" + in.name + "-mode" + std::to_string(mode) + ".kest";
        if (WriteFileBytes(copy, outputs[0].second)) PrintCoverage(copy);
      }
      for (const auto& [kind, image] : outputs) {
        // A missing output stops the run instead of recording the answer of an empty image.
        if (kind.find("missing") != std::string::npos) {
          std::fprintf(stderr, "%s, mode %d: %s\n", input.c_str(), mode, kind.c_str());
          return 1;
        }
        w.Answer(EncodeKey(in.name, mode, kind), image);
      }
    }
  }

  w.Line("");
  w.Line("# Whole constant tables.");
  // These three groups are computed in-process, in the order their functions return them.
  for (const auto& [key, image] : TableImages()) w.Answer(key, image);
  w.Line("");
  w.Line("# Encoder kernel passes: coded blocks and the spectra rebuilt as the decoder will.");
  for (const auto& [key, image] : KernelImages()) w.Answer(key, image);
  w.Line("");
  w.Line("# The decoder's fixed-point path over random frames, without the coder.");
  for (const auto& [key, image] : DecoderPathImages()) w.Answer(key, image);

  w.ok &= std::fclose(w.f) == 0;
  if (!w.ok || std::rename(temp.c_str(), manifest.c_str()) != 0) {
    std::fprintf(stderr, "%s: could not be written\n", manifest.c_str());
    std::remove(temp.c_str());
    return 1;
  }
  // The error_code overload keeps a failed cleanup from throwing. Scratch is removed only on this
  // path, so earlier returns leave it in place.
  std::error_code ec;
  fs::remove_all(scratch, ec);
  std::printf("%s written\n", manifest.c_str());
  return 0;
}
