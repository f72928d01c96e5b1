// Decode speed: x-realtime of the decode program on one thread for a few
// minutes of dense frames with hits, the cost of its per-frame progress
// write, and the same x-realtime figure for opusdec on the same duration at
// 70 kbit/s (when opus-tools is installed), printed as a ratio.
//
//   decode_bench [seconds]        (default 180; run with OMP_NUM_THREADS=1)
#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "run_decode.h"
#include "support/kest_writer.h"
#include "support/random_frames.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Runs fn with standard output sent to /dev/null.
template <class Fn>
void Quietly(Fn fn) {
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(null);
  close(saved);
}

bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 180.0;
  const size_t frames = static_cast<size_t>(seconds * 44100.0 / 1024.0) + 3;
  omp_set_num_threads(1);

  char tmpl[] = "/tmp/kest-decode-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string vol = "/dev/shm/kest-decode-bench-" + std::to_string(getpid());
  plat::RegSetStorageRoots(dir + "/reg", vol);

  // Dense frames: most lines non-zero, hits in about a third of the parts.
  kest::test::TestRng rng(2024);
  kest::test::RandomFrameOptions o;
  o.lineDensityPercent = 70;
  o.absentLinesPercent = 2;
  o.hitPartPercent = 35;
  o.maxEscapeBits = 10;
  const auto recs = kest::test::RandomHitFrames(rng, frames, o);
  const std::string kest = dir + "/in.kest", wav = dir + "/out.wav";
  if (!kest::test::WriteKestFile(kest, recs)) return 1;
  std::printf("input: %zu frames (%.0f s), %.0f kbit/s\n", frames, seconds,
              std::filesystem::file_size(kest) * 8.0 / seconds / 1000.0);

  std::string a0 = "decode", a1 = kest, a2 = wav;
  char* args[] = {a0.data(), a1.data(), a2.data()};
  int rc = 0;
  const auto t0 = Clock::now();
  Quietly([&] { rc = RunDecode(3, args); });
  const double decodeTime = Seconds(t0, Clock::now());
  const double kestX = seconds / decodeTime;
  std::printf("decode: %.3f s, %.1fx realtime (exit %d)\n", decodeTime, kestX, rc);

  // The progress value is written before every frame: its cost per write.
  const int writes = 2000;
  const auto t1 = Clock::now();
  for (int i = 0; i < writes; ++i) {
    plat::HKEY key = nullptr;
    if (plat::RegCreateKeyExA(plat::HKEY_CURRENT_USER, "Software\\Brannok", 0, "REG_SZ", plat::REG_OPTION_VOLATILE,
                              plat::KEY_ALL_ACCESS, nullptr, &key, nullptr) == plat::ERROR_SUCCESS) {
      const uint32_t v = static_cast<uint32_t>(i);
      plat::RegSetValueExA(key, "decode_progress", 0, plat::REG_DWORD, &v, sizeof v);
      plat::RegCloseKey(key);
    }
  }
  const double perWrite = Seconds(t1, Clock::now()) / writes;
  std::printf("progress write: %.1f us each, %.2f%% of the decode time\n", perWrite * 1e6,
              100.0 * perWrite * frames / decodeTime);

  if (HaveTool("opusenc") && HaveTool("opusdec")) {
    const std::string opus = dir + "/ref.opus", back = dir + "/ref.wav";
    const std::string enc = "opusenc --quiet --bitrate 70 '" + wav + "' '" + opus + "'";
    if (std::system(enc.c_str()) == 0) {
      const std::string dec = "opusdec --quiet '" + opus + "' '" + back + "'";
      const auto t2 = Clock::now();
      const int orc = std::system(dec.c_str());
      const double opusTime = Seconds(t2, Clock::now());
      const double opusX = seconds / opusTime;
      std::printf("opusdec (70 kbit/s): %.3f s, %.1fx realtime (exit %d)\n", opusTime, opusX, orc);
      std::printf("ratio decode/opusdec: %.2f\n", kestX / opusX);
    }
  } else {
    std::printf("opusdec not installed: no comparison\n");
  }

  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(vol);
  return rc;
}
