/*
 * Packs and unpacks the first pass's per-chunk analysis as length-prefixed mdct records, and
 * handles the smaller side data around them. WriteMdctRecord puts eight records into one buffer,
 * adding channel samples from a four-slot ring for frames near a part-1 hit. ReadMdctRecord checks
 * a record with a dry WalkRecord before a second walk copies it back. Writer and reader each carry
 * their hit countdowns between records in a SideFileState, so records must be read in the order
 * they were written, starting from cleared countdowns.
 */
#include "encoder/side_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kest {

// Length words and sample floats are copied as they lie in memory, so this pins the file's byte
// order to little-endian.
static_assert(std::endian::native == std::endian::little, "side files are stored in host byte order");

namespace {

// Offsets of the spans of a record's bytes that the mdct file carries. The
// part spans are taken from the record as contiguous bytes: the 1024 bytes
// from a flag stream run on into the next field, exactly as the file holds them.
constexpr size_t HitOffset(int ch) { return offsetof(MdctInterfaceData, hitData) + size_t(ch) * sizeof(HitData); }
constexpr size_t kFlagsSpan = 1024;
constexpr size_t kValuesSpan = 512;
// Channel 1's second flags span stays inside the record. Its second values span, the farthest one,
// ends exactly at the end of envelope, so no copy reaches past the struct.
static_assert(HitOffset(1) + offsetof(HitData, flags2) + kFlagsSpan <= sizeof(MdctInterfaceData));
static_assert(HitOffset(1) + offsetof(HitData, values2) + kValuesSpan ==
              offsetof(MdctInterfaceData, envelope) + sizeof(MdctInterfaceData::envelope));

// Keeps the low 8 bits: 300 (0x12C) is stored as 44, and -1 as 255.
uint8_t LowByte(int32_t v) { return uint8_t(uint32_t(v)); }

class Appender {
 public:
  // Byte and Bytes do no bounds check; the largest record (180316 bytes) fits the
  // kRecordBufferBytes buffer (262144).
  explicit Appender(uint8_t* buffer) : buffer_(buffer) {}
  void Byte(uint8_t b) { buffer_[len_++] = b; }
  void Bytes(const void* src, size_t n) {
    std::memcpy(buffer_ + len_, src, n);
    len_ += n;
  }
  size_t length() const { return len_; }

 private:
  uint8_t* buffer_;
  size_t len_ = 4;  // the length field comes first
};

// Walks the layout of one MdctRecord body in buffer[4 .. len). With kApply
// false it only checks that every span lies inside the record; with kApply
// true it copies each span back to where the writer took it from.
template <bool kApply>
bool WalkRecord(int32_t countdown[2], MdctInterfaceData records[8], const uint8_t* buffer, size_t len) {
  // p starts past the length word. take never moves p beyond len, so len - p cannot wrap, and a
  // span that would overrun the record yields null.
  size_t p = 4;
  auto take = [&](size_t n) -> const uint8_t* {
    if (len - p < n) return nullptr;
    const uint8_t* at = buffer + p;
    p += n;
    return at;
  };
  for (size_t i = 0; i < kChunkFrames; ++i) {
    MdctInterfaceData& rec = records[i];
    uint8_t* base = reinterpret_cast<uint8_t*>(&rec);
    const uint8_t* spectrum = take(kSpectrumBytes);
    const uint8_t* side = take(kSideBytes);
    if (!spectrum || !side) return false;
    if (kApply) {
      std::memcpy(rec.spectrum, spectrum, kSpectrumBytes);
      rec.cmpUpDown[0] = side[0];
      rec.cmpUpDown[1] = side[1];
      rec.postHit = side[2];
    }
    for (int ch = 0; ch < 2; ++ch) {
      const uint8_t* flags = take(kPartFlagBytes);
      if (!flags) return false;
      const size_t hit = HitOffset(ch);
      if (kApply) {
        rec.hitData[ch].hasPart1 = flags[0];
        rec.hitData[ch].hasPart2 = flags[1];
      }
      // The countdown is set and decremented exactly as the writer does, so both sides agree on
      // which frames carry samples.
      if (flags[0]) {
        countdown[ch] = 3;
        const uint8_t* slot = take(1);
        const uint8_t* f = take(kFlagsSpan);
        const uint8_t* v = take(kValuesSpan);
        if (!slot || !f || !v) return false;
        if (kApply) {
          rec.hitData[ch].slot1 = slot[0];
          std::memcpy(base + hit + offsetof(HitData, flags1), f, kFlagsSpan);
          std::memcpy(base + hit + offsetof(HitData, values1), v, kValuesSpan);
        }
      }
      if (flags[1]) {
        const uint8_t* slot = take(1);
        const uint8_t* f = take(kFlagsSpan);
        const uint8_t* v = take(kValuesSpan);
        if (!slot || !f || !v) return false;
        if (kApply) {
          rec.hitData[ch].slot2 = slot[0];
          std::memcpy(base + hit + offsetof(HitData, flags2), f, kFlagsSpan);
          std::memcpy(base + hit + offsetof(HitData, values2), v, kValuesSpan);
        }
      }
      if (countdown[ch] > 0) {
        const uint8_t* samples = take(kChannelSamplesBytes);
        if (!samples) return false;
        if (kApply) std::memcpy(rec.timeSignal[ch], samples, kChannelSamplesBytes);
        --countdown[ch];
      }
    }
  }
  return p == len;
}

}  // namespace

