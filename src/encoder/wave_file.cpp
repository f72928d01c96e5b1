#include "encoder/wave_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "decoder/bitstream/crc32.h"
#include "platform/byte_order.h"

namespace kest {

namespace {

// What a file that is not a regular file is, for the message that refuses
// it.
const char* FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// Opens `path` for binary reading when it is a regular file. The open does
// not wait: a FIFO without a writer would block an ordinary open until one
// comes. Sets `kind` to what the path is when it is something else, errno
// when it cannot be opened.
FILE* OpenRegular(const char* path, const char** kind) {
  *kind = nullptr;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *kind = FileKind(st.st_mode);
    ::close(fd);
    return nullptr;
  }
  // Reads of a regular file never wait anyway; the flag goes for clarity.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return f;
}

bool SameId(const uint8_t* bytes, const char* id) { return std::memcmp(bytes, id, 4) == 0; }

uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v); }

// Sample rate from an 80-bit extended float: the top 32 bits of the mantissa
// shifted right by 30 - e (e = low byte of the exponent), rounded half up.
// Exponent bytes above 30 would need a left shift; such rates do not fit in
// 32 bits and read as 0.
uint32_t RateFromExtended(const uint8_t* ext) {
  const uint32_t e = ext[1];
  const uint32_t mantissa = plat::LoadBe32(ext + 2);
  if (e > 30) return 0;
  const uint32_t shift = 30 - e;
  if (shift == 0) return mantissa;
  return (mantissa >> shift) + ((mantissa >> (shift - 1)) & 1u);
}

constexpr uint16_t kFormatExtensible = 0xFFFE;

// A RIFF or FORM size that a streaming writer leaves when it cannot go back
// to fill it in.
bool SizeUnknown(uint32_t size) { return size == 0 || size == 0xFFFFFFFFu; }

float FloatFromBits(uint64_t bits, uint32_t bytes) {
  double x;
  if (bytes == 8) {
    std::memcpy(&x, &bits, 8);
  } else {
    const uint32_t b32 = uint32_t(bits);
    float f;
    std::memcpy(&f, &b32, 4);
    x = f;
  }
  // The encoder works on [-1, 1]; non-finite values carry no signal.
  if (std::isnan(x)) return 0.0f;
  return float(std::clamp(x, -1.0, 1.0));
}

}  // namespace

// The LIST/INFO chunk ids of the tags, in Tag order.
const char* const WaveFile::kTagIds[WaveFile::kTagCount] = {"IART", "ICMT", "ICOP", "ICRD",
                                                            "IGNR", "INAM", "ISBJ", "ISFT"};

WaveFile::WaveFile() { RecomputeFormat(); }

WaveFile::~WaveFile() { Close(); }

void WaveFile::RecomputeFormat() {
  formatTag_ = 1;
  blockAlign_ = uint16_t(channels_ * BytesPerSample());
  byteRate_ = uint32_t(blockAlign_) * sampleRate_;
}

bool WaveFile::ReadAt(uint64_t pos, void* out, size_t n) {
  std::memset(out, 0, n);
  if (!file_ || fseeko(file_, off_t(pos), SEEK_SET) != 0) return false;
  return std::fread(out, 1, n, file_) == n;
}

uint64_t WaveFile::ContainerEnd(uint32_t size) const {
  if (SizeUnknown(size)) return fileLength_;
  return std::min<uint64_t>(8ull + size, fileLength_);
}

int WaveFile::Fail() {
  Close();
  return 0;
}

