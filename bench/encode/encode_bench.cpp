// Whole-program speed: the full mode 0 encode (first pass and correction
// passes) and the decode of generated music, against opusenc/opusdec and
// oggenc/oggdec on the same WAV when they are installed. Each program runs
// with the default thread count and with OMP_NUM_THREADS=1, on the machine as
// it is ("idle") and with one spinning process per core ("busy"); the figures
// are medians of several runs, printed with their ratios.
//
//   encode_bench [seconds] [runs] [bindir]   (default 60 s of audio, 3 runs;
//                                             bindir holds the blockcoder,
//                                             its libraries and decode to
//                                             time instead of this build's)
//   encode_bench --gen KIND SAMPLES OUT.wav  (write a generated input only;
//                                             KIND: music, transients,
//                                             silence, noise)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "music_gen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Timing {
  double wall = 0.0;  // seconds
  double cpu = 0.0;   // user + system seconds of the child
  bool ok = false;
};

double TvSeconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// Runs argv in dir with OMP_NUM_THREADS set to `threads` (unset when 0),
// standard output and error discarded.
Timing Run(const std::vector<std::string>& argv, const std::string& dir, int threads) {
  Timing t;
  std::fflush(nullptr);  // a child must not write out the parent's buffers again
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return t;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (threads > 0) setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1);
    else unsetenv("OMP_NUM_THREADS");
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return t;
  t.wall = std::chrono::duration<double>(Clock::now() - start).count();
  t.cpu = TvSeconds(usage.ru_utime) + TvSeconds(usage.ru_stime);
  t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return t;
}

// One spinning process per core, started and ended by the benchmark itself.
class BusyLoad {
 public:
  void Start(int count) {
    std::fflush(nullptr);
    const pid_t parent = getpid();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        // A spinner ends with the benchmark, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  void Stop() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    pids_.clear();
  }
  ~BusyLoad() { Stop(); }

 private:
  std::vector<pid_t> pids_;
};

bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

struct Median {
  double wall, cpu;
  bool ok;
};

// Median wall and CPU time of `runs` runs; `prepare` runs before each.
template <typename Prepare>
Median Measure(int runs, Prepare prepare, const std::vector<std::string>& argv, const std::string& dir,
               int threads) {
  std::vector<double> walls, cpus;
  bool ok = true;
  for (int r = 0; r < runs; ++r) {
    prepare();
    const Timing t = Run(argv, dir, threads);
    ok = ok && t.ok;
    walls.push_back(t.wall);
    cpus.push_back(t.cpu);
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  return {walls[walls.size() / 2], cpus[cpus.size() / 2], ok};
}

// The .kest file that blockcoder wrote for stem in dir.
std::string KestOutput(const std::string& dir, const std::string& stem) {
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(stem, 0) == 0 && e.path().extension() == ".kest") return e.path().string();
  }
  return std::string();
}

