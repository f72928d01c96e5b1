#include "run_decode.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "decoder/byte_source.h"
#include "decoder/container.h"
#include "decoder/decoder_state.h"
#include "decoder/frame_syntax.h"
#include "platform/registry.h"
#include "platform/tick.h"

namespace {

using kest::ByteSource;

constexpr uint32_t kWavHeaderBytes = 44;
constexpr uint32_t kPcmFrameBytes = 4096;  // 1024 stereo 16-bit sample frames

// The file source, remembering whether it ever failed to deliver a byte
// that was asked for (the input ended or failed inside a block).
class WatchedSource final : public ByteSource {
 public:
  explicit WatchedSource(ByteSource& inner) : inner_(inner) {}
  size_t Read(void* dst, size_t n) override {
    const size_t got = inner_.Read(dst, n);
    if (got < n) failed_ = true;
    return got;
  }
  bool Seek(int64_t offset, Origin origin) override { return inner_.Seek(offset, origin); }
  int64_t Tell() const override { return inner_.Tell(); }
  bool failed() const { return failed_; }

 private:
  ByteSource& inner_;
  bool failed_ = false;
};

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 44-byte WAV header: always 2 channels, 44100 Hz, 16 bits.
void BuildWavHeader(uint8_t h[kWavHeaderBytes], uint32_t chunkSize, uint32_t dataSize) {
  std::memcpy(h, "RIFF", 4);
  Put32(h + 4, chunkSize);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  Put16(h + 20, 1);
  Put16(h + 22, 2);
  Put32(h + 24, 44100);
  Put32(h + 28, 176400);
  Put16(h + 32, 4);
  Put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, dataSize);
}

void WriteProgress(uint32_t value) {
  plat::HKEY key = nullptr;
  if (plat::RegCreateKeyExA(plat::HKEY_CURRENT_USER, "Software\\Brannok", 0, "REG_SZ",
                            plat::REG_OPTION_VOLATILE, plat::KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) != plat::ERROR_SUCCESS)
    return;
  plat::RegSetValueExA(key, "decode_progress", 0, plat::REG_DWORD, &value, sizeof value);
  plat::RegCloseKey(key);
}

class OutputFile {
 public:
  ~OutputFile() {
    if (f_) std::fclose(f_);
  }
  bool Open(const char* path) {
    f_ = std::fopen(path, "wb");
    return f_ != nullptr;
  }
  void Write(const void* p, size_t n) {
    if (std::fwrite(p, 1, n, f_) != n) failed_ = true;
  }
  int64_t Tell() const { return static_cast<int64_t>(ftello(f_)); }
  // Rewrites the header and sets the file's length.
  void Finish(const uint8_t header[kWavHeaderBytes], int64_t length) {
    if (std::fflush(f_) != 0 || fseeko(f_, 0, SEEK_SET) != 0) failed_ = true;
    Write(header, kWavHeaderBytes);
    if (std::fflush(f_) != 0 || ftruncate(fileno(f_), static_cast<off_t>(length)) != 0) failed_ = true;
    if (std::fclose(f_) != 0) failed_ = true;
    f_ = nullptr;
  }
  bool failed() const { return failed_; }

 private:
  std::FILE* f_ = nullptr;
  bool failed_ = false;
};

// Little-endian bytes of interleaved 16-bit samples.
void PcmBytes(const int16_t* pcm, size_t samples, uint8_t* out) {
  for (size_t i = 0; i < samples; ++i) Put16(out + 2 * i, static_cast<uint16_t>(pcm[i]));
}

// Size of block k, its BlockHeader included. A block followed by an entry
// that was never written (before the data area: an encode stopped early)
// is the last block and ends where the data ends.
uint32_t SizeOfBlock(const kest::Container& ct, uint32_t k) {
  const uint32_t dataOffset = ct.header.dataoffset;
  if (k + 1 < ct.UsableBlocks() && ct.BlockOffset(k + 1) < dataOffset && ct.BlockOffset(k) >= dataOffset) {
    const uint64_t end = uint64_t{dataOffset} + ct.header.datasize;
    const uint64_t start = ct.BlockOffset(k);
    return end > start ? static_cast<uint32_t>(std::min<uint64_t>(end - start, UINT32_MAX)) : 0;
  }
  return ct.BlockSize(k);
}

}  // namespace