int WaveFile::Open(const char* path) {
  Close();
  const char* kind = nullptr;
  FILE* f = path ? OpenRegular(path, &kind) : nullptr;
  notRegular_ = kind;
  if (!f) {
    openError_ = kind ? 0 : path ? errno : ENOENT;
    fileLength_ = 0;
    totalFrames_ = 0;
    return 0;
  }
  openError_ = 0;
  file_ = f;
  dataBytesRead_ = framesDone_ = totalFrames_ = 0;
  sampleCrc_ = 0;
  dataStart_ = dataSize_ = 0;
  sampleFormat_ = kFormatPcm;
  formatFound_ = false;
  bufPos_ = bufFill_ = 0;
  floatSamples_ = false;
  kind_ = kUnknown;
  reading_ = true;
  writing_ = false;
  fileLength_ = 0;
  if (fseeko(file_, 0, SEEK_END) == 0) {
    const off_t size = ftello(file_);
    if (size > 0) fileLength_ = Clamp32(uint64_t(size));
  }
  uint8_t magic[4];
  ReadAt(0, magic, 4);
  if (SameId(magic, "RIFF")) return OpenRiff();
  if (SameId(magic, "FORM")) return OpenForm();
  return Fail();
}

bool WaveFile::FormatUsable() const {
  if (channels_ == 0 || bitsPerSample_ == 0) return false;
  if (floatSamples_) return bitsPerSample_ == 32 || bitsPerSample_ == 64;
  // Integer samples are left-aligned in 32 bits.
  return bitsPerSample_ <= 32;
}

int WaveFile::Finish() {
  if (!FormatUsable()) return Fail();
  fseeko(file_, off_t(dataStart_), SEEK_SET);
  totalFrames_ = dataSize_ / (uint32_t(channels_) * BytesPerSample());
  framesDone_ = 0;
  return 1;
}

int WaveFile::OpenRiff() {
  kind_ = kRiffWave;
  uint8_t word[4];
  ReadAt(4, word, 4);
  const uint64_t end = ContainerEnd(plat::LoadLe32(word));
  const bool sizeUnknown = SizeUnknown(plat::LoadLe32(word));
  ReadAt(8, word, 4);
  if (!SameId(word, "WAVE")) return Fail();
  uint64_t pos = 12;
  // The RIFF size bounds the walk only after the data chunk. Writers that
  // leave the RIFF size too small are common, and common readers go by the
  // chunks themselves: up to and including the first data chunk, every
  // chunk is taken as its own size says, within the file.
  while (pos < end || (dataStart_ == 0 && pos < fileLength_)) {
    uint8_t hdr[8];
    // A chunk header cut off by the end of the file ends the walk.
    if (!ReadAt(pos, hdr, 8)) break;
    pos += 8;
    const bool data = SameId(hdr, "data");
    uint64_t chunkEnd = std::min<uint64_t>(pos + plat::LoadLe32(hdr + 4), dataStart_ == 0 ? fileLength_ : end);
    // A streaming writer leaves the data size 0 as well: the samples then
    // run to the end of the file.
    if (sizeUnknown && data && plat::LoadLe32(hdr + 4) == 0) chunkEnd = end;
    if (SameId(hdr, "fmt ")) {
      if (chunkEnd < pos + 16) return Fail();
      uint8_t fmt[16];
      ReadAt(pos, fmt, 16);
      formatTag_ = plat::LoadLe16(fmt);
      channels_ = plat::LoadLe16(fmt + 2);
      sampleRate_ = plat::LoadLe32(fmt + 4);
      byteRate_ = plat::LoadLe32(fmt + 8);
      blockAlign_ = plat::LoadLe16(fmt + 12);
      bitsPerSample_ = plat::LoadLe16(fmt + 14);
      formatFound_ = true;
      sampleFormat_ = formatTag_;
      if (formatTag_ == kFormatExtensible) {
        // The sub-format GUID starts with the format code; a chunk too short
        // to hold it leaves the format unknown.
        uint8_t sub[2] = {0, 0};
        if (chunkEnd >= pos + 26) ReadAt(pos + 24, sub, 2);
        sampleFormat_ = plat::LoadLe16(sub);
      }
      floatSamples_ = sampleFormat_ == kFormatFloat;
    } else if (data) {
      if (dataStart_ == 0) {
        dataStart_ = uint32_t(pos);
        dataSize_ = chunkEnd > pos ? uint32_t(chunkEnd - pos) : 0;
        std::printf("\nWAV SZ %d  pos %x--dif %d\n", int32_t(dataSize_), dataStart_,
                    int32_t(fileLength_ - dataSize_ - dataStart_));
      }
    } else if (SameId(hdr, "LIST")) {
      uint8_t type[4];
      ReadAt(pos, type, 4);
      pos += 4;
      if (SameId(type, "INFO")) {
        while (pos < chunkEnd) {
          uint8_t sub[8];
          if (!ReadAt(pos, sub, 8)) break;
          pos += 8;
          const uint64_t subEnd = std::min<uint64_t>(pos + plat::LoadLe32(sub + 4), chunkEnd);
          for (int t = 0; t < kTagCount; ++t) {
            if (!SameId(sub, kTagIds[t])) continue;
            const size_t len = subEnd > pos ? size_t(subEnd - pos) : 0;
            std::vector<char> text(len + 1, '\0');
            ReadAt(pos, text.data(), len);
            tags_[t] = std::string(text.data());
          }
          pos = subEnd;
          if (pos & 1) ++pos;
        }
      }
    }
    pos = chunkEnd;
    if (pos & 1) ++pos;
  }
  if (!Finish()) return 0;
  std::printf("WAV %d %d \n", int32_t(totalFrames_), int32_t(dataSize_));
  return 1;
}

