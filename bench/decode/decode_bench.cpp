// Decode speed and memory against other decoders, on the same audio.
//
// Every decoder decodes a long and a short input (by default 300 s of
// music-like sound and its first second; --long and --short take real music,
// e.g. 5 minutes and 1 s of it), coded at about 70 kbit/s (FLAC, lossless,
// as a reference). The figures are net of each program's start-up: the
// difference between the long and the short input's cost over the
// difference of their lengths, in ms per audio second, as the median over
// rounds in which every decoder runs in turn (interleaved, so that a change
// in the machine's load touches all alike).
//
// One core: each decoder pinned to the core this bench runs on (as taskset
// does), CPU time (user + system), with its ratio to decode's; `decode` with
// one thread. Default threads: decode's wall time with the default thread
// count and with one thread, unpinned, against the peers' one-core CPU.
// Also the peak memory of each, and what the progress value costs.
//
//   decode_bench [--long in.wav --short in.wav] [--runs N] [--decoder path]
//
// --decoder adds another build of the decode program to every table (for a
// before/after comparison in the same rounds). Peers that are not installed
// are left out (apt-get install vorbis-tools opus-tools flac ffmpeg). Quote
// medians and ratios, with the machine's load (printed); take final figures
// on a quiet machine.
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

// Runs argv with standard output and error discarded, pinned to `cpu`
// (unpinned when it is negative), with OMP_NUM_THREADS set to `threads`
// (left as it is when 0).
struct RunResult {
  bool ok = false;
  double cpu = 0, wall = 0;  // seconds
  long peakKb = 0;
};
RunResult Run(const std::vector<std::string>& args, int cpu, int threads = 0) {
  RunResult r;
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    if (threads > 0) setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1);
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

struct Peer {
  std::string name;
  std::vector<std::string> decode;  // decoding command, {in} and {out} replaced
  std::string encode;               // shell command making {out} from {in}
  std::string ext;                  // coded file's extension
  std::string coded[2];             // the long and the short input, coded
};

std::vector<std::string> Fill(const std::vector<std::string>& cmd, const std::string& in, const std::string& out) {
  std::vector<std::string> r;
  for (std::string a : cmd) {
    if (a == "{in}") a = in;
    if (a == "{out}") a = out;
    r.push_back(a);
  }
  return r;
}

std::string FillShell(std::string cmd, const std::string& in, const std::string& out) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}})
    for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, key.size(), "'" + value + "'");
  return cmd;
}

