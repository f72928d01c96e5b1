#include "encoder/input.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace kest {

int OpenEncoderInput(WaveFile& input, const char* path) {
  input.Open(path);
  std::printf("Source file: \"%s\": %s\n", path, input.fileLength() != 0 ? "Ok" : "Error");
  std::fprintf(stderr, "WAV Header: \n - Channels: %i\n - Frequency: %i\n", int(input.channels()),
               int(input.sampleRate()));
  if (input.channels() != 2) {
    std::printf("Only wavs with 2 channels are supported.\n");
    return 0;
  }
  return 1;
}

int RefillInput(InputDecay& decay, WaveFile& input, float* const channels[2], int keep, int count) {
  if (keep < 0 || count < 0) return 0;
  for (int ch = 0; ch < 2; ++ch) {
    std::memmove(channels[ch], channels[ch] + count, sizeof(float) * size_t(keep));
  }
  const int d = input.ReadFloat(channels[0] + keep, channels[1] + keep, count);
  if (d > 0) {
    for (int ch = 0; ch < 2; ++ch) decay.last[ch] = channels[ch][keep + d - 1];
  }
  for (int ch = 0; ch < 2; ++ch) {
    for (int i = keep + d; i < keep + count; ++i) {
      decay.last[ch] = float(static_cast<long double>(decay.last[ch]) * 999 / 1000);
      channels[ch][i] = decay.last[ch];
    }
  }
  return 0;
}

double MeasureBitrate(const std::string& outputName, const WaveFile& input) {
  FILE* f = std::fopen(outputName.c_str(), "rb");
  if (!f) return -1.0;
  struct stat st {};
  const bool ok = fstat(fileno(f), &st) == 0;
  std::fclose(f);
  if (!ok) return -1.0;
  // The byte count is taken as a 64-bit integer: outputs of any size measure right.
  const double bits = double(int64_t(st.st_size) * 8);
  return bits * double(input.sampleRate()) / double(input.framesDone());
}

}  // namespace kest