int WaveFile::OpenForm() {
  uint8_t word[4];
  ReadAt(4, word, 4);
  const uint64_t end = ContainerEnd(plat::LoadBe32(word));
  ReadAt(8, word, 4);
  if (SameId(word, "AIFF")) {
    kind_ = kAiff;
  } else if (SameId(word, "AIFC")) {
    kind_ = kAifcSowt;
  } else {
    return Fail();
  }
  uint8_t comm[18] = {};
  bool haveSound = false;
  uint64_t pos = 12;
  // As in a WAV file, the FORM size bounds the walk only after the sound.
  while (pos < end || (!haveSound && pos < fileLength_)) {
    uint8_t hdr[8];
    if (!ReadAt(pos, hdr, 8)) break;
    pos += 8;
    const uint32_t size = plat::LoadBe32(hdr + 4);
    // Positions are 32-bit signed; a chunk reaching past that range ends the walk.
    if (pos + size > 0x7FFFFFFFu) break;
    // What the chunk holds within the file.
    const uint64_t chunkEnd = std::min<uint64_t>(pos + size, haveSound ? end : fileLength_);
    char id[5] = {char(hdr[0]), char(hdr[1]), char(hdr[2]), char(hdr[3]), '\0'};
    std::printf("chk %s %d ==%d\n", id, int32_t(size), int32_t(pos));
    if (SameId(hdr, "ID3 ")) {
      id3Position_ = uint32_t(pos);
    } else if (SameId(hdr, "COMM")) {
      std::printf("%s %d == %d\n", id, int32_t(size), 18);
      // Channels, frames, bits and rate take 18 bytes; a shorter chunk
      // cannot describe the sound.
      if (chunkEnd < pos + 18) return Fail();
      ReadAt(pos, comm, 18);
      channels_ = plat::LoadBe16(comm);
      bitsPerSample_ = plat::LoadBe16(comm + 6);
      sampleRate_ = RateFromExtended(comm + 8);
      formatFound_ = true;
      if (kind_ == kAifcSowt) {
        uint8_t compression[5];
        ReadAt(pos + 18, compression, 5);
        if (!SameId(compression, "sowt") || compression[4] != 0) return Fail();
      }
    } else if (SameId(hdr, "SSND") && !haveSound) {
      haveSound = true;
      uint8_t off[4];
      ReadAt(pos, off, 4);
      const uint32_t offset = plat::LoadBe32(off);
      std::printf("offset %d %x\n", int32_t(offset), offset);
      // The samples start `offset` bytes after the offset and block-size
      // words; a chunk too short for them holds no samples.
      const int64_t size64 = int64_t(chunkEnd) - int64_t(pos) - int64_t(offset) - 8;
      dataSize_ = size64 > 0 ? uint32_t(size64) : 0;
      dataStart_ = Clamp32(pos + 8 + offset);
      std::printf("AIF SZ %d(%d)  pos %x--- dif %d\n", int32_t(dataSize_),
                  int32_t(4u * plat::LoadBe32(comm + 2)), dataStart_,
                  int32_t(fileLength_ - dataSize_ - dataStart_));
    }
    // A chunk of odd length is followed by a pad byte.
    pos += uint64_t(size) + (size & 1u);
  }
  return Finish();
}

