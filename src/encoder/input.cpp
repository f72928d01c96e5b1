/*
 * Checks and opens the encoder's input, then serves it to the passes. OpenEncoderInput must
 * succeed before the other calls. RefillInput slides the two channel buffers and pads them past
 * the end of the input, and the InputDecay it is given carries the last sample values from one
 * call to the next. ReadRestOfInput finishes reading so that RecordOfInput can take the WaveFile's
 * counts. MeasureBitrate sizes a finished output against the input's frame count.
 */
#include "encoder/input.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace kest {

bool OpenEncoderInput(WaveFile& input, const char* path) {
  // Open's result is tested only after the summary and the more specific causes, so the message
  // names the first reason that applies: not a regular file, open error, empty file, then an
  // unknown format.
  const bool opened = input.Open(path) != 0;
  std::printf("Source file: \"%s\": %s\n", path, input.fileLength() != 0 ? "Ok" : "Error");
  std::fprintf(stderr, "WAV Header: \n - Channels: %i\n - Frequency: %i\n", int(input.channels()),
               int(input.sampleRate()));
  if (input.notRegular() != nullptr) {
    std::fprintf(stderr, "The input file %s is %s, not a regular file: the encoder must be able to seek in its input\n",
                 path, input.notRegular());
    return false;
  }
  if (input.openError() != 0) {
    std::fprintf(stderr, "Cannot read the input file %s: %s\n", path, std::strerror(input.openError()));
    return false;
  }
  if (input.fileLength() == 0) {
    std::fprintf(stderr, "The input file %s is empty\n", path);
    return false;
  }
  if (!opened || !input.formatFound()) {
    std::fprintf(stderr, "The input file %s is not a WAV or AIFF file that the encoder can read\n", path);
    return false;
  }
  if (input.channels() != 2) {
    std::printf("Only wavs with 2 channels are supported.\n");
    std::fprintf(stderr, "The input file %s has %u channels; the encoder needs two\n", path,
                 unsigned(input.channels()));
    return false;
  }
  if (input.sampleFormat() != WaveFile::kFormatPcm && input.sampleFormat() != WaveFile::kFormatFloat) {
    std::fprintf(stderr,
                 "The input file %s holds samples in format %u; the encoder reads PCM and IEEE float samples only\n",
                 path, unsigned(input.sampleFormat()));
    return false;
  }
  if (input.sampleRate() != 44100) {
    std::fprintf(stderr, "The input file %s is sampled at %u Hz; the encoder needs 44100 Hz\n", path,
                 unsigned(input.sampleRate()));
    return false;
  }
  if (input.totalFrames() == 0) {
    std::fprintf(stderr, "The input file %s holds no samples\n", path);
    return false;
  }
  return true;
}

InputRecord RecordOfInput(const WaveFile& input) {
  InputRecord r;
  r.kind = input.kind();
  r.channels = input.channels();
  r.bits = input.bitsPerSample();
  r.format = input.sampleFormat();
  r.frames = input.framesDone();
  r.sampleCrc = input.sampleCrc();
  return r;
}

bool ReadRestOfInput(WaveFile& input) {
  std::vector<float> left(8192), right(8192);
  // The samples land in buffers that are discarded. The loop stops once ReadFloat returns 0 or
  // less, and the read error, not the last count, decides the result.
  while (input.ReadFloat(left.data(), right.data(), int(left.size())) > 0) {
  }
  return input.readError() == 0;
}

int RefillInput(InputDecay& decay, WaveFile& input, float* const channels[2], int keep, int count) {
  // A negative size moves and reads nothing, and the call still returns 0.
  if (keep < 0 || count < 0) return 0;
  for (int ch = 0; ch < 2; ++ch) {
    // The source and destination overlap when keep exceeds count, hence memmove. With keep 2048
    // and count 1024, floats 1024..3071 move to 0..2047.
    std::memmove(channels[ch], channels[ch] + count, sizeof(float) * size_t(keep));
  }
  // At the end of the input d is below count, or 0 or less, and the loop below fills the gap.
  const int d = input.ReadFloat(channels[0] + keep, channels[1] + keep, count);
  if (d > 0) {
    // The last sample read seeds the decay, so the padding continues from where the input stops.
    for (int ch = 0; ch < 2; ++ch) decay.last[ch] = channels[ch][keep + d - 1];
  }
  for (int ch = 0; ch < 2; ++ch) {
    for (int i = keep + d; i < keep + count; ++i) {
      // Each padded sample is 999/1000 of the one before it, reckoned in long double: 1.0, 0.999,
      // 0.998001, and so on. Because decay.last persists, later calls go on decaying from the same
      // value.
      decay.last[ch] = float(static_cast<long double>(decay.last[ch]) * 999 / 1000);
      channels[ch][i] = decay.last[ch];
    }
  }
  return 0;
}

double MeasureBitrate(const std::string& outputName, uint32_t sampleRate, uint64_t frames) {
  FILE* f = std::fopen(outputName.c_str(), "rb");
  if (!f) return -1.0;
  struct stat st {};
  const bool ok = fstat(fileno(f), &st) == 0;
  std::fclose(f);
  if (!ok) return -1.0;
  // The byte count is taken as a 64-bit integer: outputs of any size measure right.
  const double bits = double(int64_t(st.st_size) * 8);
  // For example, 1,000,000 bytes over 441,000 frames at 44100 Hz gives 8,000,000 x 44100 / 441000
  // = 800,000 bit/s.
  return bits * double(sampleRate) / double(frames);
}

}  // namespace kest
