// The writing half of the encoder's audio file class: a RIFF/WAVE file of
// integer or float samples with its LIST/INFO tags, the header written
// again at Close with the lengths then known.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "encoder/wave_file.h"
#include "platform/byte_order.h"

namespace kest {
namespace {

// Appends the four characters of a chunk identifier. id must point at at least four bytes, and no
// terminator is written.
void PutId(std::vector<uint8_t>& out, const char* id) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(id[i]));
}

}  // namespace

// Any open file is closed first. On failure the object stays closed and 0 is returned. The data
// offset is 44: 12 bytes of RIFF head, a 24-byte "fmt " chunk and the 8-byte data chunk head.
int WaveFile::Create(const char* path) {
  Close();
  FILE* f = path ? std::fopen(path, "wb") : nullptr;
  if (!f) return 0;
  file_ = f;
  writing_ = true;
  reading_ = false;
  kind_ = kRiffWave;
  floatSamples_ = false;
  dataBytesRead_ = framesDone_ = totalFrames_ = 0;
  fileLength_ = 0;
  dataStart_ = 44;
  dataSize_ = 0;
  sampleFormat_ = kFormatPcm;
  bytesWritten_ = 0;
  bufPos_ = bufFill_ = 0;
  RecomputeFormat();
  return 1;
}

// Once a frame is written, the buffered and stored bytes use the current layout, so rate, channels
// and width stay fixed from then on. A reader's format is fixed by its file.
bool WaveFile::FormatLocked() const { return reading_ || (writing_ && framesDone_ > 0); }

int WaveFile::SetRate(int rate) {
  if (!FormatLocked()) {
    // A negative rate is stored as 0. The return value is the rate in force, changed or not.
    sampleRate_ = uint32_t(std::max(rate, 0));
    RecomputeFormat();
  }
  return int(sampleRate_);
}

int WaveFile::SetChannels(int channels) {
  // Only one or two channels are allowed; other values change nothing. No frame is written yet, so
  // dropping the buffer loses no samples.
  if (!FormatLocked() && channels >= 1 && channels <= 2) {
    channels_ = uint16_t(channels);
    buffer_.reset();
    RecomputeFormat();
  }
  return channels_;
}

int WaveFile::SetBits(int bits) {
  if (!FormatLocked() && bits >= 8 && bits <= 32) {
    bitsPerSample_ = uint16_t(bits);
    buffer_.reset();
    RecomputeFormat();
  }
  return bitsPerSample_;
}

void WaveFile::SetLength(int32_t length) {
  // Zero and negative lengths are ignored.
  if (length > 0) length_ = length;
}

void WaveFile::Rewind() {
  if (!file_) return;
  framesDone_ = dataBytesRead_ = bytesWritten_ = 0;
  sampleCrc_ = 0;
  bufPos_ = bufFill_ = 0;
  // A reader starts again at its first sample, a writer at the file start.
  fseeko(file_, reading_ ? off_t(dataStart_) : 0, SEEK_SET);
  std::fflush(file_);
}

bool WaveFile::FlushWrite() {
  if (bufFill_ == 0) return true;
  // Samples go at 44 plus the bytes already written, so they follow the header whatever position
  // WriteHeader or Rewind left.
  bool ok = fseeko(file_, off_t(44) + off_t(bytesWritten_), SEEK_SET) == 0 &&
            std::fwrite(buffer_.get(), 1, bufFill_, file_) == bufFill_;
  bytesWritten_ += bufFill_;
  bufFill_ = 0;
  return ok;
}

// Samples are stored little-endian in their low BytesPerSample bytes: -2 at 16 bits is 0xFFFFFFFE,
// written as FE FF. The buffer is flushed first when the sample would not fit.
void WaveFile::PutSample(uint32_t value) {
  const uint32_t b = BytesPerSample();
  if (bufFill_ + b > bufCapacity_) FlushWrite();
  for (uint32_t i = 0; i < b; ++i) buffer_[bufFill_++] = uint8_t(value >> (8 * i));
}