bool WaveFile::EnsureBuffer() {
  if (!buffer_) {
    // Room for at least one whole frame, however many channels it has.
    const uint32_t frameBytes = uint32_t(channels_) * BytesPerSample();
    bufCapacity_ = std::max(kTransferBytes, frameBytes);
    buffer_ = std::make_unique<uint8_t[]>(bufCapacity_);
    bufPos_ = bufFill_ = 0;
  }
  return true;
}

uint32_t WaveFile::RefillRead() {
  EnsureBuffer();
  const uint32_t frameBytes = uint32_t(channels_) * BytesPerSample();
  uint32_t frames = bufCapacity_ / frameBytes;
  const int64_t remaining = int64_t(dataSize_) - int64_t(dataBytesRead_);
  if (remaining < int64_t(frames) * frameBytes) {
    frames = remaining > 0 ? uint32_t(remaining / frameBytes) : 0;
    char note[128];
    std::snprintf(note, sizeof note, "\n==============Corr sampes %d %d %d %d %d\n", int32_t(frames),
                  int32_t(dataSize_), int32_t(dataSize_), 0, int32_t(frameBytes));
    if (noteSink_ != nullptr) noteSink_->append(note);
    else std::fputs(note, stdout);
  }
  const size_t bytes = size_t(frames) * frameBytes;
  size_t got = bytes ? std::fread(buffer_.get(), 1, bytes, file_) : 0;
  if (got < bytes && std::ferror(file_) && readError_ == 0) readError_ = errno != 0 ? errno : EIO;
  if (failReadsAfter_ && dataBytesRead_ + got > *failReadsAfter_) {
    got = *failReadsAfter_ > dataBytesRead_ ? *failReadsAfter_ - dataBytesRead_ : 0;
    if (readError_ == 0) readError_ = EIO;
  }
  // A file that ends before its data does, or fails, delivers zeros for the
  // rest.
  if (got < bytes) std::memset(buffer_.get() + got, 0, bytes - got);
  dataBytesRead_ += uint32_t(got);
  sampleCrc_ = Crc32(buffer_.get(), got, sampleCrc_);
  bufPos_ = 0;
  bufFill_ = uint32_t(bytes);
  return frames;
}

uint64_t WaveFile::TakeRaw() {
  const uint32_t b = BytesPerSample();
  const uint8_t* p = buffer_.get() + bufPos_;
  bufPos_ += b;
  uint64_t v = 0;
  if (kind_ == kAiff) {
    for (uint32_t i = 0; i < b; ++i) v = v << 8 | p[i];
  } else {
    for (uint32_t i = 0; i < b; ++i) v |= uint64_t(p[i]) << (8 * i);
  }
  return v;
}

uint32_t WaveFile::LeftAligned(uint64_t raw) const {
  uint32_t v = uint32_t(raw);
  // 8-bit WAV samples are unsigned; 8-bit AIFF and AIFC samples are signed.
  if (BytesPerSample() == 1 && kind_ == kRiffWave) v -= 128u;
  // Samples narrower than their bytes (20 bits in 3) are already
  // left-justified there: the shift goes by the bytes, not the bits.
  return v << (32 - 8 * BytesPerSample());
}

