// Whole-program speed: the full mode 0 encode (first pass and correction
// passes) and the decode, against opusenc/opusdec and oggenc/oggdec on the
// same WAV when they are installed (Debian packages opus-tools and
// vorbis-tools). Each program runs with the default thread count and with
// OMP_NUM_THREADS=1, on the machine as it is ("idle") and with one spinning
// process per core ("busy"). The runs of all programs are interleaved (one
// run of each in turn, `runs` rounds), so that a change in the machine's
// load touches them alike; the figures are medians, printed with the load
// average and with their ratios. Every program runs on a long input and on
// a short one (its first second), and the figures per audio second are net
// of each program's start-up: (long - short) / (long seconds - short
// seconds).
//
// The default input is generated music that the encoder takes two
// correction passes on, as real music (the bench prints the passes each
// input took). Real music can be given instead:
//
//   encode_bench [seconds] [runs] [bindir]   (generated music, default 60 s,
//                                             3 rounds; bindir holds the
//                                             blockcoder, its libraries and
//                                             decode to time instead of this
//                                             build's)
//   encode_bench --input FILE.wav [--input FILE2.wav ...] [--runs N]
//                [--bindir DIR] [--no-busy] [--no-decode]
//                                            (16-bit stereo 44100 Hz WAV
//                                             files, e.g. the clips of a
//                                             music corpus; each is timed on
//                                             its own)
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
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

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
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

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A plain PCM WAV file: its length in seconds, and its first `seconds` as a
// WAV file of their own at `shortPath` (when not empty). False when the
// file is not a PCM WAV file the benchmark understands.
bool WavInfo(const std::string& path, double* seconds, const std::string& shortPath, double shortSeconds) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return false;
  uint32_t rate = 0, blockAlign = 0;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = Le32(b, at + 4);
    const size_t body = at + 8;
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16 && body + 16 <= b.size()) {
      rate = Le32(b, body + 4);
      blockAlign = uint32_t(b[body + 12]) | uint32_t(b[body + 13]) << 8;
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      if (rate == 0 || blockAlign == 0) return false;
      const size_t bytes = std::min<size_t>(size, b.size() - body);
      *seconds = double(bytes / blockAlign) / rate;
      if (shortPath.empty()) return true;
      const size_t keep = std::min<size_t>(bytes, size_t(shortSeconds * rate) * blockAlign);
      std::vector<uint8_t> out(b.begin(), b.begin() + long(body + keep));
      PutLe32(out, 4, uint32_t(out.size() - 8));
      PutLe32(out, at + 4, uint32_t(keep));
      std::ofstream o(shortPath, std::ios::binary);
      o.write(reinterpret_cast<const char*>(out.data()), long(out.size()));
      return bool(o);
    }
    at = body + size + (size & 1);
  }
  return false;
}

// Correction passes that blockcoder made: the lines of its bitrate log less
// the one that ended the search.
int CorrectionPasses(const std::string& dir, const std::string& stem) {
  std::ifstream log(dir + "/" + stem + "_brt.txt");
  int lines = 0;
  for (std::string s; std::getline(log, s);) ++lines;
  return std::max(0, lines - 1);
}

struct Program {
  std::string name;
  std::function<std::vector<std::string>(const std::string& wav)> argv;
  int threads;                   // OMP_NUM_THREADS (0: unset)
  std::function<void()> prepare; // before each run
};

struct Figures {
  std::vector<double> wall[2], cpu[2];  // [0] long input, [1] short input
  bool ok = true;
};

struct Summary {
  double wall, cpu;        // medians on the long input
  double netWall, netCpu;  // per audio second, net of start-up
  bool ok;
};