double LoadAverage() {
  double l = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

// Net cost per audio second (ms) of each round: (long - short) / (length
// difference); the median over the rounds.
double NetMs(const std::vector<double>& longRuns, const std::vector<double>& shortRuns, double seconds) {
  std::vector<double> net;
  for (size_t i = 0; i < longRuns.size() && i < shortRuns.size(); ++i)
    net.push_back((longRuns[i] - shortRuns[i]) / seconds * 1e3);
  return Median(net);
}

std::string Ratio(double peer, double ours) {
  char s[32];
  std::snprintf(s, sizeof s, "%.2f", peer / ours);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string longWav, shortWav, otherDecoder;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--long")) longWav = argv[i + 1];
    else if (!std::strcmp(argv[i], "--short")) shortWav = argv[i + 1];
    else if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--decoder")) otherDecoder = argv[i + 1];
  }
  const std::string here = std::filesystem::canonical("/proc/self/exe").parent_path().string();

  char tmpl[] = "/tmp/kest-decode-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  plat::RegSetStorageRoots(dir + "/reg", dir + "/volatile");  // children inherit the roots

  if (longWav.empty() != shortWav.empty()) {
    std::fprintf(stderr, "decode_bench: --long and --short go together\n");
    return 1;
  }
  if (longWav.empty()) {
    longWav = dir + "/long.wav";
    shortWav = dir + "/short.wav";
    if (!WriteMusicWav(longWav, 300.0) || !WriteMusicWav(shortWav, 1.0)) return 1;
  }
  const std::string wavs[2] = {longWav, shortWav};
  double seconds[2];
  for (int k = 0; k < 2; ++k) seconds[k] = static_cast<double>(std::filesystem::file_size(wavs[k]) - 44) / 176400.0;
  const double netSeconds = seconds[0] - seconds[1];
  if (netSeconds <= 0) {
    std::fprintf(stderr, "decode_bench: the long input must be longer than the short one\n");
    return 1;
  }

  std::vector<Peer> peers;
  const std::string blockcoder = "cd '" + dir + "' && '" + here + "/blockcoder' {in} {out} 0";
  peers.push_back({"decode", {here + "/decode", "{in}", "{out}"}, blockcoder, ".kest", {}});
  if (!otherDecoder.empty())
    peers.push_back({"decode (" + otherDecoder + ")", {otherDecoder, "{in}", "{out}"}, blockcoder, ".kest", {}});
  if (HaveTool("oggenc") && HaveTool("oggdec"))
    peers.push_back({"oggdec (Vorbis)", {"oggdec", "-Q", "-o", "{out}", "{in}"}, "oggenc -Q -b 70 -o {out} {in}",
                     ".ogg", {}});
  if (HaveTool("opusenc") && HaveTool("opusdec"))
    peers.push_back({"opusdec --rate 44100 (Opus)", {"opusdec", "--quiet", "--rate", "44100", "{in}", "{out}"},
                     "opusenc --quiet --cvbr --bitrate 70 {in} {out}", ".opus", {}});
  if (HaveTool("ffmpeg")) {
    const std::vector<std::string> ff = {"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", "{in}", "-y", "{out}"};
    peers.push_back({"ffmpeg -threads 1 (AAC)", ff, "ffmpeg -nostdin -v error -i {in} -c:a aac -b:a 70k -y {out}",
                     ".m4a", {}});
    peers.push_back({"ffmpeg -threads 1 (MP3)", ff,
                     "ffmpeg -nostdin -v error -i {in} -c:a libmp3lame -abr 1 -b:a 70k -y {out}", ".mp3", {}});
  }
  if (HaveTool("flac"))
    peers.push_back({"flac -d (FLAC, lossless)", {"flac", "-d", "-s", "-f", "-o", "{out}", "{in}"},
                     "flac -s -f -o {out} {in}", ".flac", {}});

  // Code both inputs for every decoder.
  std::vector<Peer> ready;
  for (Peer& p : peers) {
    bool ok = true;
    for (int k = 0; k < 2 && ok; ++k) {
      const std::string sub = dir + "/" + std::to_string(ready.size()) + (k ? "s" : "l");
      std::filesystem::create_directory(sub);
      const std::string out = sub + "/coded" + p.ext;
      ok = Shell(FillShell(p.encode, wavs[k], out));
      // The encoder names its output after its version: take what it made.
      for (const auto& e : std::filesystem::directory_iterator(sub))
        if (e.path().extension() == p.ext) p.coded[k] = e.path().string();
      ok = ok && !p.coded[k].empty();
    }
    if (ok)
      ready.push_back(p);
    else
      std::printf("%s: coding failed, left out\n", p.name.c_str());
  }
  if (ready.empty() || ready[0].name != "decode") return 1;
  std::printf("inputs: %.1f s and %.1f s; load average %.2f\n", seconds[0], seconds[1], LoadAverage());
  for (const Peer& p : ready)
    std::printf("  %s: %.1f kbit/s\n", p.name.c_str(), std::filesystem::file_size(p.coded[0]) * 8.0 / seconds[0] / 1e3);

  const std::string back = dir + "/back.wav";
  const int cpu = std::max(0, sched_getcpu());
  // One core, interleaved rounds.
  std::vector<std::vector<double>> cpuT[2], wallT[2];
  std::vector<long> peak(ready.size(), 0);
  for (int k = 0; k < 2; ++k) {
    cpuT[k].resize(ready.size());
    wallT[k].resize(ready.size());
  }
  for (const Peer& p : ready) Run(Fill(p.decode, p.coded[0], back), cpu, 1);  // warm the page cache
  bool failed = false;
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < ready.size(); ++i) {
      for (int k = 0; k < 2; ++k) {
        const RunResult rr = Run(Fill(ready[i].decode, ready[i].coded[k], back), cpu, 1);
        if (!rr.ok) failed = true;
        cpuT[k][i].push_back(rr.cpu);
        wallT[k][i].push_back(rr.wall);
        if (k == 0) peak[i] = std::max(peak[i], rr.peakKb);
      }
    }
  }
  if (failed) std::printf("(some runs failed)\n");
  std::vector<double> net(ready.size());
  for (size_t i = 0; i < ready.size(); ++i) net[i] = NetMs(cpuT[0][i], cpuT[1][i], netSeconds);
  std::printf("\none core, net of start-up, median of %d interleaved rounds:\n", runs);
  std::printf("| decoder | ms CPU per audio second | peer / decode | start-up CPU ms | whole %.0f s CPU s | peak memory |\n",
              seconds[0]);
  std::printf("|---|---|---|---|---|---|\n");
  for (size_t i = 0; i < ready.size(); ++i) {
    // What the short input costs beyond its own net share: start-up.
    const double startup = (Median(cpuT[1][i]) - net[i] * seconds[1] / 1e3) * 1e3;
    std::printf("| %s | %.3f (%.0fx realtime) | %s | %.1f | %.3f | %.1f MB |\n", ready[i].name.c_str(), net[i],
                1e3 / net[i], i == 0 ? "1" : Ratio(net[i], net[0]).c_str(), startup, Median(cpuT[0][i]),
                peak[i] / 1024.0);
  }

  // decode with the default thread count against one thread, unpinned, on
  // the long input (net wall time), beside the peers' one-core CPU.
  std::vector<size_t> ours;
  for (size_t i = 0; i < ready.size(); ++i)
    if (ready[i].name.rfind("decode", 0) == 0) ours.push_back(i);
  std::vector<std::vector<double>> wall[2][2];  // [threads: default, one][input]
  long threadedPeak = 0;
  for (auto& a : wall)
    for (auto& b : a) b.resize(ours.size());
  for (int r = 0; r < runs; ++r)
    for (size_t j = 0; j < ours.size(); ++j)
      for (int t = 0; t < 2; ++t)
        for (int k = 0; k < 2; ++k) {
          const Peer& p = ready[ours[j]];
          const RunResult rr = Run(Fill(p.decode, p.coded[k], back), -1, t == 0 ? 0 : 1);
          wall[t][k][j].push_back(rr.wall);
          if (j == 0 && t == 0 && k == 0) threadedPeak = std::max(threadedPeak, rr.peakKb);
        }
  std::printf("\nwall time, unpinned, net of start-up, median of %d interleaved rounds (load average %.2f):\n", runs,
              LoadAverage());
  std::printf("| decoder | default threads ms per audio second | one thread | default / one |\n|---|---|---|---|\n");
  for (size_t j = 0; j < ours.size(); ++j) {
    const double d = NetMs(wall[0][0][j], wall[0][1][j], netSeconds);
    const double o = NetMs(wall[1][0][j], wall[1][1][j], netSeconds);
    std::printf("| %s | %.3f | %.3f | %.2f |\n", ready[ours[j]].name.c_str(), d, o, d / o);
  }
  std::printf("decode's peak memory with the default threads: %.1f MB\n", threadedPeak / 1024.0);
  for (size_t i = 0; i < ready.size(); ++i)
    if (ready[i].name.find("AAC") != std::string::npos)
      std::printf("(target: default threads at most %s's one-core net CPU, %.3f ms per audio second)\n",
                  ready[i].name.c_str(), net[i]);

  // The progress value, written when it changes (1000 times a run at most).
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
    std::printf("progress write: %.2f us CPU each; at most 1000 a run (the value changes at most 1000 times)\n",
                perWrite * 1e6);
  }

  std::filesystem::remove_all(dir);
  return 0;
}
