// Decode speed and memory against other decoders, on the same audio.
//
// Whole process: `decode`, oggdec (Vorbis), opusdec (Opus) and
// `ffmpeg -threads 1` (AAC) each decode the same 60 s of music-like stereo
// audio coded at about 70 kbit/s, pinned to one core; the table gives the
// median CPU time (user + system) and wall time of several runs, the peak
// resident memory, and each peer's CPU time as a ratio to decode's. Peers
// that are not installed are left out.
//
// Without start-up: the decode program runs in this process on the same
// file several times after a first run, so process start-up, loading and
// table building are left out; the figure is the median x-realtime.
//
// Also: the cost of one progress write (the program writes one per frame).
//
//   decode_bench [--kest in.kest --wav in.wav] [--runs N] [--decoder path]
//
// Without --kest the bench makes its input: a 60 s music-like WAV (tones
// with note changes and decays, noise bursts for transients), coded with
// the blockcoder program beside this one (mode 0; this takes a few
// minutes). --wav names the WAV the peers encode (default: the generated
// one). --decoder runs another build of the decode program in the whole-
// process table (for a before/after comparison). Run on an otherwise quiet core for meaningful figures; ratios are
// what carries over between machines.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "run_decode.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// CPU time of this process so far (user and system), in seconds.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs argv pinned to `cpu` with standard output and error discarded.
struct RunResult {
  bool ok = false;
  double cpu = 0, wall = 0;  // seconds
  long peakKb = 0;
};
RunResult RunPinned(const std::vector<std::string>& args, int cpu) {
  RunResult r;
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid) return r;
  r.wall = Seconds(t0, Clock::now());
  r.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
  r.peakKb = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// 16-bit stereo 44100 Hz music-like signal: two voices of tones whose notes
// change every half second and decay, a frequency-modulated partial, and
// noise bursts with a fast decay as drums.
bool WriteMusicWav(const std::string& path, double seconds) {
  const uint32_t n = static_cast<uint32_t>(seconds * 44100.0);
  std::vector<uint8_t> out(44 + size_t{n} * 4);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  std::memcpy(out.data(), "RIFF", 4);
  put32(4, 36 + n * 4);
  std::memcpy(out.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put32(20, 1 | (2u << 16));
  put32(24, 44100);
  put32(28, 176400);
  put32(32, 4 | (16u << 16));
  std::memcpy(out.data() + 36, "data", 4);
  put32(40, n * 4);
  const double pi = std::numbers::pi;
  uint32_t noise = 12345;
  auto white = [&noise]() {
    noise = noise * 1664525u + 1013904223u;
    return static_cast<double>(noise >> 8) / 16777216.0 - 0.5;
  };
  double ph[4] = {0, 0, 0, 0};
  for (uint32_t i = 0; i < n; ++i) {
    const double t = i / 44100.0;
    const double fa = 220.0 * std::exp2(std::floor(std::fmod(t * 2.0, 7.0)) / 7.0);
    const double fb = 330.0 * std::exp2(std::floor(std::fmod(t * 2.0 + 1.0, 7.0)) / 7.0);
    const double fc = 440.0 * std::exp2(std::floor(std::fmod(t * 3.0, 5.0)) / 5.0);
    ph[0] += 2 * pi * fa / 44100.0;
    ph[1] += 2 * pi * fb / 44100.0;
    ph[2] += 2 * pi * fc / 44100.0;
    ph[3] += 2 * pi * (1320.0 + 40.0 * std::sin(2 * pi * 5 * t)) / 44100.0;
    const double l = 0.25 * std::sin(ph[0]) * std::exp(-3.0 * std::fmod(t, 0.5)) +
                     0.12 * std::sin(ph[2]) * (0.6 + 0.4 * std::sin(2 * pi * 0.3 * t)) + 0.08 * std::sin(ph[3]) +
                     0.3 * white() * std::exp(-40.0 * std::fmod(t, 0.25));
    const double r = 0.22 * std::sin(ph[1]) * std::exp(-2.5 * std::fmod(t, 0.5)) +
                     0.1 * std::sin(2 * ph[2] + 2 * std::sin(2 * pi * 3 * t)) +
                     0.3 * white() * std::exp(-35.0 * std::fmod(t, 0.375));
    const auto s16 = [](double v) {
      return static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32000.0)));
    };
    const uint16_t a = s16(l), b = s16(r);
    out[44 + 4 * size_t{i}] = static_cast<uint8_t>(a);
    out[45 + 4 * size_t{i}] = static_cast<uint8_t>(a >> 8);
    out[46 + 4 * size_t{i}] = static_cast<uint8_t>(b);
    out[47 + 4 * size_t{i}] = static_cast<uint8_t>(b >> 8);
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool wrote = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  return std::fclose(f) == 0 && wrote;
}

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

}  // namespace