SideFileState::SideFileState() {
  // The pointers aim into this object's own storage; a copy's ring would point into the original,
  // hence copying is deleted.
  for (int s = 0; s < 4; ++s) ring[s] = ringStorage_[s];
}

uint32_t WriteMdctRecord(SideFileState& state, MdctInterfaceData records[8], uint8_t* buffer, FILE* file,
                         const float* const channels[2]) {
  Appender out(buffer);
  for (size_t i = 0; i < kChunkFrames; ++i) {
    // Rotating pointers per frame makes ring[3] the newest frame's samples and ring[0] those
    // stored three frames earlier (zeros at first), without moving samples.
    float* oldest = state.ring[0];
    state.ring[0] = state.ring[1];
    state.ring[1] = state.ring[2];
    state.ring[2] = state.ring[3];
    state.ring[3] = oldest;
    std::memcpy(state.ring[3], channels[0] + 1024 * i, kChannelSamplesBytes);
    std::memcpy(state.ring[3] + 1024, channels[1] + 1024 * i, kChannelSamplesBytes);

    MdctInterfaceData& rec = records[i];
    const uint8_t* base = reinterpret_cast<const uint8_t*>(&rec);
    out.Bytes(rec.spectrum, kSpectrumBytes);
    out.Byte(LowByte(rec.cmpUpDown[0]));
    out.Byte(LowByte(rec.cmpUpDown[1]));
    out.Byte(LowByte(rec.postHit));
    for (int ch = 0; ch < 2; ++ch) {
      const HitData& hd = rec.hitData[ch];
      const size_t hit = HitOffset(ch);
      out.Byte(LowByte(hd.hasPart1));
      out.Byte(LowByte(hd.hasPart2));
      if (hd.hasPart1 != 0) {
        // A part-1 hit sets 3 before this frame's check. With a hit at frame 5 and none after,
        // frames 5, 6 and 7 carry samples (3, 2, 1, then 0). Part 2 alone starts no countdown, and
        // the count runs on into the next chunk.
        state.hitCountdown[ch] = 3;
        out.Byte(LowByte(hd.slot1));
        out.Bytes(base + hit + offsetof(HitData, flags1), kFlagsSpan);
        out.Bytes(base + hit + offsetof(HitData, values1), kValuesSpan);
      }
      if (hd.hasPart2 != 0) {
        out.Byte(LowByte(hd.slot2));
        out.Bytes(base + hit + offsetof(HitData, flags2), kFlagsSpan);
        out.Bytes(base + hit + offsetof(HitData, values2), kValuesSpan);
      }
      if (state.hitCountdown[ch] > 0) {
        // The samples come from ring[0], three frames back, and are also stored into this record's
        // timeSignal.
        const float* samples = state.ring[0] + 1024 * ch;
        out.Bytes(samples, kChannelSamplesBytes);
        std::memcpy(rec.timeSignal[ch], samples, kChannelSamplesBytes);
        --state.hitCountdown[ch];
      }
    }
  }
  // The length counts its own 4 bytes. Eight frames with no parts and no samples give 4 + 8 ×
  // (8192 + 3 + 4) = 65596.
  const uint32_t len = uint32_t(out.length());
  std::memcpy(buffer, &len, 4);
  if (std::fwrite(buffer, 1, len, file) != len) return 0;
  return len;
}

uint32_t ReadMdctRecord(SideFileState& state, MdctInterfaceData records[8], uint8_t* buffer, FILE* file) {
  uint32_t len = 0;
  if (std::fread(&len, 1, 4, file) != 4) return 0;
  // A length below 4 would make len - 4 wrap; one above the buffer cannot be held.
  if (len < 4 || len > kRecordBufferBytes) return 0;
  std::memcpy(buffer, &len, 4);
  if (std::fread(buffer + 4, 1, len - 4, file) != len - 4) return 0;
  // Check the whole record before touching any field, so a damaged record
  // leaves the records and the countdowns as they were.
  int32_t countdown[2] = {state.hitCountdown[0], state.hitCountdown[1]};
  // The dry walk uses a copy of the countdowns. The applying walk then starts from the same values
  // and so cannot fail.
  if (!WalkRecord<false>(countdown, records, buffer, len)) return 0;
  WalkRecord<true>(state.hitCountdown, records, buffer, len);
  return len;
}

int WriteEnvBlock(const MdctInterfaceData& record, FILE* file) {
  return std::fwrite(record.envelope, 1, kEnvBlockBytes, file) == kEnvBlockBytes ? 1 : 0;
}

