#include "run_decode.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "decode_progress.h"
#include "decoder/bitstream/byte_source.h"
#include "decoder/bitstream/container.h"
#include "decoder/stream/block_walker.h"
#include "decoder/wav/wav_output.h"
#include "platform/registry.h"
#include "platform/threads.h"
#include "platform/tick.h"

namespace {

using kest::kPcmFrameBytes;
using kest::kWavHeaderBytes;

// Where the console text goes: standard output, or standard error while
// the WAV goes to standard output. Nothing that prints it checks whether it
// got there: a console whose reader has gone does not stop the run.
FILE* gConsole = stdout;

// Whether the output named `path` is standard output: "-", or a name of the
// file that standard output is (/dev/stdout, or the file it was sent to).
bool NamesStandardOutput(const char* path) {
  if (std::strcmp(path, "-") == 0) return true;
  struct stat named {}, out {};
  return ::fstat(1, &out) == 0 && ::stat(path, &named) == 0 && named.st_dev == out.st_dev &&
         named.st_ino == out.st_ino;
}

// "1, 4, 7" for a screenful of block numbers, and how many more there are.
std::string BlockList(const std::vector<uint32_t>& blocks) {
  std::string s;
  for (size_t i = 0; i < blocks.size() && i < 32; ++i) s += (i ? ", " : "") + std::to_string(blocks[i]);
  if (blocks.size() > 32) s += " and " + std::to_string(blocks.size() - 32) + " more";
  return s;
}

// The input's PCM length from the header, for the two channels that the
// WAV always has, and never longer than the time line.
// A length of 0 or less keeps what was written.
int64_t PcmLength(const kest::Header& hdr, const kest::BlockWalker& walker) {
  const unsigned __int128 coded = static_cast<unsigned __int128>(hdr.framecount) * hdr.framesize;
  if (coded <= hdr.padding) return 0;
  const unsigned __int128 bound = static_cast<unsigned __int128>(walker.Frames()) * kPcmFrameBytes;
  return static_cast<int64_t>(std::min((coded - hdr.padding) * 4, bound));
}

// The WAV's whole length where it is known before decoding: the input's
// PCM length with the header, or without one (a length of 0) the bytes of
// every frame of the time line after the first 2.5, which the walker yields
// exactly when the header gives a frame count. 0 when it is not known (the
// last block ends with its data).
int64_t KnownWavLength(const kest::Header& hdr, const kest::BlockWalker& walker, int64_t planned) {
  if (planned > 0) return planned + kWavHeaderBytes;
  if (hdr.framecount == 0) return 0;
  const uint64_t frames = walker.Frames();
  if (frames < 3) return kWavHeaderBytes;
  return kWavHeaderBytes + static_cast<int64_t>(frames * kPcmFrameBytes - 2 * kPcmFrameBytes - kPcmFrameBytes / 2);
}

int InvalidInput(const char* path, const char* why) {
  std::fprintf(gConsole, "Invalid input file\n");
  std::fprintf(stderr, "decode: %s: %s\n", path, why);
  return kDecodeInvalidInput;
}

int InvalidOutput(const char* path, const char* why) {
  std::fprintf(gConsole, "Invalid output filename\n");
  std::fprintf(stderr, "decode: %s: %s\n", path, why);
  return kDecodeInvalidOutput;
}

}  // namespace