// `rounds` rounds, each running every program once on the long and once
// on the short input, in turn.
std::map<std::string, Summary> Measure(const std::vector<Program>& programs, int rounds, const std::string& dir,
                                       const std::string& longWav, double longSeconds, const std::string& shortWav,
                                       double shortSeconds) {
  std::map<std::string, Figures> figures;
  for (int r = 0; r < rounds; ++r) {
    for (const Program& p : programs) {
      for (int which = 0; which < 2; ++which) {
        if (p.prepare) p.prepare();
        const Timing t = Run(p.argv(which == 0 ? longWav : shortWav), dir, p.threads);
        Figures& f = figures[p.name];
        f.ok = f.ok && t.ok;
        f.wall[which].push_back(t.wall);
        f.cpu[which].push_back(t.cpu);
      }
    }
  }
  std::map<std::string, Summary> out;
  const double span = longSeconds - shortSeconds;
  for (const auto& [name, f] : figures) {
    Summary s;
    s.wall = Median(f.wall[0]);
    s.cpu = Median(f.cpu[0]);
    s.netWall = (s.wall - Median(f.wall[1])) / span;
    s.netCpu = (s.cpu - Median(f.cpu[1])) / span;
    s.ok = f.ok;
    out[name] = s;
  }
  return out;
}

struct Options {
  std::vector<std::string> inputs;  // empty: generated music
  double seconds = 60.0;            // of generated music
  int runs = 3;
  std::string bindir;
  bool busy = true;
  bool decode = true;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--input" && hasValue) o->inputs.push_back(argv[++i]);
    else if (a == "--runs" && hasValue) o->runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--bindir" && hasValue) o->bindir = argv[++i];
    else if (a == "--no-busy") o->busy = false;
    else if (a == "--no-decode") o->decode = false;
    else if (a.rfind("--", 0) == 0) return false;
    else positional.push_back(a);
  }
  if (positional.size() > 3) return false;
  if (positional.size() > 0) o->seconds = std::atof(positional[0].c_str());
  if (positional.size() > 1) o->runs = std::max(1, std::atoi(positional[1].c_str()));
  if (positional.size() > 2) o->bindir = positional[2];
  return o->seconds > 1.0;
}

