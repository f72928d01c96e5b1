/*
 * Writes the encoder's debug dumps: 8-bit and 16-bit WAV files of per-frame values, a grey 8-bit
 * bitmap with one row of quantiser indices per frame, a run log and a per-pass correction log.
 * Each WAV and the bitmap get their header at open with a zero length. When finished, the header
 * is written again after a seek to the start, with counts from frames_, which OpenDebugFiles or
 * OpenSmoothingFiles resets and each dumped frame or smoothing sample raises. A file that failed
 * to open is skipped by every later write, and only the first failure is kept in problem_.
 */
#include "encoder/debug_dumps.h"
#include "platform/byte_order.h"
#include "platform/staged_output.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>

namespace kest {
namespace {

constexpr uint32_t kDumpRate = 44100;
constexpr int kBmpWidth = 64;
constexpr int kBmpBits = 8;
constexpr uint32_t kModeBytes = 1024;  // bytes per frame in each mode WAV
constexpr uint32_t kHitBytes = 1024;   // 512 stereo byte pairs per frame

const char* const kModeSuffixes[4] = {"_man", "_rkt", "_rkt2", "_energy"};
const char* const kSmoothNames[3] = {"%s_sm_man.wav", "%s_sm_bitr.wav", "%s_sm_corr.wav"};


// The first call measures the length with a null buffer. The size + 1 lets snprintf put its
// terminator in the slot after the string's last character, so no character is cut. A negative
// length gives an empty string.
std::string Format(const char* pattern, const std::string& base) {
  const int n = std::snprintf(nullptr, 0, pattern, base.c_str());
  std::string out(size_t(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, pattern, base.c_str());
  return out;
}
std::string Format(const char* pattern, const std::string& base, int value) {
  const int n = std::snprintf(nullptr, 0, pattern, base.c_str(), value);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, pattern, base.c_str(), value);
  return out;
}

// Truncation of x to an integer; values outside the 32-bit range are held
// at its ends and a value that is not a number gives 0.
int32_t TruncToInt(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return int32_t(x);
}

}  // namespace

// Returns 0 on success and 1 on a failed seek or short write. As an example, 100 samples of 2
// bytes in 2 channels give align 4, data 400, a RIFF size of 436 and a byte rate of 176400.
int WriteWavHeader(FILE* file, uint32_t samples, int bytesPerSample, int channels) {
  uint8_t h[44];
  const uint32_t align = uint32_t(channels * bytesPerSample);
  const uint32_t data = samples * align;
  std::memcpy(h, "RIFF", 4);
  plat::StoreLe32(h + 4, data + 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  plat::StoreLe32(h + 16, 16);
  plat::StoreLe16(h + 20, 1);
  plat::StoreLe16(h + 22, uint32_t(channels));
  plat::StoreLe32(h + 24, kDumpRate);
  plat::StoreLe32(h + 28, align * kDumpRate);
  plat::StoreLe16(h + 32, align);
  plat::StoreLe16(h + 34, uint32_t(8 * bytesPerSample));
  std::memcpy(h + 36, "data", 4);
  plat::StoreLe32(h + 40, data);
  if (std::fseek(file, 0, SEEK_SET) != 0) return 1;
  return std::fwrite(h, 1, sizeof h, file) == sizeof h ? 0 : 1;
}

// With height 0 the image size is 0. Rows of 64 bytes at 8 bits are already a multiple of 4 bytes,
// so the image size needs no row padding. For width 64, height 100 and 8 bits, the image is 6400
// bytes and the pixel data starts at 54 + 1024 = 1078.
int WriteGreyBmpHeader(FILE* file, int width, int height, int bits) {
  const uint32_t palette = bits == 8 ? 1024u : 0u;
  const uint32_t image = uint32_t(height) * uint32_t(width) * uint32_t(bits) / 8u;
  uint8_t h[54] = {};
  h[0] = 'B';
  h[1] = 'M';
  plat::StoreLe32(h + 2, 54 + palette + image);
  plat::StoreLe32(h + 10, 54 + palette);
  plat::StoreLe32(h + 14, 40);
  plat::StoreLe32(h + 18, uint32_t(width));
  plat::StoreLe32(h + 22, uint32_t(height));
  plat::StoreLe16(h + 26, 1);
  plat::StoreLe16(h + 28, uint32_t(bits));
  plat::StoreLe32(h + 34, image);
  if (std::fseek(file, 0, SEEK_SET) != 0) return 1;
  int shortWrite = std::fwrite(h, 1, sizeof h, file) == sizeof h ? 0 : 1;
  if (palette) {
    uint8_t ramp[1024];
    // Palette entry i holds i in blue, green and red, so pixel value i shows as grey level i.
    for (uint32_t i = 0; i < 256; ++i) plat::StoreLe32(ramp + 4 * i, i | i << 8 | i << 16);
    if (std::fwrite(ramp, 1, sizeof ramp, file) != sizeof ramp) shortWrite = 1;
  }
  return shortWrite;
}

// Each of the 32 slots covers 32 bytes, which are 16 stereo pairs. A slot is filled in a channel's
// byte of each pair when it equals that channel's present slot1 or slot2. For example, channel 1
// with slot1 = 3 sets bytes 97, 99, ..., 127.
void HitSlotBytes(const MdctInterfaceData& record, uint8_t out[1024]) {
  std::memset(out, 0, kHitBytes);
  const uint8_t v = record.hitCandidate ? 120 : 70;
  for (int ch = 0; ch < 2; ++ch) {
    const HitData& hit = record.hitData[ch];
    const int s1 = hit.hasPart1 ? hit.slot1 : -1;
    const int s2 = hit.hasPart2 ? hit.slot2 : -1;
    for (int s = 0; s < 32; ++s) {
      if (s != s1 && s != s2) continue;
      for (int j = 0; j < 16; ++j) out[s * 32 + j * 2 + ch] = v;
    }
  }
}

DebugDumps::~DebugDumps() {
  for (Dump& d : wav_) Close(d);
  for (Dump& d : smooth_) Close(d);
  Close(bmp_);
  Close(log_);
  Close(corr_);
}

void DebugDumps::Fail(const Dump& d) {
  // errno is taken before the message is built, since building the string may change it.
  const int error = errno;
  if (problem_.empty()) problem_ = "Cannot write " + d.name + ": " + std::strerror(error);
  // A dump into a pipe whose reader has gone ends the run as SIGPIPE does.
  if (error == EPIPE) plat::EndForBrokenPipe();
}

// Any file the Dump still holds is closed first. The name is set before fopen so that Fail can
// report it.
void DebugDumps::Open(Dump& d, const std::string& name, const char* mode) {
  Close(d);
  d.name = name;
  d.f = std::fopen(name.c_str(), mode);
  if (!d.f) Fail(d);
}

void DebugDumps::OpenWav(Dump& d, const std::string& name, int bytesPerSample, int channels) {
  Open(d, name, "wb");
  if (d.f && WriteWavHeader(d.f, 0, bytesPerSample, channels) != 0) Fail(d);
}

void DebugDumps::Put(Dump& d, const void* bytes, size_t n) {
  if (d.f && std::fwrite(bytes, 1, n, d.f) != n) Fail(d);
}

void DebugDumps::Printf(Dump& d, const char* format, ...) {
  if (!d.f) return;
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(d.f, format, args);
  va_end(args);
  if (written < 0) Fail(d);
}

void DebugDumps::FinishWav(Dump& d, uint32_t samples, int bytesPerSample, int channels) {
  if (!d.f) return;
  if (WriteWavHeader(d.f, samples, bytesPerSample, channels) != 0) Fail(d);
  Close(d);
}

void DebugDumps::Close(Dump& d) {
  if (!d.f) return;
  // A write error held in the stream's buffer shows up only here, so a failed fclose is reported
  // as well.
  if (std::fclose(d.f) != 0) Fail(d);
  d.f = nullptr;
}

// Only pass 0 opens the log and the up/down, mode and hit WAVs. CloseDebugFiles finishes these
// WAVs, so later passes skip them. Names use pass + 1, so pass 0 writes _p1.
void DebugDumps::OpenDebugFiles(const std::string& base, int pass) {
  frames_ = 0;
  if (pass == 0) {
    OpenWav(wav_[kHfg], Format("%s_hfg.wav", base), 1, 1);
    Open(log_, Format("%s_log.txt", base), "w");
    for (int i = 0; i < 4; ++i) OpenWav(wav_[kMan + i], Format("%s", base) + kModeSuffixes[i] + ".wav", 1, 1);
    OpenWav(wav_[kHit], Format("%s_hit.wav", base), 1, 2);
  }
  // A pass's bitmap and quantiser WAV replace those of an earlier pass that
  // were not closed (a run without a first pass leaves them open).
  Open(bmp_, Format("%s_qmdct_p%i.bmp", base, pass + 1), "wb");
  if (bmp_.f && WriteGreyBmpHeader(bmp_.f, kBmpWidth, 0, kBmpBits) != 0) Fail(bmp_);
  OpenWav(wav_[kQuants], Format("%s_quants_p%i.wav", base, pass + 1), 2, 2);
}

void DebugDumps::DumpFrameDebug(const MdctInterfaceData& record, const float quants[2], const int modes[4]) {
  const uint8_t upDown[2] = {uint8_t(uint32_t(record.cmpUpDown[0])), uint8_t(uint32_t(record.cmpUpDown[1]))};
  Put(wav_[kHfg], upDown, sizeof upDown);
  for (int i = 0; i < 4; ++i) {
    uint8_t b[kModeBytes];
    // Each mode fills 1024 bytes at modes[i] + 128, as 8-bit WAV samples centre on 128. Mode 3,
    // for example, gives 131.
    std::memset(b, uint8_t(uint32_t(modes[i]) + 128u), sizeof b);
    Put(wav_[kMan + i], b, sizeof b);
  }
  uint8_t row[kBmpWidth];
  for (int c = 0; c < 2; ++c) {
    for (int b = 0; b < 32; ++b) row[c * 32 + b] = uint8_t(uint32_t(record.quantIndex[c][b]));
  }
  Put(bmp_, row, sizeof row);
  uint8_t q[4];
  // The scale factor is stored as a 16-bit sample at 8192 per unit, so 0.5 becomes 4096.
  plat::StoreLe16(q, uint32_t(TruncToInt(double(quants[0]) * 8192.0)));
  plat::StoreLe16(q + 2, uint32_t(TruncToInt(double(quants[1]) * 8192.0)));
  Put(wav_[kQuants], q, sizeof q);
  uint8_t hits[kHitBytes];
  HitSlotBytes(record, hits);
  Put(wav_[kHit], hits, sizeof hits);
  ++frames_;
}

// The counts match what DumpFrameDebug wrote per frame. That is n two-byte up/down samples, n ×
// 1024 mono mode samples, and n × 512 stereo hit samples. The log stays open between passes with
// one line per pass and is closed only when final is set.
void DebugDumps::CloseDebugFiles(bool final, int pass, double bitrate, const std::string& base) {
  const uint32_t n = frames_;
  FinishWav(wav_[kHfg], n, 1, 2);
  for (int i = 0; i < 4; ++i) FinishWav(wav_[kMan + i], n * kModeBytes, 1, 1);
  if (bmp_.f) {
    if (WriteGreyBmpHeader(bmp_.f, kBmpWidth, int(n), kBmpBits) != 0) Fail(bmp_);
    Close(bmp_);
  }
  FinishWav(wav_[kQuants], n, 2, 2);
  FinishWav(wav_[kHit], n * (kHitBytes / 2), 1, 2);
  if (log_.f) {
    if (final) {
      Close(log_);
    } else {
      Printf(log_, "%s, Pass: %i, Bitrate: %lf\n", base.c_str(), pass + 1, bitrate);
      if (std::fflush(log_.f) != 0) Fail(log_);
    }
  }
}

void DebugDumps::OpenSmoothingFiles(const std::string& base) {
  frames_ = 0;
  for (int i = 0; i < kSmoothCount; ++i) OpenWav(smooth_[i], Format(kSmoothNames[i], base), 1, 1);
}

void DebugDumps::WriteSmoothingSample(int mode, double multiplier, double ratio) {
  // Ratio 1 maps to byte 128, and each 1/128 above or below moves it by one, held within 1..255.
  // Ratio 1.5 gives 192. Mode bytes step by 24 around 128, so mode 0 gives 32 and mode 8 gives
  // 224. The multiplier 1.0 gives 128.
  double d = std::trunc((ratio - 1.0) * 128.0);
  if (std::isnan(d)) d = 0.0;
  if (d > 127.0) d = 127.0;
  if (d < -127.0) d = -127.0;
  const uint8_t bytes[kSmoothCount] = {
      uint8_t(uint32_t((mode - 4) * 24 + 128)),
      uint8_t(uint32_t(int32_t(d) + 128)),
      uint8_t(uint32_t(TruncToInt(multiplier * 128.0))),
  };
  for (int i = 0; i < kSmoothCount; ++i) Put(smooth_[i], &bytes[i], 1);
  ++frames_;
}

void DebugDumps::CloseSmoothingFiles() {
  for (Dump& d : smooth_) FinishWav(d, frames_, 1, 1);
}

void DebugDumps::OpenCorrLog(const std::string& base, int pass) {
  Open(corr_, Format("%s_corr_%i.txt", base, pass), "w");
}

void DebugDumps::CurveLogLine(int frame, int mode, int32_t wsize, double ratio, int ratioClass,
                              double multiplier) {
  // Classes 0..2 are marked '<', class 3 '=' and classes 4..6 '>'. wsize >> 4 undoes the factor 16
  // that weight 2048 gives, so 16000 prints as 1000.
  const char mark = ratioClass <= 2 ? '<' : ratioClass == 3 ? '=' : '>';
  Printf(corr_, "Fr N, %i, man, %i, size, %i, curr/full, %lf, corr state '%c', corr mult, %lf\n", frame, mode,
         wsize >> 4, ratio, mark, multiplier);
}

void DebugDumps::PassLogLine(int size) {
  // Each line holds the size and that size × 8 × 44100 / 1024, so 400 prints 137812.5.
  Printf(corr_, "%i, %lf\n", size, double(size) * 8.0 * 44100.0 / 1024.0);
}

void DebugDumps::CloseCorrLog() { Close(corr_); }

}  // namespace kest