int RunDecode(int argc, char** argv) {
#if defined(__SSE__)
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
#endif
  // With the WAV on standard output, the console text goes to standard
  // error, all of it.
  const bool toStdout = argc >= 3 && NamesStandardOutput(argv[2]);
  gConsole = toStdout ? stderr : stdout;
  std::fprintf(gConsole, "Mobile Kest Decoder, build [%s/%s %s]\n", "22i1", "i1", "25.11.2009 08:39");
  if (argc < 3) {
    std::fprintf(gConsole, "Usage:\n  decode infile.kest outfile.wav <-- decode the file into WAV\n");
    return kDecodeOk;
  }
  const char* inPath = argv[1];
  const char* outPath = std::strcmp(argv[2], "-") == 0 ? "standard output" : argv[2];

  kest::FileByteSource in;
  if (!in.Open(inPath)) return InvalidInput(inPath, std::strerror(errno));
  // Blocks are found through the table, which needs an input that can seek
  // (and whose length bounds what the header may claim).
  if (!in.Seek(0, kest::ByteSource::Origin::kEnd) || in.Tell() < 0)
    return InvalidInput(inPath, "the input cannot seek (a pipe?)");
  kest::Container ct;
  if (kest::ReadContainer(in, ct) != kest::kContainerOk) return InvalidInput(inPath, "not a .kest file");
  const kest::Header& hdr = ct.header;
  // Blocks of no frames hold nothing: frame i of the time line belongs to
  // block i / blocksize.
  if (hdr.blocksize == 0) return InvalidInput(inPath, "the header gives blocks of 0 frames");

  if (toStdout ? in.IsSameFile(1) : in.IsSameFile(outPath)) return InvalidOutput(outPath, "is the input file");
  struct stat outStat {};
  if (!toStdout && stat(outPath, &outStat) == 0 && S_ISDIR(outStat.st_mode))
    return InvalidOutput(outPath, "is a directory");
  // The folders of the progress value: one that another user made first
  // (or may use) is refused as an unusable output is; one that cannot be
  // made only costs the progress value.
  if (const plat::FolderCheck folders = plat::RegStorageCheck(); folders.refused()) {
    std::fprintf(stderr, "decode: %s\n", folders.problem.c_str());
    return kDecodeInvalidOutput;
  }
  kest::WavOutput out;
  if (!(toStdout ? out.CreateOnStandardOutput(outPath) : out.Create(outPath))) {
    std::fprintf(gConsole, "Invalid output filename\n");
    std::fprintf(stderr, "decode: %s\n", out.error().c_str());
    return kDecodeInvalidOutput;
  }

  // The thread count is read once, here, and handed to every part that
  // starts threads.
  const int threads = plat::AllowedThreads();
  kest::BlockWalker walker(&in, ct);
  walker.SetThreads(threads);
  const uint32_t start = plat::GetTickCount();
  uint32_t nextReport = start;
  const int64_t planned = PcmLength(hdr, walker);
  out.Start(KnownWavLength(hdr, walker, planned));
  std::fprintf(gConsole, "Header::blocksize = %i frames\n", static_cast<int>(hdr.blocksize));

  std::vector<uint32_t> damaged, missing;
  // With more than one thread a long WAV is written on a thread of its own.
  // What a block's end prints must not run ahead of a failed write: frames
  // after the one whose write failed are not decoded with one thread, so a
  // block that ends after it prints nothing.
  kest::PcmWriter writer(out, kest::WriterThreadPays(threads, walker.Frames()));
  bool writeFailed = false;
  walker.OnBlockEnd([&](const kest::BlockReport& r) {
    if (writeFailed || !writer.Drain()) {
      writeFailed = true;
      return;
    }
    if (r.missing) {
      missing.push_back(r.index);
      return;
    }
    std::fprintf(gConsole, "%3i sign=%08X size=%i:%i crc=%08X:%08X\n", static_cast<int>(r.index), r.hdr.sign,
                 static_cast<int>(r.hdr.size), static_cast<int>(r.tableSize), r.hdr.crc, r.hdr.runningCrc);
    if (r.Damaged()) damaged.push_back(r.index);
  });
  std::fprintf(gConsole, "Init passed\n");
  std::fflush(gConsole);

  DecodeProgress progress(hdr.framecount);
  int16_t pcm[2 * 1024];
  for (uint64_t f = 0;; ++f) {
    progress.Frame(f);

    const uint32_t now = plat::GetTickCount();
    if (plat::TickReached(now, nextReport)) {
      nextReport = now + 500;
      const int64_t outPos = writer.Tell();
      const uint32_t elapsed = plat::TickElapsed(start, now);
      const double speed = elapsed > 0 ? (outPos / 176.4) / elapsed : 0.0;
      std::fprintf(gConsole, "inp=%-8i out=%-8i Speed=%3.3fX\r", static_cast<int>(walker.InputPosition()),
                   static_cast<int>(outPos), static_cast<double>(static_cast<float>(speed)));
      std::fflush(gConsole);
    }

    if (!walker.Next(pcm) || writeFailed) break;
    // The first 2.5 frames are left out.
    bool written = true;
    if (f == 2)
      written = writer.Put(pcm + 1024, 1024);
    else if (f > 2)
      written = writer.Put(pcm, 2048);
    if (!written) break;
  }
  writer.Stop();

  std::fprintf(gConsole, "\n ");
  int64_t length = out.Tell();
  if (planned > 0) {
    std::fprintf(gConsole, "Fixing to original PCM size = %" PRId64 "\n", planned);
    length = planned + kWavHeaderBytes;
  }
  uint8_t wav[kWavHeaderBytes];
  kest::BuildWavHeader(wav, static_cast<uint32_t>(length - 8), static_cast<uint32_t>(length - kWavHeaderBytes));
  if (writer.syncError() != 0) out.SyncFailed(writer.syncError());
  out.Finish(wav, length);
  std::fflush(gConsole);

  if (out.failed()) {
    std::fprintf(stderr, "decode: %s: %s\n", outPath, out.error().c_str());
    return kDecodeWriteFailure;
  }
  if (!damaged.empty() || !missing.empty() || walker.FramesBeyond() > 0) {
    std::string what;
    auto add = [&what](const std::string& part) { what += (what.empty() ? "" : "; ") + part; };
    if (!damaged.empty()) add("damaged blocks " + BlockList(damaged));
    if (!missing.empty()) add("missing blocks " + BlockList(missing));
    // Frames that the header claims beyond the table's blocks, beyond what
    // the input's bytes can hold or beyond what a WAV file can hold.
    if (walker.FramesBeyond() > 0)
      add("frames " + std::to_string(walker.Frames()) + " to " +
          std::to_string(walker.Frames() + walker.FramesBeyond() - 1) + " are missing (" +
          (walker.Bound() == kest::FramesBound::kInputBytes
               ? "more than its " + std::to_string(ct.inputLength - ct.tagLength) + " bytes can hold"
           : walker.Bound() == kest::FramesBound::kWavSize
               ? std::string("more than a WAV file can hold: 4 GiB")
               : std::string("beyond the blocks its table lists")) +
          ")");
    std::fprintf(stderr, "decode: %s: %s (%s is written, with silence for what is damaged or missing)\n", inPath,
                 what.c_str(), outPath);
    return kDecodeDamaged;
  }
  return kDecodeOk;
}