int ReadEnvBlock(MdctInterfaceData& record, FILE* file) {
  uint8_t block[kEnvBlockBytes];
  if (std::fread(block, 1, kEnvBlockBytes, file) != kEnvBlockBytes) return 0;
  std::memcpy(record.envelope, block, kEnvBlockBytes);
  return 1;
}

// The file is left positioned where the walk stopped (its end on success), so a later reader must
// seek again.
int64_t CountMdctRecords(FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long size = std::ftell(file);
  if (size < 48 || std::fseek(file, 48, SEEK_SET) != 0) return -1;
  int64_t count = 0;
  long pos = 48;
  while (pos < size) {
    uint8_t word[4];
    if (std::fread(word, 1, 4, file) != 4) return -1;
    uint32_t len;
    std::memcpy(&len, word, 4);
    // Each record must end within the file. At pos 48 in a 100-byte file, a length of 53 gives -1,
    // and 52 ends the walk with 1 record.
    if (len < 4 || len > kRecordBufferBytes || len > uint64_t(size - pos)) return -1;
    pos += long(len);
    if (std::fseek(file, pos, SEEK_SET) != 0) return -1;
    ++count;
  }
  return count;
}

bool ReadText(const std::string& name, std::string& text, size_t limit) {
  text.clear();
  FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return false;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() <= limit) text.append(buffer, got);
  const bool failed = std::ferror(f) != 0;
  // errno is saved before fclose can change it; a read error without errno becomes EIO.
  const int error = errno;
  std::fclose(f);
  if (failed) {
    errno = error != 0 ? error : EIO;
    return false;
  }
  if (text.size() > limit) {
    errno = EFBIG;
    return false;
  }
  return true;
}

std::string BitrateLogLine(const LoggedPass& p) {
  char line[160];
  std::snprintf(line, sizeof line, "Pass: %i, Bitrate: %lf, Globl quant %lf\n", p.pass, p.bitrate, p.quant);
  return line;
}

std::vector<LoggedPass> LastLoggedSearch(const std::string& log) {
  std::vector<LoggedPass> search;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) return {};  // a line cut short
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    LoggedPass p;
    int used = 0;
    // %n records how far the match went, so any text after the quantiser rejects the line.
    if (std::sscanf(line.c_str(), "Pass: %d, Bitrate: %lf, Globl quant %lf%n", &p.pass, &p.bitrate, &p.quant,
                    &used) != 3 ||
        size_t(used) != line.size() || !std::isfinite(p.bitrate) || !std::isfinite(p.quant)) {
      return {};
    }
    // Each pass 1 restarts the search, and later lines must run 2, 3, and so on. Passes 1,2,1,2,3
    // give the last three entries; 1,3, or a log starting at pass 2, give none.
    if (p.pass == 1) search.clear();
    if (p.pass != int(search.size()) + 1) return {};
    search.push_back(p);
  }
  return search;
}

std::string InputRecordText(const InputRecord& r) {
  char text[200];
  std::snprintf(text, sizeof text,
                "Side files made from: container %d, channels %u, bits %u, format %u, frames %u, sample CRC-32 "
                "%08x\n",
                int(r.kind), unsigned(r.channels), unsigned(r.bits), unsigned(r.format), unsigned(r.frames),
                unsigned(r.sampleCrc));
  return text;
}

bool ParseInputRecord(const std::string& text, InputRecord& r) {
  int kind = 0;
  unsigned channels = 0, bits = 0, format = 0, frames = 0, crc = 0;
  int used = 0;
  if (std::sscanf(text.c_str(),
                  "Side files made from: container %d, channels %u, bits %u, format %u, frames %u, sample CRC-32 "
                  "%8x\n%n",
                  &kind, &channels, &bits, &format, &frames, &crc, &used) != 6 ||
      size_t(used) != text.size()) {
    return false;
  }
  // r is assigned before the reprint check, so a false return can still leave r changed.
  r = InputRecord{kind, channels, bits, format, frames, crc};
  // Parsing what it printed must give the same text: no stray signs,
  // spaces or digits.
  return InputRecordText(r) == text;
}

SideFileLock::Result SideFileLock::Take(const std::string& lockName) {
  // The holder removes the lock file when it is done; a file opened just
  // before that removal is no longer the lock, so a lock taken on it is
  // given back and the name opened again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return kFailed;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return kBusy;
      errno = error;
      return kFailed;
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::stat(lockName.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      name_ = lockName;
      fd_ = fd;
      return kTaken;
    }
    ::close(fd);
  }
  errno = EAGAIN;
  return kFailed;
}

// The name is unlinked while the lock is still held. Whoever locks the old file after the close
// then sees it is no longer named and retries.
SideFileLock::~SideFileLock() {
  if (fd_ < 0) return;
  ::unlink(name_.c_str());
  ::close(fd_);
}

}  // namespace kest