void RemoveKestOutputs(const std::string& dir, const std::string& stem) {
  for (std::string k = KestOutput(dir, stem); !k.empty(); k = KestOutput(dir, stem)) fs::remove(k);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--gen") {
    if (!bench::WriteGeneratedWav(argv[4], argv[2], std::atol(argv[3]))) {
      std::fprintf(stderr, "encode_bench: cannot write %s (kind %s)\n", argv[4], argv[2]);
      return 1;
    }
    return 0;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const long samples = static_cast<long>(seconds * 44100.0);
  const std::string blockcoder = argc > 3 ? std::string(argv[3]) + "/blockcoder" : BLOCKCODER_PATH;
  const std::string decoder = argc > 3 ? std::string(argv[3]) + "/decode" : DECODE_PATH;

  char tmpl[] = "/tmp/kest-encode-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::fprintf(stderr, "encode_bench: cannot create a scratch directory\n");
    return 1;
  }
  const std::string dir = tmpl;
  // The programs' registry values stay in the scratch directory.
  setenv("KEST_REGISTRY_ROOT", (dir + "/reg").c_str(), 1);
  setenv("KEST_REGISTRY_VOLATILE_ROOT", (dir + "/vol").c_str(), 1);

  const std::string wav = dir + "/music.wav";
  if (!bench::WriteGeneratedWav(wav, "music", samples)) {
    std::fprintf(stderr, "encode_bench: cannot write %s\n", wav.c_str());
    return 1;
  }
  const int cores = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  std::printf("input: %.0f s of generated music, %d runs per figure (medians), %d cores\n", seconds, runs, cores);

  // A finished encode for the decode runs.
  if (!Run({blockcoder, wav, "music.kest", "0"}, dir, 0).ok) {
    std::fprintf(stderr, "encode_bench: blockcoder failed on %s\n", wav.c_str());
    return 1;
  }
  const std::string kest = KestOutput(dir, "music");
  const bool opus = HaveTool("opusenc") && HaveTool("opusdec");
  const bool vorbis = HaveTool("oggenc") && HaveTool("oggdec");
  if (opus) Run({"opusenc", "--quiet", "--bitrate", "70.5", "--cvbr", wav, "ref.opus"}, dir, 0);
  if (vorbis) Run({"oggenc", "--quiet", "-q", "0.5", wav, "-o", "ref.ogg"}, dir, 0);

  const auto none = [] {};
  const auto clearEncode = [&] { RemoveKestOutputs(dir, "enc"); };
  const std::vector<std::string> encode = {blockcoder, wav, "enc.kest", "0"};
  const std::vector<std::string> decode = {decoder, kest, "back.wav"};

  int status = 0;
  for (const bool busy : {false, true}) {
    BusyLoad load;
    if (busy) load.Start(cores);
    std::printf("\n%s\n", busy ? "busy (one spinning process per core)" : "idle (the machine as it is)");
    const Median encDef = Measure(runs, clearEncode, encode, dir, 0);
    const Median enc1 = Measure(runs, clearEncode, encode, dir, 1);
    const Median decDef = Measure(runs, none, decode, dir, 0);
    const Median dec1 = Measure(runs, none, decode, dir, 1);
    if (!encDef.ok || !enc1.ok || !decDef.ok || !dec1.ok) status = 1;
    std::printf("  %-30s %8s %8s %10s\n", "program", "wall s", "cpu s", "x realtime");
    const auto line = [&](const char* name, const Median& m) {
      std::printf("  %-30s %8.3f %8.3f %10.1f%s\n", name, m.wall, m.cpu, seconds / m.wall, m.ok ? "" : "  FAILED");
    };
    line("blockcoder mode 0, default", encDef);
    line("blockcoder mode 0, 1 thread", enc1);
    line("decode, default", decDef);
    line("decode, 1 thread", dec1);
    Median oe{}, od{}, ve{}, vd{};
    if (opus) {
      oe = Measure(runs, none, {"opusenc", "--quiet", "--bitrate", "70.5", "--cvbr", wav, "o.opus"}, dir, 0);
      od = Measure(runs, none, {"opusdec", "--quiet", "ref.opus", "o.wav"}, dir, 0);
      line("opusenc --bitrate 70.5 --cvbr", oe);
      line("opusdec", od);
    }
    if (vorbis) {
      ve = Measure(runs, none, {"oggenc", "--quiet", "-q", "0.5", wav, "-o", "v.ogg"}, dir, 0);
      vd = Measure(runs, none, {"oggdec", "--quiet", "ref.ogg", "-o", "v.wav"}, dir, 0);
      line("oggenc -q 0.5", ve);
      line("oggdec", vd);
    }
    std::printf("  ratios (time / time; below 1 is faster):\n");
    std::printf("    encode default / 1 thread        %6.2f\n", encDef.wall / enc1.wall);
    std::printf("    decode default / 1 thread        %6.2f\n", decDef.wall / dec1.wall);
    if (opus) {
      std::printf("    encode default / opusenc         %6.2f\n", encDef.wall / oe.wall);
      std::printf("    encode 1-thread cpu / opusenc    %6.2f\n", enc1.cpu / oe.cpu);
      std::printf("    decode default / opusdec         %6.2f\n", decDef.wall / od.wall);
    }
    if (vorbis) {
      std::printf("    encode default / oggenc          %6.2f\n", encDef.wall / ve.wall);
      std::printf("    encode 1-thread cpu / oggenc     %6.2f\n", enc1.cpu / ve.cpu);
      std::printf("    decode default / oggdec          %6.2f\n", decDef.wall / vd.wall);
    }
    std::fflush(stdout);
    load.Stop();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