int RunDecode(int argc, char** argv) {
#if defined(__SSE__)
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
#endif
  std::printf("Mobile Kest Decoder, build [%s/%s %s]\n", "22i1", "i1", "25.11.2009 08:39");
  if (argc < 3) {
    std::printf("Usage:\n  decode infile.kest outfile.wav <-- decode the file into WAV\n");
    return kDecodeOk;
  }

  kest::FileByteSource file;
  if (!file.Open(argv[1])) {
    std::printf("Invalid input file\n");
    return kDecodeInvalidInput;
  }
  WatchedSource in(file);
  kest::Container ct;
  if (kest::ReadContainer(in, ct) != kest::kContainerOk) {
    std::printf("Invalid input file\n");
    return kDecodeInvalidInput;
  }
  const kest::Header& hdr = ct.header;
  int64_t inputSize = -1;
  {
    const int64_t here = in.Tell();
    if (in.Seek(0, ByteSource::Origin::kEnd)) inputSize = in.Tell();
    in.Seek(here, ByteSource::Origin::kStart);
  }

  OutputFile out;
  if (!out.Open(argv[2])) {
    std::printf("Invalid output filename\n");
    return kDecodeInvalidOutput;
  }

  const uint32_t start = plat::GetTickCount();
  uint32_t nextReport = start;
  uint8_t wav[kWavHeaderBytes];
  BuildWavHeader(wav, 36, 0);
  out.Write(wav, kWavHeaderBytes);
  std::printf("Header::blocksize = %i frames\n", static_cast<int>(hdr.blocksize));

  auto dec = std::make_unique<kest::DecoderState>();
  kest::AriLossyStorage& st = dec->storage;
  // A block of a correct file yields at most `blocksize` frames, and never
  // more than the format's 430.
  const uint32_t blockFrameLimit = std::min<uint32_t>(hdr.blocksize, kest::kBlockFrames);

  // Positions the input at block k's start from the table and starts the
  // coder there; false when there is no such block or it lies at or past the
  // end of the input.
  auto startBlock = [&](uint32_t k, int reset) {
    // Blocks beyond the table (or beyond blockcount) do not exist; block 0
    // is started even then.
    if (k > 0 && k >= ct.UsableBlocks()) return false;
    // An entry before the data area marks a block that was never written
    // (an encode stopped early leaves 0 there): nothing more to decode.
    if (k > 0 && ct.BlockOffset(k) < hdr.dataoffset) return false;
    const uint32_t size = SizeOfBlock(ct, k);
    if (size > 0) {
      const uint64_t pos = ct.BlockFilePosition(k);
      if (inputSize >= 0 && pos >= static_cast<uint64_t>(inputSize)) return false;
      if (!in.Seek(static_cast<int64_t>(pos), ByteSource::Origin::kStart)) return false;
    }
    if (!reset) kest::ResetModels(st);
    st.byteLimit = size;
    kest::init(st, &in, 2, reset);
    return true;
  };

  bool running = startBlock(0, 1);
  std::printf("Init passed\n");
  std::fflush(stdout);

  int16_t pcm[2 * 1024];
  uint8_t bytes[kPcmFrameBytes];
  uint64_t f = 0;             // frames decoded over all blocks
  uint32_t blockFrames = 0;   // frames the current block yielded
  uint32_t current = 0;
  uint32_t next = 1;

  // One frame of the current block: 0 a frame, 1 the end-of-block decision;
  // a block that already yielded its frames and goes on is damaged and ends
  // there (2) without its extra frame reaching the output.
  auto decodeStep = [&]() {
    if (blockFrames >= blockFrameLimit) return kest::load_hits(st, dec->signal.frame) != 0 ? 1 : 2;
    return kest::DecodeFrame(*dec, pcm);
  };

  while (running) {
    // Per mille of the header's frames decoded so far; once all of them are
    // decoded only the last block's end remains, and the value stays.
    if (f < hdr.framecount) WriteProgress(static_cast<uint32_t>(1000.0 * static_cast<double>(f) / hdr.framecount));

    const uint32_t now = plat::GetTickCount();
    if (plat::TickReached(now, nextReport)) {
      nextReport = now + 500;
      const int64_t outPos = out.Tell();
      const uint32_t elapsed = plat::TickElapsed(start, now);
      const double speed = elapsed > 0 ? (outPos / 176.4) / elapsed : 0.0;
      std::printf("inp=%-8i out=%-8i Speed=%3.3fX\r", static_cast<int>(in.Tell()),
                  static_cast<int>(outPos), static_cast<double>(static_cast<float>(speed)));
      std::fflush(stdout);
    }

    int r = decodeStep();
    while (r != 0) {
      std::printf("%3i sign=%08X size=%i:%i crc=%08X:%08X\n", static_cast<int>(current), st.hdr.sign,
                  static_cast<int>(st.hdr.size), static_cast<int>(SizeOfBlock(ct, current)), st.hdr.crc,
                  st.hdr.runningCrc);
      if (next >= hdr.blockcount || !startBlock(next, 0)) {
        running = false;
        break;
      }
      current = next;
      blockFrames = 0;
      ++next;
      r = decodeStep();
    }
    if (!running) break;

    if (f == 2) {
      PcmBytes(pcm + 1024, 1024, bytes);
      out.Write(bytes, kPcmFrameBytes / 2);
    } else if (f > 2) {
      PcmBytes(pcm, 2048, bytes);
      out.Write(bytes, kPcmFrameBytes);
    }
    ++f;
    ++blockFrames;
    // More frames than the header says were coded: the header is wrong.
    if (f > hdr.framecount) break;
  }

  std::printf("\n ");
  int64_t length = out.Tell();
  // The input's PCM length from the header, in 64 bits. A length that
  // overflows, is negative or lies beyond what the WAV header can record
  // leaves the written length as it is.
  int64_t n = 0;
  const bool overflow =
      __builtin_mul_overflow(static_cast<int64_t>(hdr.framecount), static_cast<int64_t>(hdr.framesize), &n) ||
      __builtin_sub_overflow(n, static_cast<int64_t>(hdr.padding), &n) ||
      __builtin_mul_overflow(n, static_cast<int64_t>(hdr.channels) * 2, &n);
  if (!overflow && n > 0 && n <= static_cast<int64_t>(UINT32_MAX) - 36) {
    std::printf("Fixing to original PCM size = %" PRId64 "\n", n);
    length = n + kWavHeaderBytes;
  }
  BuildWavHeader(wav, static_cast<uint32_t>(length - 8), static_cast<uint32_t>(length - kWavHeaderBytes));
  out.Finish(wav, length);
  std::fflush(stdout);

  if (out.failed()) return kDecodeWriteFailure;
  if (in.failed()) return kDecodeReadFailure;
  return kDecodeOk;
}