// Times everything on one input; returns false when a program failed.
bool BenchInput(const Options& o, const std::string& dir, const std::string& label, const std::string& wav,
                double seconds, const std::string& shortWav, double shortSeconds) {
  const std::string blockcoder = o.bindir.empty() ? BLOCKCODER_PATH : o.bindir + "/blockcoder";
  const std::string decoder = o.bindir.empty() ? DECODE_PATH : o.bindir + "/decode";

  // A finished encode of each input for the decode runs, and the passes the
  // encoder took.
  const std::string stem = fs::path(wav).stem().string();
  const std::string shortStem = fs::path(shortWav).stem().string();
  for (const std::string& w : {wav, shortWav}) {
    const std::string s = fs::path(w).stem().string();
    RemoveKestOutputs(dir, s);
    std::error_code ec;
    fs::remove(dir + "/" + s + "_brt.txt", ec);
    if (!Run({blockcoder, w, s + ".kest", "0"}, dir, 0).ok) {
      std::fprintf(stderr, "encode_bench: blockcoder failed on %s\n", w.c_str());
      return false;
    }
  }
  const std::string kest = KestOutput(dir, stem);
  const std::string shortKest = KestOutput(dir, shortStem);
  const int passes = CorrectionPasses(dir, stem);
  const int cores = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  std::printf("\ninput: %s, %.1f s (start-up from its first %.1f s), %d correction passes, %d cores, "
              "%d rounds (medians)\n",
              label.c_str(), seconds, shortSeconds, passes, cores, o.runs);

  const bool opus = HaveTool("opusenc") && HaveTool("opusdec");
  const bool vorbis = HaveTool("oggenc") && HaveTool("oggdec");
  for (const std::string& w : {wav, shortWav}) {
    const std::string s = fs::path(w).stem().string();
    if (opus) Run({"opusenc", "--quiet", "--bitrate", "70.5", "--cvbr", w, s + ".opus"}, dir, 0);
    if (vorbis) Run({"oggenc", "--quiet", "-q", "0.5", w, "-o", s + ".ogg"}, dir, 0);
  }
  // The decoders get the file coded from the input they are given.
  auto coded = [&](const std::string& w, const char* ext) {
    if (std::string(ext) == ".kest") return w == wav ? kest : shortKest;
    return fs::path(w).stem().string() + ext;
  };
  const auto clearEncode = [&] { RemoveKestOutputs(dir, "enc"); };
  using Args = std::vector<std::string>;
  const auto encode = [&](const std::string& w) { return Args{blockcoder, w, "enc.kest", "0"}; };
  const auto decode = [&](const std::string& w) { return Args{decoder, coded(w, ".kest"), "back.wav"}; };
  std::vector<Program> idle = {
      {"blockcoder mode 0, default", encode, 0, clearEncode},
      {"blockcoder mode 0, 1 thread", encode, 1, clearEncode},
  };
  if (opus) {
    idle.push_back({"opusenc --bitrate 70.5 --cvbr",
                    [](const std::string& w) {
                      return Args{"opusenc", "--quiet", "--bitrate", "70.5", "--cvbr", w, "o.opus"};
                    },
                    0, nullptr});
  }
  if (vorbis) {
    idle.push_back(
        {"oggenc -q 0.5", [](const std::string& w) { return Args{"oggenc", "--quiet", "-q", "0.5", w, "-o", "v.ogg"}; },
         0, nullptr});
  }
  if (o.decode) {
    idle.push_back({"decode, default", decode, 0, nullptr});
    idle.push_back({"decode, 1 thread", decode, 1, nullptr});
    if (opus) {
      idle.push_back(
          {"opusdec", [&](const std::string& w) { return Args{"opusdec", "--quiet", coded(w, ".opus"), "o.wav"}; }, 0,
           nullptr});
    }
    if (vorbis) {
      idle.push_back(
          {"oggdec", [&](const std::string& w) { return Args{"oggdec", "--quiet", coded(w, ".ogg"), "-o", "v.wav"}; },
           0, nullptr});
    }
  }

  bool ok = true;
  const auto table = [&](const std::vector<Program>& programs, const std::map<std::string, Summary>& m) {
    std::printf("  %-30s %8s %8s %12s %12s\n", "program", "wall s", "cpu s", "net wall/s", "net cpu/s");
    for (const Program& p : programs) {
      const Summary& s = m.at(p.name);
      if (!s.ok) ok = false;
      std::printf("  %-30s %8.3f %8.3f %12.5f %12.5f%s\n", p.name.c_str(), s.wall, s.cpu, s.netWall, s.netCpu,
                  s.ok ? "" : "  FAILED");
    }
  };
  const auto ratio = [](const char* what, double a, double b) {
    if (b > 0.0 && a > 0.0) std::printf("    %-50s %6.2f\n", what, a / b);
    else std::printf("    %-50s    n/a (a figure below the start-up's noise)\n", what);
  };

  std::printf("\nidle (the machine as it is; load average %s)\n", LoadAverage().c_str());
  const auto m = Measure(idle, o.runs, dir, wav, seconds, shortWav, shortSeconds);
  table(idle, m);
  std::printf("  load average after: %s\n", LoadAverage().c_str());
  const Summary& encDef = m.at("blockcoder mode 0, default");
  const Summary& enc1 = m.at("blockcoder mode 0, 1 thread");
  std::printf("  ratios (time / time; below 1 is faster; net of start-up, per audio second):\n");
  ratio("encode default wall / 1 thread wall", encDef.netWall, enc1.netWall);
  if (opus) {
    const Summary& oe = m.at("opusenc --bitrate 70.5 --cvbr");
    ratio("encode default wall / opusenc wall", encDef.netWall, oe.netWall);
    ratio("encode 1-thread cpu / opusenc cpu", enc1.netCpu, oe.netCpu);
    ratio("encode default wall / opusenc wall (whole runs)", encDef.wall, oe.wall);
    ratio("encode 1-thread cpu / opusenc cpu (whole runs)", enc1.cpu, oe.cpu);
  }
  if (vorbis) {
    const Summary& ve = m.at("oggenc -q 0.5");
    ratio("encode default wall / oggenc wall", encDef.netWall, ve.netWall);
    ratio("encode 1-thread cpu / oggenc cpu", enc1.netCpu, ve.netCpu);
  }
  if (o.decode) {
    ratio("decode default wall / 1 thread wall", m.at("decode, default").netWall, m.at("decode, 1 thread").netWall);
    if (opus) ratio("decode default wall / opusdec wall", m.at("decode, default").netWall, m.at("opusdec").netWall);
    if (vorbis) ratio("decode default wall / oggdec wall", m.at("decode, default").netWall, m.at("oggdec").netWall);
  }

  if (o.busy) {
    const std::vector<Program> busy(idle.begin(), idle.begin() + 2);
    BusyLoad load;
    load.Start(cores);
    std::printf("\nbusy (one spinning process per core besides; load average %s)\n", LoadAverage().c_str());
    const auto b = Measure(busy, o.runs, dir, wav, seconds, shortWav, shortSeconds);
    load.Stop();
    table(busy, b);
    std::printf("  ratios (net of start-up, per audio second):\n");
    ratio("encode default wall / 1 thread wall", b.at(busy[0].name).netWall, b.at(busy[1].name).netWall);
    ratio("encode default wall / 1 thread wall (whole runs)", b.at(busy[0].name).wall, b.at(busy[1].name).wall);
  }
  std::fflush(stdout);
  return ok;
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
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: encode_bench [seconds] [runs] [bindir]\n"
                 "       encode_bench --input FILE.wav [--input ...] [--runs N] [--bindir DIR] [--no-busy] "
                 "[--no-decode]\n"
                 "       encode_bench --gen KIND SAMPLES OUT.wav\n");
    return 2;
  }

  char tmpl[] = "/tmp/kest-encode-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::fprintf(stderr, "encode_bench: cannot create a scratch directory\n");
    return 1;
  }
  const std::string dir = tmpl;
  // The programs' registry values stay in the scratch directory.
  setenv("KEST_REGISTRY_ROOT", (dir + "/reg").c_str(), 1);
  setenv("KEST_REGISTRY_VOLATILE_ROOT", (dir + "/vol").c_str(), 1);

  constexpr double kShortSeconds = 1.0;
  int status = 0;
  if (o.inputs.empty()) {
    const std::string wav = dir + "/music.wav";
    const std::string shortWav = dir + "/start.wav";
    if (!bench::WriteGeneratedWav(wav, "music", long(o.seconds * 44100.0)) ||
        !bench::WriteGeneratedWav(shortWav, "music", long(kShortSeconds * 44100.0))) {
      std::fprintf(stderr, "encode_bench: cannot write the generated music\n");
      return 1;
    }
    if (!BenchInput(o, dir, "generated music", wav, o.seconds, shortWav, kShortSeconds)) status = 1;
  }
  for (size_t i = 0; i < o.inputs.size(); ++i) {
    // Each input is copied into the scratch directory (the encoder writes
    // its side files beside its input), with its first second beside it.
    const std::string wav = dir + "/long" + std::to_string(i) + ".wav";
    const std::string shortWav = dir + "/short" + std::to_string(i) + ".wav";
    double seconds = 0.0, shortSeconds = 0.0;
    std::error_code ec;
    fs::copy_file(o.inputs[i], wav, fs::copy_options::overwrite_existing, ec);
    if (ec || !WavInfo(wav, &seconds, shortWav, kShortSeconds) || !WavInfo(shortWav, &shortSeconds, "", 0.0) ||
        seconds <= shortSeconds) {
      std::fprintf(stderr, "encode_bench: %s is not a PCM WAV file longer than %.0f s\n", o.inputs[i].c_str(),
                   kShortSeconds);
      status = 1;
      continue;
    }
    if (!BenchInput(o, dir, o.inputs[i], wav, seconds, shortWav, shortSeconds)) status = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