int main(int argc, char** argv) {
  std::string kestIn, wavIn, decoderPath;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--kest")) kestIn = argv[i + 1];
    else if (!std::strcmp(argv[i], "--wav")) wavIn = argv[i + 1];
    else if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--decoder")) decoderPath = argv[i + 1];
  }
  const std::string here = std::filesystem::canonical("/proc/self/exe").parent_path().string();

  char tmpl[] = "/tmp/kest-decode-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string vol = dir + "/volatile";
  plat::RegSetStorageRoots(dir + "/reg", vol);  // children inherit the roots

  if (wavIn.empty()) {
    wavIn = dir + "/music.wav";
    if (!WriteMusicWav(wavIn, 60.0)) return 1;
  }
  if (kestIn.empty()) {
    std::printf("coding %s with blockcoder (mode 0)...\n", wavIn.c_str());
    std::fflush(stdout);
    const std::string out = dir + "/music.kest";
    if (!Shell("cd '" + dir + "' && '" + here + "/blockcoder' '" + wavIn + "' '" + out + "' 0")) return 1;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ".kest") kestIn = e.path().string();
    if (kestIn.empty()) return 1;
  }
  const double seconds = static_cast<double>(std::filesystem::file_size(wavIn) - 44) / 176400.0;
  std::printf("input: %.1f s, decode's file %.1f kbit/s\n", seconds,
              std::filesystem::file_size(kestIn) * 8.0 / seconds / 1000.0);

  // One core for every child: the one this process runs on.
  const int cpu = std::max(0, sched_getcpu());
  struct Peer {
    std::string name;
    std::string coded;                  // coded file
    std::vector<std::string> decodeCmd;  // decoding command
    std::string encodeCmd;              // shell command making `coded`
  };
  const std::string back = dir + "/back.wav";
  std::vector<Peer> peers;
  if (decoderPath.empty()) decoderPath = here + "/decode";
  peers.push_back({"decode", kestIn, {decoderPath, kestIn, back}, ""});
  if (HaveTool("oggenc") && HaveTool("oggdec"))
    peers.push_back({"oggdec (Vorbis ~70 kbit/s)", dir + "/p.ogg", {"oggdec", "-Q", "-o", back, dir + "/p.ogg"},
                     "oggenc -Q -b 70 -o '" + dir + "/p.ogg' '" + wavIn + "'"});
  if (HaveTool("opusenc") && HaveTool("opusdec"))
    peers.push_back({"opusdec (Opus 70 kbit/s cvbr)", dir + "/p.opus",
                     {"opusdec", "--quiet", dir + "/p.opus", back},
                     "opusenc --quiet --cvbr --bitrate 70 '" + wavIn + "' '" + dir + "/p.opus'"});
  if (HaveTool("ffmpeg"))
    peers.push_back({"ffmpeg -threads 1 (AAC 70 kbit/s)", dir + "/p.m4a",
                     {"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", dir + "/p.m4a", "-y", back},
                     "ffmpeg -nostdin -v error -i '" + wavIn + "' -c:a aac -b:a 70k -y '" + dir + "/p.m4a'"});

  std::printf("\nwhole process, one core, median of %d runs:\n", runs);
  std::printf("| decoder | kbit/s | CPU s | wall s | CPU against decode | peak memory |\n");
  std::printf("|---|---|---|---|---|---|\n");
  double decodeCpu = 0;
  for (const Peer& p : peers) {
    if (!p.encodeCmd.empty() && !Shell(p.encodeCmd)) {
      std::printf("| %s | coding failed | | | | |\n", p.name.c_str());
      continue;
    }
    std::vector<double> cpuT, wallT;
    long peak = 0;
    bool ok = true;
    RunPinned(p.decodeCmd, cpu);  // warm the page cache
    for (int r = 0; r < runs && ok; ++r) {
      const RunResult rr = RunPinned(p.decodeCmd, cpu);
      ok = rr.ok;
      cpuT.push_back(rr.cpu);
      wallT.push_back(rr.wall);
      peak = std::max(peak, rr.peakKb);
    }
    if (!ok) {
      std::printf("| %s | | failed | | | |\n", p.name.c_str());
      continue;
    }
    const double c = Median(cpuT);
    if (p.name == "decode") decodeCpu = c;
    const double ratio = c / decodeCpu;
    const double kbps = std::filesystem::file_size(p.coded) * 8.0 / seconds / 1000.0;
    std::printf("| %s | %.1f | %.3f | %.3f | %s | %.1f MB |\n", p.name.c_str(), kbps, c, Median(wallT),
                p.name == "decode" ? "1"
                                   : (ratio >= 1 ? std::to_string(ratio).substr(0, 4) + "x slower"
                                                 : std::to_string(1 / ratio).substr(0, 4) + "x faster")
                                         .c_str(),
                peak / 1024.0);
  }

  // Without process start-up: the program in this process, after a first
  // run that builds every table.
  {
    std::string a0 = "decode", a1 = kestIn, a2 = back;
    char* args[] = {a0.data(), a1.data(), a2.data()};
    Quietly([&] { RunDecode(3, args); });
    std::vector<double> cpuT, wallT;
    for (int r = 0; r < runs; ++r) {
      const double c0 = CpuSeconds();
      const auto t0 = Clock::now();
      Quietly([&] { RunDecode(3, args); });
      wallT.push_back(Seconds(t0, Clock::now()));
      cpuT.push_back(CpuSeconds() - c0);
    }
    const double c = Median(cpuT);
    std::printf("\nwithout start-up (in process, after a first run), median of %d: CPU %.3f s (wall %.3f s) per %.0f s, "
                "%.0fx realtime\n",
                runs, c, Median(wallT), seconds, seconds / c);
  }

  // The progress value is written before every frame: its cost per write.
  {
    const int writes = 20000;
    const double c1 = CpuSeconds();
    for (int i = 0; i < writes; ++i) {
      plat::HKEY key = nullptr;
      if (plat::RegCreateKeyExA(plat::HKEY_CURRENT_USER, "Software\\Brannok", 0, "REG_SZ",
                                plat::REG_OPTION_VOLATILE, plat::KEY_ALL_ACCESS, nullptr, &key,
                                nullptr) == plat::ERROR_SUCCESS) {
        const uint32_t v = static_cast<uint32_t>(i);
        plat::RegSetValueExA(key, "decode_progress", 0, plat::REG_DWORD, &v, sizeof v);
        plat::RegCloseKey(key);
      }
    }
    const double perWrite = (CpuSeconds() - c1) / writes;
    const double frames = seconds * 44100.0 / 1024.0;
    std::printf("progress write: %.2f us CPU each, %.1f ms per %.0f s of audio\n", perWrite * 1e6,
                perWrite * frames * 1e3, seconds);
  }

  std::filesystem::remove_all(dir);
  return 0;
}