float WaveFile::SampleAsFloat(uint64_t raw) const {
  if (floatSamples_) return FloatFromBits(raw, BytesPerSample());
  return float(int32_t(LeftAligned(raw))) * (1.0f / 2147483648.0f);
}

int32_t WaveFile::SampleAsInt(uint64_t raw) const {
  if (floatSamples_) {
    const double x = double(FloatFromBits(raw, BytesPerSample())) * 2147483648.0;
    return int32_t(std::clamp(x, -2147483648.0, 2147483647.0));
  }
  return int32_t(LeftAligned(raw));
}

template <typename Out, typename Convert>
int WaveFile::ReadFrames(Out* left, Out* right, int n, Convert convert) {
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    if (left) left[i] = Out(0);
    if (right) right[i] = Out(0);
  }
  if (!reading_ || !file_) return 0;
  const uint32_t want = std::min<uint32_t>(uint32_t(n), totalFrames_ - framesDone_);
  // 16-bit little-endian stereo, the usual input, is turned into floats a
  // run of whole frames at a time, with the same conversion as SampleAsFloat.
  const bool pcm16Stereo =
      std::is_same_v<Out, float> && !floatSamples_ && kind_ != kAiff && BytesPerSample() == 2 && channels_ == 2;
  for (uint32_t f = 0; f < want; ++f) {
    if (bufPos_ >= bufFill_ && RefillRead() == 0) break;  // the rest stays zero
    const uint32_t run = pcm16Stereo ? std::min<uint32_t>(want - f, (bufFill_ - bufPos_) / 4) : 0;
    if (run > 0) {
      const uint8_t* p = buffer_.get() + bufPos_;
      for (uint32_t i = 0; i < run; ++i, p += 4) {
        const uint32_t l = uint32_t(p[0] | p[1] << 8) << 16;
        const uint32_t r = uint32_t(p[2] | p[3] << 8) << 16;
        if (left) left[f + i] = Out(float(int32_t(l)) * (1.0f / 2147483648.0f));
        if (right) right[f + i] = Out(float(int32_t(r)) * (1.0f / 2147483648.0f));
      }
      bufPos_ += 4 * run;
      f += run - 1;
      continue;
    }
    for (uint32_t c = 0; c < channels_; ++c) {
      const Out v = convert(TakeRaw());
      if (c == 0 && left) left[f] = v;
      if (c == 1 && right) right[f] = v;
    }
  }
  framesDone_ += want;
  return int(want);
}

int WaveFile::ReadFloat(float* left, float* right, int n) {
  return ReadFrames(left, right, n, [this](uint64_t raw) { return SampleAsFloat(raw); });
}

int WaveFile::ReadInt(int32_t* left, int32_t* right, int n) {
  return ReadFrames(left, right, n, [this](uint64_t raw) { return SampleAsInt(raw); });
}

void WaveFile::Close() {
  if (file_) {
    if (writing_) WriteHeader();
    std::fclose(file_);
    file_ = nullptr;
  }
  buffer_.reset();
  bufPos_ = bufFill_ = bufCapacity_ = 0;
  reading_ = writing_ = false;
}

std::optional<std::string> WaveFile::GetTag(Tag tag) const {
  if (tag < 0 || tag >= kTagCount) return std::nullopt;
  return tags_[tag];
}

void WaveFile::SetTag(Tag tag, const std::string& text) {
  if (tag < 0 || tag >= kTagCount) return;
  if (text.empty()) {
    tags_[tag].reset();
  } else {
    tags_[tag] = text.substr(0, std::strlen(text.c_str()));
  }
}

void WaveFile::SetDate(int year, int month, int day) {
  char text[48];
  std::snprintf(text, sizeof text, "%4i-%02i-%02i", year, month, day);
  SetTag(kDate, text);
}

}  // namespace kest