int WaveFile::WriteFloat(const float* left, const float* right, int n) {
  if (!writing_ || !file_ || n <= 0) return 0;
  EnsureBuffer();
  const double top = std::ldexp(1.0, bitsPerSample_ - 1);
  for (int f = 0; f < n; ++f) {
    for (uint32_t c = 0; c < channels_; ++c) {
      const float x = (c == 0 || !right) ? left[f] : right[f];
      // At 16 bits, top is 32768, so 1.0 gives 32767 and -0.5 gives -16383.5, rounded half away
      // from zero to -16384. NaN gives 0, and anything beyond full scale is clamped to [-32768,
      // 32767].
      double s = double(x) * (top - 1.0);
      s = std::isnan(s) ? 0.0 : std::trunc(s + (s < 0 ? -0.5 : 0.5));
      s = std::clamp(s, -top, top - 1.0);
      uint32_t v = uint32_t(int64_t(s));
      // 8-bit WAV samples are unsigned, so the value is offset by 128: 0 is stored as 128 and -128
      // as 0.
      if (bitsPerSample_ <= 8) v += 128u;
      PutSample(v);
    }
  }
  framesDone_ += uint32_t(n);
  return n;
}

int WaveFile::WriteInt(const int32_t* left, const int32_t* right, int n) {
  if (!writing_ || !file_ || n <= 0) return 0;
  EnsureBuffer();
  for (int f = 0; f < n; ++f) {
    for (uint32_t c = 0; c < channels_; ++c) {
      const int32_t x = (c == 0 || !right) ? left[f] : right[f];
      // The arithmetic shift keeps the top bitsPerSample_ bits of a left-aligned sample; at 24
      // bits, 0x12345600 becomes 0x123456.
      uint32_t v = uint32_t(x >> (32 - bitsPerSample_));
      if (bitsPerSample_ <= 8) v += 128u;
      PutSample(v);
    }
  }
  framesDone_ += uint32_t(n);
  return n;
}

int WaveFile::WriteHeader() {
  if (!writing_ || !file_) return 0;
  bool ok = true;
  if (buffer_) ok = FlushWrite();
  const uint32_t dataBytes = bytesWritten_;
  // An odd-sized data chunk gets one pad byte so the LIST chunk starts on an even offset; the data
  // chunk's own size leaves the pad out.
  const uint32_t pad = dataBytes & 1u;
  std::vector<uint8_t> list;
  for (int t = 0; t < kTagCount; ++t) {
    // Unset tags are skipped, and the LIST/INFO head is added only with the first set tag, so a
    // file without tags has no LIST chunk.
    if (!tags_[t]) continue;
    if (list.empty()) {
      PutId(list, "LIST");
      plat::AppendLe32(list, 0);
      PutId(list, "INFO");
    }
    const std::string& text = *tags_[t];
    PutId(list, kTagIds[t]);
    // An entry's size counts its text and terminating zero but not the pad byte that keeps the
    // next entry even. "Bob" takes 4 + 4 + 4 = 12 bytes.
    plat::AppendLe32(list, uint32_t(text.size() + 1));
    list.insert(list.end(), text.begin(), text.end());
    list.push_back(0);
    if (list.size() & 1) list.push_back(0);
  }
  if (!list.empty()) {
    // The LIST size leaves out its own 8-byte identifier and size field.
    const uint32_t listSize = uint32_t(list.size() - 8);
    for (int i = 0; i < 4; ++i) list[4 + i] = uint8_t(listSize >> (8 * i));
  }
  std::vector<uint8_t> head;
  PutId(head, "RIFF");
  // 36 covers "WAVE", the 24-byte "fmt " chunk and the 8-byte data chunk head; 1000 data bytes and
  // no tags give 1036.
  plat::AppendLe32(head, 36u + dataBytes + pad + uint32_t(list.size()));
  PutId(head, "WAVE");
  PutId(head, "fmt ");
  plat::AppendLe32(head, 16);
  plat::AppendLe16(head, formatTag_);
  plat::AppendLe16(head, channels_);
  plat::AppendLe32(head, sampleRate_);
  plat::AppendLe32(head, byteRate_);
  plat::AppendLe16(head, blockAlign_);
  plat::AppendLe16(head, bitsPerSample_);
  PutId(head, "data");
  plat::AppendLe32(head, dataBytes);
  ok = ok && fseeko(file_, 0, SEEK_SET) == 0 && std::fwrite(head.data(), 1, head.size(), file_) == head.size();
  // The tags follow the samples and their pad byte.
  ok = ok && fseeko(file_, off_t(44) + off_t(dataBytes), SEEK_SET) == 0;
  if (ok && pad) ok = std::fputc(0, file_) != EOF;
  if (ok && !list.empty()) ok = std::fwrite(list.data(), 1, list.size(), file_) == list.size();
  return ok ? 1 : 0;
}

}  // namespace kest
