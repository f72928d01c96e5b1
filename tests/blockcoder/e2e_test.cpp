// The blockcoder program with its two libraries, end to end: encode a
// generated WAV, read the container back, decode it with the decode program
// and compare; the bitrate after the correction passes; byte-identical
// output for any number of OpenMP threads; the libraries must lie beside the
// program.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "encoder/audio_files.h"
#include "encoder/driver.h"
#include "encoder/kest_file.h"
#include "encoder/progress.h"
#include "encoder/side_files.h"
#include "library_backend.h"
#include "platform/event.h"
#include "platform/registry.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace blockcoder_test {
namespace {

namespace fs = std::filesystem;

// Interleaved 16-bit stereo of f(i, ch) in [-1, 1].
template <typename F>
testfiles::Bytes StereoPcm(int frames, F f) {
  testfiles::Bytes b;
  for (int i = 0; i < frames; ++i) {
    for (int ch = 0; ch < 2; ++ch) {
      const double v = std::max(-1.0, std::min(1.0, f(i, ch)));
      testfiles::Le(b, uint16_t(int16_t(std::lround(v * 32000.0))), 2);
    }
  }
  return b;
}

// Uniform noise in [-1, 1) from the generator x = 1664525 x + 1013904223.
struct Noise {
  uint32_t x = 1;
  double operator()() {
    x = x * 1664525u + 1013904223u;
    return double(x >> 8) / 8388608.0 - 1.0;
  }
};

// Tones with a slow vibrato and level swell, light noise and a short noise
// burst every half second.
testfiles::Bytes MusicLike(int frames) {
  Noise noise;
  return StereoPcm(frames, [&](int i, int ch) {
    const double t = i / 44100.0;
    const double swell = 0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t);
    double v = ch == 0 ? 0.25 * std::sin(2 * M_PI * 220 * t + 0.3 * std::sin(2 * M_PI * 5 * t)) +
                             0.15 * swell * std::sin(2 * M_PI * 330 * t) + 0.1 * std::sin(2 * M_PI * 440 * t)
                       : 0.25 * std::sin(2 * M_PI * 277 * t) + 0.15 * swell * std::sin(2 * M_PI * 554 * t) +
                             0.08 * std::sin(2 * M_PI * 880 * t);
    v += 0.025 * noise();
    const int beat = i % 22050;
    if (beat < 2000) v += 0.3 * std::exp(-beat / 300.0) * noise();
    return v;
  });
}

// Chords of four sawtooth notes on the left and their fifths on the right,
// changing every tenth of a second, over light noise: dense, bright music
// whose first pass lands far above the bitrate window.
testfiles::Bytes SawChords(int frames) {
  static const double kNotes[8] = {110.0, 138.6, 164.8, 196.0, 233.0, 261.6, 311.0, 392.0};
  Noise noise;
  return StereoPcm(frames, [&](int i, int ch) {
    const double t = i / 44100.0;
    const long step = long(i / 4410.0);
    double v = 0.0;
    for (int k = 0; k < 4; ++k) {
      const double f = kNotes[(step * 3 + k * 2) % 8] * (1 + 0.5 * (k & 1)) * (ch ? 1.5 : 1.0);
      v += 0.12 * (2.0 * (f * t - std::floor(f * t)) - 1.0);
    }
    return v + 0.02 * noise();
  });
}

struct Pcm {
  std::vector<int16_t> ch[2];
};

Pcm ReadWav16(const std::string& path, uint32_t* dataBytes) {
  const std::vector<uint8_t> b = ReadBytes(path);
  Pcm pcm;
  size_t i = 12;
  while (i + 8 <= b.size()) {
    const uint32_t size = Le32At(b, i + 4);
    if (std::string(b.begin() + long(i), b.begin() + long(i) + 4) == "data") {
      *dataBytes = size;
      for (size_t at = i + 8; at + 4 <= std::min<size_t>(b.size(), i + 8 + size); at += 4) {
        pcm.ch[0].push_back(int16_t(b[at] | b[at + 1] << 8));
        pcm.ch[1].push_back(int16_t(b[at + 2] | b[at + 3] << 8));
      }
      break;
    }
    i += 8 + size + (size & 1);
  }
  return pcm;
}

// The lines of a bitrate log, each "Pass: %d, Bitrate: %lf, Globl quant %lf"
// with the passes numbered from 1: how many there are (-1 for a line of
// another form), with the last bitrate in *last.
int LoggedMeasurements(const std::string& path, double* last) {
  std::ifstream log(path);
  int lines = 0;
  for (std::string s; std::getline(log, s); ++lines) {
    int pass = 0;
    double quant = 0.0;
    if (std::sscanf(s.c_str(), "Pass: %d, Bitrate: %lf, Globl quant %lf", &pass, last, &quant) != 3) {
      ADD_FAILURE() << "not a log line: " << s;
      return -1;
    }
    EXPECT_EQ(pass, lines + 1);
  }
  return lines;
}

class ProgramTest : public testing::Test {
 protected:
  // Runs a program in the scratch directory with its own home (the
  // registry's per-user store) and the given thread count.
  int Exec(const std::string& program, const std::vector<std::string>& args, int threads = 0,
           const std::string& log = "log.txt") {
    std::string cmd = "cd '" + dir_.path() + "' && HOME='" + dir_.path() + "'";
    if (threads > 0) cmd += " OMP_NUM_THREADS=" + std::to_string(threads);
    cmd += " '" + program + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " > '" + dir_.sub(log) + "' 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The .kest files of the scratch directory whose names start with `stem`.
  std::vector<std::string> Outputs(const std::string& stem) {
    std::vector<std::string> found;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(stem, 0) == 0 && e.path().extension() == ".kest") found.push_back(e.path().string());
    }
    return found;
  }

  std::string Encoded(const std::string& stem) {
    const std::vector<std::string> found = Outputs(stem);
    return found.size() == 1 ? found[0] : std::string();
  }

  ScratchDir dir_;
};

// Every block as the kernel wrote it, with its size and CRC in the header.
void ExpectSoundContainer(const KestFile& k, uint32_t samples) {
  ASSERT_TRUE(k.ok);
  const uint32_t framecount = (samples + 7167) / 1024 + 1;
  EXPECT_EQ(k.header.framecount, framecount);
  EXPECT_EQ(k.header.blockcount, (framecount + 429) / 430);
  EXPECT_EQ(k.header.padding, framecount * 1024 - samples);
  ASSERT_EQ(k.blocks.size(), k.header.blockcount);
  uint64_t sum = 0;
  for (const KestBlock& b : k.blocks) {
    EXPECT_EQ(b.sign, 0x3E4C423Cu);
    EXPECT_EQ(b.storedSize, b.size - 12);
    EXPECT_EQ(b.storedCrc, b.payloadCrc);
    sum += b.size;
  }
  EXPECT_EQ(sum, k.header.datasize);
  EXPECT_EQ(k.fileSize, uint64_t(k.header.dataoffset) + k.header.datasize);
}

TEST_F(ProgramTest, EncodedToneDecodesBackToTheInput) {
  const int samples = 3 * 44100 + 77;
  testfiles::WriteFile(dir_.sub("tone.wav"),
                       testfiles::SimpleWav(1, 2, 44100, 16, StereoPcm(samples, [](int i, int ch) {
                                              const double t = i / 44100.0;
                                              return 0.4 * std::sin(2 * M_PI * (ch ? 660.0 : 440.0) * t) +
                                                     0.2 * std::sin(2 * M_PI * 1250.0 * t);
                                            })));
  ASSERT_EQ(Exec(BLOCKCODER_PATH, {"tone.wav", "tone.kest"}), 0);
  const std::string kest = Encoded("tone");
  ASSERT_FALSE(kest.empty());
  // Named after the three modules of the program's directory.
  EXPECT_NE(kest.find("_blockcoder"), std::string::npos);
  EXPECT_NE(kest.find("_Sonamer"), std::string::npos);
  EXPECT_NE(kest.find("_Kernel"), std::string::npos);
  ExpectSoundContainer(ReadKest(kest), samples);

  ASSERT_EQ(Exec(DECODE_PATH, {kest, "back.wav"}), 0);
  uint32_t dataBytes = 0;
  const Pcm in = ReadWav16(dir_.sub("tone.wav"), &dataBytes);
  const Pcm out = ReadWav16(dir_.sub("back.wav"), &dataBytes);
  EXPECT_EQ(dataBytes, uint32_t(samples) * 4);
  for (int ch = 0; ch < 2; ++ch) {
    ASSERT_EQ(out.ch[ch].size(), in.ch[ch].size());
    double sxy = 0, sxx = 0, syy = 0, err = 0;
    for (size_t i = 4096; i + 4096 < in.ch[ch].size(); ++i) {
      const double x = in.ch[ch][i], y = out.ch[ch][i];
      sxy += x * y;
      sxx += x * x;
      syy += y * y;
      err += (x - y) * (x - y);
    }
    const double corr = sxy / std::sqrt(sxx * syy);
    const double snr = 10.0 * std::log10(sxx / err);
    RecordProperty("channel" + std::to_string(ch) + "_snr", std::to_string(snr));
    EXPECT_GT(corr, 0.9) << "channel " << ch;
    EXPECT_GT(snr, 10.0) << "channel " << ch;
  }
}

TEST_F(ProgramTest, CorrectionPassesBringMusicIntoTheBitrateWindow) {
  const int samples = 5 * 44100;
  testfiles::WriteFile(dir_.sub("music.wav"), testfiles::SimpleWav(1, 2, 44100, 16, MusicLike(samples)));
  ASSERT_EQ(Exec(BLOCKCODER_PATH, {"music.wav", "music.kest"}), 0);
  const std::string kest = Encoded("music");
  ASSERT_FALSE(kest.empty());
  ExpectSoundContainer(ReadKest(kest), samples);
  const double bitrate = double(fs::file_size(kest)) * 8.0 * 44100.0 / samples;
  RecordProperty("final_bitrate", std::to_string(bitrate));
  EXPECT_GT(bitrate, 70100.0 * 0.98);
  EXPECT_LT(bitrate, 70900.0 * 1.02);
  // One log line per measurement, at most five; the last one ended the loop.
  double last = 0.0;
  const int lines = LoggedMeasurements(dir_.sub("music_brt.txt"), &last);
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 5);
  EXPECT_NEAR(last, bitrate, 0.01);
}

// The encoder's output, its side files and the decoded WAV are the same for
// any number of OpenMP threads (one thread: everything on the program's
// thread; more: the analysis ahead of the coding, the halves of each chunk
// on helpers, synthesis and coding ahead of the quantisation), with and
// without the debug dumps, on music with a hit every half second; so are
// the dumps of the runs that make them.
TEST_F(ProgramTest, OutputIsTheSameForAnyThreadCountAndWithDumps) {
  const int samples = 2 * 44100 + 5000;
  testfiles::WriteFile(dir_.sub("a.wav"), testfiles::SimpleWav(1, 2, 44100, 16, MusicLike(samples)));
  const char* const sideFiles[] = {"a_mdct.bin", "a_env.bin", "a_brt.txt"};
  std::vector<std::vector<uint8_t>> reference;
  std::map<std::string, std::vector<uint8_t>> referenceDumps;
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    const std::string stem = "t" + std::to_string(threads);
    std::vector<std::string> args = {"a.wav", stem + ".kest", "0"};
    const bool dumps = threads == 1 || threads == 8;
    if (dumps) args.push_back("dump");
    ASSERT_EQ(Exec(BLOCKCODER_PATH, args, threads), 0);
    const std::string kest = Encoded(stem);
    ASSERT_FALSE(kest.empty());
    ASSERT_EQ(Exec(DECODE_PATH, {kest, stem + ".wav"}, threads), 0);
    std::vector<std::vector<uint8_t>> outputs = {ReadBytes(kest), ReadBytes(dir_.sub(stem + ".wav"))};
    for (const char* side : sideFiles) outputs.push_back(ReadBytes(dir_.sub(side)));
    for (const std::vector<uint8_t>& o : outputs) EXPECT_FALSE(o.empty());
    if (dumps) {
      // Every file the run made beside the input but the side files.
      std::map<std::string, std::vector<uint8_t>> made;
      for (const fs::directory_entry& e : fs::directory_iterator(dir_.path())) {
        const std::string name = e.path().filename().string();
        const bool side = std::find(std::begin(sideFiles), std::end(sideFiles), name) != std::end(sideFiles);
        if (name.rfind("a_", 0) == 0 && !side) made[name] = ReadBytes(e.path().string());
      }
      EXPECT_GE(made.size(), 12u);
      if (referenceDumps.empty()) referenceDumps = made;
      for (const auto& [name, bytes] : referenceDumps) EXPECT_TRUE(made[name] == bytes) << name;
    }
    if (reference.empty()) {
      reference = outputs;
      ExpectSoundContainer(ReadKest(kest), samples);
      continue;
    }
    EXPECT_TRUE(outputs[0] == reference[0]) << "the .kest file";
    EXPECT_TRUE(outputs[1] == reference[1]) << "the decoded WAV";
    for (size_t i = 0; i < std::size(sideFiles); ++i) EXPECT_TRUE(outputs[2 + i] == reference[2 + i]) << sideFiles[i];
  }
  // The runs with dumps: four priming records and every coded frame.
  const uint32_t frames = (samples + 7167) / 1024 + 1;
  EXPECT_EQ(fs::file_size(dir_.sub("a_hit.wav")), 44u + (frames + 4) * 1024u);
  EXPECT_EQ(fs::file_size(dir_.sub("a_qmdct_p1.bmp")), 54u + 1024u + (frames + 4) * 64u);
  EXPECT_EQ(fs::file_size(dir_.sub("a_sm_man.wav")), 44u + frames);
}

// A copy of the program finds its libraries beside itself or in its library
// folder (where the installed program's lie), never in the folder it runs
// in; found there, they name its output as they name the build tree's.
TEST_F(ProgramTest, ProgramNeedsItsLibrariesBesideItOrInItsLibraryFolder) {
  fs::create_directory(dir_.sub("alone"));
  fs::copy_file(BLOCKCODER_PATH, dir_.sub("alone/blockcoder"));
  testfiles::WriteFile(dir_.sub("a.wav"), testfiles::SimpleWav(1, 2, 44100, 16, MusicLike(2048)));
  // The libraries in the current folder only.
  fs::copy_file(SONAMER_PATH, dir_.sub("libSonamer.so"));
  fs::copy_file(KERNEL_PATH, dir_.sub("libKernel.so"));
  EXPECT_NE(Exec(dir_.sub("alone/blockcoder"), {"a.wav", "a.kest", "1"}), 0);
  EXPECT_TRUE(Outputs("a").empty());
  EXPECT_FALSE(fs::exists(dir_.sub("a_mdct.bin")));

  // The libraries in the copy's library folder.
  const fs::path libraryFolder = (fs::path(dir_.sub("alone")) / KEST_PROGRAM_MODULEDIR).lexically_normal();
  fs::create_directories(libraryFolder);
  fs::rename(dir_.sub("libSonamer.so"), libraryFolder / "libSonamer.so");
  fs::rename(dir_.sub("libKernel.so"), libraryFolder / "libKernel.so");
  ASSERT_EQ(Exec(dir_.sub("alone/blockcoder"), {"a.wav", "a.kest", "1"}), 0);
  ASSERT_EQ(Exec(BLOCKCODER_PATH, {"a.wav", "b.kest", "1"}), 0);
  const std::string a = fs::path(Encoded("a")).filename().string();
  const std::string b = fs::path(Encoded("b")).filename().string();
  EXPECT_NE(a.find("_Sonamer"), std::string::npos) << a;
  EXPECT_NE(a.find("_Kernel"), std::string::npos) << a;
  EXPECT_EQ(a.substr(1), b.substr(1));
}

// ---- real processes: the stop event, two encodes at once, a full disk ----

// A user for a run, and the events folder that user's run has.
struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string eventRoot;
};

// Runs blockcoder in the scratch directory as a process of its own, with
// one OpenMP thread, its own home, and the events folder of this process
// (through the environment); standard output and error go to `log`.
// `fileSizeLimit` > 0 limits every file the process writes to that many
// bytes, as a disk that fills up would. With `runAs` (this process being
// root) the program runs as that user, with that user's events folder.
// With `errFd` >= 0, standard output goes to `outFd` and standard error to
// `errFd` instead (descriptors that the test keeps).
pid_t StartBlockcoder(const std::string& dir, const std::vector<std::string>& args, const std::string& log,
                      rlim_t fileSizeLimit = 0, const OtherUser* runAs = nullptr, int outFd = -1, int errFd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (chdir(dir.c_str()) != 0) _exit(126);
  if (errFd >= 0) {
    if (dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(126);
  } else {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
  }
  setenv("HOME", dir.c_str(), 1);
  setenv("OMP_NUM_THREADS", "1", 1);
  if (runAs) {
    setenv("KEST_EVENT_ROOT", runAs->eventRoot.c_str(), 1);
    if (setgroups(0, nullptr) != 0 || setgid(runAs->gid) != 0 || setuid(runAs->uid) != 0) _exit(126);
  }
  if (fileSizeLimit > 0) {
    // What the program does past the limit is its own: by default the
    // signal would end it.
    signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{fileSizeLimit, fileSizeLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  std::vector<char*> argv = {const_cast<char*>(BLOCKCODER_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(BLOCKCODER_PATH, argv.data());
  _exit(127);
}

// The exit code; 128 + the signal for a run that a signal ended.
int WaitExit(pid_t pid) { return testchild::WaitExit(pid); }

std::string Text(const std::string& path) {
  const std::vector<uint8_t> b = ReadBytes(path);
  return std::string(b.begin(), b.end());
}

int Lines(const std::string& path) {
  const std::string t = Text(path);
  return int(std::count(t.begin(), t.end(), '\n'));
}

// The frame index of the last progress line a pass prints (its last frame
// always reports).
std::string LastFrameProgress(int samples) { return "out=" + std::to_string((samples + 7167) / 1024) + " "; }

// Starts blockcoder (as StartBlockcoder) with its console, standard output
// and error both, on `gate`.
pid_t StartGated(testchild::ConsoleGate& gate, const std::string& dir, const std::vector<std::string>& args) {
  const pid_t pid = StartBlockcoder(dir, args, "", 0, nullptr, gate.writeFd(), gate.writeFd());
  gate.CloseWriter();
  return pid;
}

// Holds the encoder at the start of a pass: it waits in the console write
// of the pass's first progress line ("out=0"), with the pass's .kest file
// made and no frame of it coded. `pass` 0 is the first pass, n the n-th
// correction pass (the one after the line "Pass: n, Bitrate").
bool HoldAtPassStart(testchild::ConsoleGate& gate, pid_t pid, int pass) {
  const std::string passLine = "\nPass: " + std::to_string(pass) + ", Bitrate:";
  return gate.HoldAt(pid, [&](const std::string& pending, const std::string& before) {
    return pending.find("out=0 ") != std::string::npos && (pass == 0 || before.find(passLine) != std::string::npos);
  });
}

class ProcessTest : public ProgramTest {
 protected:
  void SetUp() override { plat::EventSetStorageRoot(dir_.sub("events")); }
  void TearDown() override { plat::EventSetStorageRoot(""); }

  // 16-bit stereo music of `samples` sample frames as a WAV file.
  std::string Music(const std::string& name, int samples) {
    testfiles::WriteFile(dir_.sub(name), testfiles::SimpleWav(1, 2, 44100, 16, MusicLike(samples)));
    return name;
  }
  // The files of the scratch directory with their bytes.
  std::map<std::string, std::vector<uint8_t>> Files() {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_.path())) {
      if (e.is_regular_file() && e.path().extension() != ".log") files[e.path().string()] = ReadBytes(e.path());
    }
    return files;
  }
  // The files of the scratch directory (as Files) with their inode numbers
  // and change times: a file replaced by one of the same bytes differs.
  std::map<std::string, std::pair<ino_t, int64_t>> Identities() {
    std::map<std::string, std::pair<ino_t, int64_t>> ids;
    for (const auto& [name, bytes] : Files()) {
      struct stat st {};
      if (::stat(name.c_str(), &st) == 0) {
        ids[name] = {st.st_ino, int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
      }
    }
    return ids;
  }
  // Decodes the file and returns the WAV's data bytes.
  uint32_t DecodedBytes(const std::string& kest) {
    EXPECT_EQ(Exec(DECODE_PATH, {kest, "check.wav"}), 0);
    uint32_t dataBytes = 0;
    ReadWav16(dir_.sub("check.wav"), &dataBytes);
    fs::remove(dir_.sub("check.wav"));
    return dataBytes;
  }
};

// How a run is made to end early.
enum class Ending { kCtrlC, kKill, kStopEvent };

// A run that ends early in any way (Ctrl-C, SIGKILL, the stop event) while a
// correction pass codes leaves every file of an earlier run as it was, the
// very file and not only its bytes: the output, both side files, the log
// and the input record. It replaces them only as one set, at its normal end.
// A killed run's temporary files go with the next run; the others leave
// none. Without an earlier output, a stopped run leaves its last finished
// pass (correction pass 1, stopped in pass 2) as the output, and any other
// file of an earlier run stays as it was. The encoder is held at the start
// of the pass, in the console write of its first progress line, until the
// test has acted.
TEST_F(ProcessTest, RunThatEndsEarlyLeavesTheEarlierFilesAsTheyWere) {
  const int samples = 8 * 44100 + 12345;
  Music("clip.wav", samples);
  const struct {
    const char* what;
    Ending ending;
    int pass;            // the correction pass it ends in
    bool earlierRun;     // the same command ran to its end before
    bool earlierOutput;  // and that run's .kest is still there
  } cases[] = {
      {"Ctrl-C in correction pass 2", Ending::kCtrlC, 2, true, true},
      {"SIGKILL in correction pass 1", Ending::kKill, 1, true, true},
      {"stop event in correction pass 2", Ending::kStopEvent, 2, true, true},
      {"stop event, the earlier output deleted", Ending::kStopEvent, 2, true, false},
      {"stop event, no earlier run", Ending::kStopEvent, 2, false, false},
  };
  const std::vector<std::string> args = {"clip.wav", "clip.kest"};
  auto isTemporary = [](const std::string& name) { return name.find(".kest-tmp-") != std::string::npos; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, bytes] : Files()) {
      if (name != dir_.sub("clip.wav")) fs::remove(name);
    }
    if (c.earlierRun) {
      ASSERT_EQ(WaitExit(StartBlockcoder(dir_.path(), args, dir_.sub("first.log"))), 0);
      if (!c.earlierOutput) fs::remove(Encoded("clip"));
    }
    const auto before = Files();
    const auto identities = Identities();
    plat::HANDLE stop = plat::CreateEventA(nullptr, true, false, kest::kStopEventName);
    ASSERT_NE(stop, nullptr);
    testchild::ConsoleGate console;
    const pid_t pid = StartGated(console, dir_.path(), args);
    ASSERT_GT(pid, 0);
    const bool inPass = HoldAtPassStart(console, pid, c.pass);
    // The finished file of the pass before, still staged: its Header is
    // written, which the running pass's is not yet.
    std::vector<std::vector<uint8_t>> finished;
    for (const auto& [name, bytes] : Files()) {
      if (isTemporary(name) && name.find(".kest.kest-tmp-") != std::string::npos &&
          bytes.size() >= kest::kHeaderBytes &&
          kest::LoadHeader(bytes.data(), bytes.size()).magic == kest::kKestMagic) {
        finished.push_back(bytes);
      }
    }
    int expected = 0;
    switch (c.ending) {
      case Ending::kCtrlC:
        kill(pid, SIGINT);
        expected = 128 + SIGINT;
        break;
      case Ending::kKill:
        kill(pid, SIGKILL);
        expected = 128 + SIGKILL;
        break;
      case Ending::kStopEvent:
        plat::SetEvent(stop);
        break;
    }
    // A signal ends the run in the write it is held in (a write that the
    // test let go on would end first); a stopped run goes on to its end.
    if (c.ending == Ending::kStopEvent) {
      EXPECT_TRUE(console.Release()) << console.problem();
      EXPECT_EQ(WaitExit(pid), expected) << console.text();
    } else {
      EXPECT_EQ(WaitExit(pid), expected) << console.text();
      EXPECT_TRUE(console.Release()) << console.problem();
    }
    plat::CloseHandle(stop);
    ASSERT_TRUE(inPass) << console.problem() << "\n" << console.text();
    // The run ended in the pass it was held in, at its first frame: a
    // signal while the frame's progress line was still being written, the
    // stop event with the frame that line reports.
    const std::string passLine = "\nPass: " + std::to_string(c.pass) + ", Bitrate:";
    const size_t passStart = console.text().find(passLine);
    ASSERT_NE(passStart, std::string::npos) << console.text();
    if (c.ending == Ending::kStopEvent) {
      EXPECT_NE(console.text().find(console.held() + "\nTerminating event fired.", passStart), std::string::npos)
          << console.text();
    } else {
      EXPECT_EQ(console.text().find("out=", passStart), std::string::npos) << console.text();
    }
    auto after = Files();
    if (c.ending == Ending::kKill) {
      // What a killed run leaves: its temporary files and its lock file.
      std::erase_if(after, [&](const auto& file) {
        return isTemporary(file.first) || file.first == dir_.sub("clip_side.lock");
      });
    }
    if (c.earlierOutput) {
      EXPECT_TRUE(after == before);
    } else {
      const std::string kest = Encoded("clip");
      EXPECT_EQ(finished.size(), 1u);
      if (finished.size() == 1) {
        EXPECT_TRUE(ReadBytes(kest) == finished[0]);
      }
      ExpectSoundContainer(ReadKest(kest), samples);
      EXPECT_EQ(DecodedBytes(kest), uint32_t(samples) * 4);
      // Files of an earlier run stay; only names that had none get the
      // stopped run's files.
      for (const auto& [name, bytes] : before) EXPECT_TRUE(after[name] == bytes) << name;
      std::set<std::string> names;
      for (const auto& [name, bytes] : after) names.insert(fs::path(name).filename().string());
      EXPECT_EQ(names, (std::set<std::string>{"clip.wav", fs::path(kest).filename().string(), "clip_mdct.bin",
                                              "clip_env.bin", "clip_brt.txt", "clip_src.txt"}));
      if (!c.earlierRun) {
        EXPECT_EQ(Lines(dir_.sub("clip_brt.txt")), 2);
      }
    }
    for (const auto& [name, identity] : identities) EXPECT_EQ(Identities()[name], identity) << name;
    if (c.ending == Ending::kKill) {
      ASSERT_EQ(WaitExit(StartBlockcoder(dir_.path(), args, dir_.sub("next.log"))), 0) << Text(dir_.sub("next.log"));
    }
    for (const auto& [name, bytes] : Files()) {
      EXPECT_FALSE(isTemporary(name)) << name;
      EXPECT_NE(name, dir_.sub("clip_side.lock"));
    }
  }
}

// A run whose output cannot be moved into place at its end (here a folder
// took the earlier output's name while the run was held in its first pass)
// leaves every file of the earlier run as it was, the very files, though
// its side files, record and log went into place before: exit 2, a message
// naming the output and why, no temporary file and no lock left.
TEST_F(ProcessTest, OutputThatCannotBePlacedLeavesTheEarlierSet) {
  Music("clip.wav", 2 * 44100);
  const std::vector<std::string> args = {"clip.wav", "clip.kest", "1"};
  ASSERT_EQ(WaitExit(StartBlockcoder(dir_.path(), args, dir_.sub("first.log"))), 0);
  const std::string kest = Encoded("clip");
  ASSERT_FALSE(kest.empty());
  auto before = Files();
  auto identities = Identities();
  before.erase(kest);
  identities.erase(kest);
  ASSERT_EQ(before.size(), 5u);  // the input, both side files, the log and the record
  testchild::ConsoleGate console;
  const pid_t pid = StartGated(console, dir_.path(), args);
  ASSERT_TRUE(HoldAtPassStart(console, pid, 0)) << console.problem() << "\n" << console.text();
  fs::remove(kest);
  fs::create_directory(kest);
  testfiles::WriteFile(kest + "/kept", {1, 2, 3});
  EXPECT_TRUE(console.Release()) << console.problem();
  EXPECT_EQ(WaitExit(pid), kest::kExitFileFailure) << console.text();
  EXPECT_NE(console.text().find("Cannot move " + fs::path(kest).filename().string() + " into place: Is a directory"),
            std::string::npos)
      << console.text();
  EXPECT_TRUE(Files() == before);
  // The same files (moving them back and forth changes their change times).
  for (const auto& [name, identity] : identities) EXPECT_EQ(Identities()[name].first, identity.first) << name;
  EXPECT_TRUE(fs::is_directory(kest));
  EXPECT_TRUE(ReadBytes(kest + "/kept") == (std::vector<uint8_t>{1, 2, 3}));
}

// A holder process that set the stop event and then exited or was killed
// took the event with it: a later encode runs to its end.
TEST_F(ProcessTest, EventOfAnEndedProcessDoesNotStopALaterEncode) {
  const int samples = 2 * 44100;
  Music("clip.wav", samples);
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder exited");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
      plat::HANDLE e = plat::CreateEventA(nullptr, true, false, kest::kStopEventName);
      const char ok = e && plat::SetEvent(e) ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(3);
      if (killed) pause();
      _exit(0);
    }
    char ok = 'n';
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(ok, 'y');
    if (killed) kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    EXPECT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "1"}, dir_.sub("run.log"))), 0);
    const std::string log = Text(dir_.sub("run.log"));
    EXPECT_EQ(log.find("Terminating event fired."), std::string::npos) << log;
    const KestFile k = ReadKest(Encoded("clip"));
    ExpectSoundContainer(k, samples);
  }
}

// An encode whose side files another process holds (the same input, or
// one that differs only in its extension) is refused and changes nothing;
// once the holder has given them back, the same encode runs. The holder
// here is this test process, so nothing depends on how long a run lasts.
TEST_F(ProcessTest, EncodeOfSideFilesHeldByAnotherProcessIsRefused) {
  const int samples = 2 * 44100;
  Music("clip.wav", samples);
  fs::copy_file(dir_.sub("clip.wav"), dir_.sub("clip.aiff"));  // read as WAV: the content decides
  {
    kest::SideFileLock held;
    ASSERT_EQ(held.Take(dir_.sub("clip_side.lock")), kest::SideFileLock::kTaken);
    const auto before = Files();
    for (const char* input : {"clip.wav", "clip.aiff"}) {
      SCOPED_TRACE(input);
      EXPECT_EQ(WaitExit(StartBlockcoder(dir_.path(), {input, "second.kest", "1"}, dir_.sub("second.log"))),
                kest::kExitSideFilesBusy);
      EXPECT_NE(Text(dir_.sub("second.log")).find("are in use by another encode"), std::string::npos);
      EXPECT_TRUE(Files() == before);
    }
  }
  EXPECT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.aiff", "second.kest", "1"}, dir_.sub("second.log"))), 0)
      << Text(dir_.sub("second.log"));
  ExpectSoundContainer(ReadKest(Encoded("second")), samples);
}

// Two encodes of the same side files at once: the second is refused while
// the first holds them (the first is held at the start of its first pass,
// with the lock taken, so it cannot finish before the second starts), and
// the first then runs to its end.
TEST_F(ProcessTest, SecondEncodeOfTheSameSideFilesAtOnceIsRefused) {
  const int samples = 2 * 44100;
  Music("clip.wav", samples);
  testchild::ConsoleGate console;
  const pid_t first = StartGated(console, dir_.path(), {"clip.wav", "first.kest", "1"});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(HoldAtPassStart(console, first, 0)) << console.problem() << "\n" << console.text();
  ASSERT_TRUE(testchild::LockedElsewhere(dir_.sub("clip_side.lock")));
  EXPECT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "second.kest", "1"}, dir_.sub("second.log"))),
            kest::kExitSideFilesBusy);
  EXPECT_NE(Text(dir_.sub("second.log")).find("are in use by another encode"), std::string::npos);
  EXPECT_TRUE(Outputs("second").empty());
  EXPECT_TRUE(console.Release()) << console.problem();
  EXPECT_EQ(WaitExit(first), 0) << console.text();
  ExpectSoundContainer(ReadKest(Encoded("first")), samples);
  EXPECT_EQ(fs::file_size(dir_.sub("clip_env.bin")), ((samples + 7167) / 1024 + 1 + 4) * 256u);
}

// Mode 2 after a mode 1 run outside the window: the earlier output's
// measured bitrate goes to the quantiser search, and the re-coded file
// replaces it.
TEST_F(ProcessTest, ModeTwoRecodesWithTheMeasuredBitrate) {
  const int samples = 5 * 44100;
  Music("clip.wav", samples);
  ASSERT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "1"}, dir_.sub("first.log"))), 0);
  const std::string kest = Encoded("clip");
  const std::vector<uint8_t> first = ReadBytes(kest);
  const double measured = double(first.size()) * 8.0 * 44100.0 / samples;
  ASSERT_FALSE(measured > 70100.0 && measured < 70900.0) << measured;
  ASSERT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "2"}, dir_.sub("second.log"))), 0);
  int pass = 0;
  double logged = 0.0, quant = 0.0;
  ASSERT_EQ(std::sscanf(Text(dir_.sub("clip_brt.txt")).c_str(), "Pass: %d, Bitrate: %lf, Globl quant %lf", &pass,
                        &logged, &quant),
            3);
  EXPECT_NEAR(logged, measured, 1e-6);
  const std::vector<uint8_t> second = ReadBytes(kest);
  EXPECT_FALSE(second == first);
  ExpectSoundContainer(ReadKest(kest), samples);
  const double recoded = double(second.size()) * 8.0 * 44100.0 / samples;
  // The log ends with the measurement of the re-coded file.
  EXPECT_EQ(Lines(dir_.sub("clip_brt.txt")), 2);
  const std::string text = Text(dir_.sub("clip_brt.txt"));
  ASSERT_EQ(std::sscanf(text.c_str() + text.find('\n') + 1, "Pass: %d, Bitrate: %lf", &pass, &logged), 2);
  EXPECT_EQ(pass, 2);
  EXPECT_NEAR(logged, recoded, 1e-6);
  EXPECT_LT(std::abs(recoded - 70500.0), std::abs(measured - 70500.0));
  EXPECT_EQ(DecodedBytes(kest), uint32_t(samples) * 4);
}

// Repeated mode-2 runs after a mode-1 run continue the quantiser search
// from what the earlier runs logged: they land inside the window, and once
// there the output stays as it is. (Each run taking the earlier output for
// one coded with the first quantiser swung around the window: 78162,
// 68944, 79830, 66710, 82022 bit/s on this clip.)
TEST_F(ProcessTest, RepeatedModeTwoRunsLandInTheWindowAndStay) {
  const int samples = 5 * 44100;
  testfiles::WriteFile(dir_.sub("clip.wav"), testfiles::SimpleWav(1, 2, 44100, 16, SawChords(samples)));
  ASSERT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "1"}, dir_.sub("run.log"))), 0);
  const std::string kest = Encoded("clip");
  auto bitrate = [&] { return double(fs::file_size(kest)) * 8.0 * 44100.0 / samples; };
  std::vector<double> rates = {bitrate()};
  ASSERT_GT(rates[0], 70900.0) << "the clip no longer starts above the window";
  for (int run = 0; run < 5; ++run) {
    ASSERT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "2"}, dir_.sub("run.log"))), 0)
        << Text(dir_.sub("run.log"));
    rates.push_back(bitrate());
  }
  std::string trace;
  for (double r : rates) trace += std::to_string(r) + " ";
  size_t inside = 0;
  while (inside < rates.size() && !(rates[inside] > 70100.0 && rates[inside] < 70900.0)) ++inside;
  ASSERT_LE(inside, 3u) << trace;
  for (size_t i = inside; i < rates.size(); ++i) EXPECT_EQ(rates[i], rates[inside]) << trace;
  ExpectSoundContainer(ReadKest(kest), samples);
  // The log holds every measurement, numbered on, the last one of the
  // output as it is.
  double last = 0.0;
  EXPECT_EQ(LoggedMeasurements(dir_.sub("clip_brt.txt"), &last), int(inside) + 1);
  EXPECT_NEAR(last, rates.back(), 1e-6);
}

// An input edited after mode 1 (its length kept) no longer matches the
// side files: mode 2 refuses them, naming them and the input, and changes
// nothing; with the input as it was, mode 2 runs.
TEST_F(ProcessTest, ModeTwoRefusesSideFilesOfOtherSamples) {
  const int samples = 3 * 44100;
  Music("clip.wav", samples);
  ASSERT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "1"}, dir_.sub("first.log"))), 0);
  const std::vector<uint8_t> original = ReadBytes(dir_.sub("clip.wav"));
  std::vector<uint8_t> edited = original;
  for (size_t i = 44 + 4 * 44100; i < 44 + 4 * 44200; ++i) edited[i] = uint8_t(edited[i] ^ 0x55);
  testfiles::WriteFile(dir_.sub("clip.wav"), edited);
  const auto before = Files();
  EXPECT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "2"}, dir_.sub("second.log"))),
            kest::kExitFileFailure);
  const std::string log = Text(dir_.sub("second.log"));
  EXPECT_NE(log.find("The side files clip_mdct.bin and clip_env.bin were not made from clip.wav"), std::string::npos)
      << log;
  EXPECT_TRUE(Files() == before);
  testfiles::WriteFile(dir_.sub("clip.wav"), original);
  EXPECT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "2"}, dir_.sub("third.log"))), 0)
      << Text(dir_.sub("third.log"));
}

// Inputs that are not regular files are refused at once, saying what they
// are: a FIFO without a writer (an ordinary open would wait for one
// forever; the run is killed after two minutes should it wait), a FIFO with
// a writer, a directory, a character device.
TEST_F(ProcessTest, InputsThatAreNotRegularFilesAreRefusedAtOnce) {
  ASSERT_EQ(mkfifo(dir_.sub("fifo.wav").c_str(), 0600), 0);
  fs::create_directory(dir_.sub("folder.wav"));
  const struct {
    const char* input;
    const char* what;
    bool writer;
  } cases[] = {
      {"fifo.wav", "is a FIFO, not a regular file", false},
      {"fifo.wav", "is a FIFO, not a regular file", true},
      {"folder.wav", "is a directory, not a regular file", false},
      {"/dev/zero", "is a character device, not a regular file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input << (c.writer ? " with a writer" : ""));
    // A writer that never writes, held open for the run.
    const int writer = c.writer ? open(dir_.sub(c.input).c_str(), O_RDWR | O_NONBLOCK) : -1;
    EXPECT_EQ(Exec("/usr/bin/timeout", {"-s", "KILL", "120", BLOCKCODER_PATH, c.input, "out.kest"}),
              kest::kExitInputRefused);
    if (writer >= 0) close(writer);
    const std::string log = Text(dir_.sub("log.txt"));
    EXPECT_NE(log.find(std::string("The input file ") + c.input + " " + c.what), std::string::npos) << log;
    EXPECT_TRUE(Outputs("out").empty());
  }
}

// The folders of the stop event and of the progress value: another user's
// folder made first, with a link named as the stop event's file leading to
// a file of ours; one of ours that others may write into; a link in place
// of the folder. The run is refused as for an unusable output (exit 2, a
// message naming the folder) and makes no output; the file and folder the
// links lead to stay as they were. Another user's folder needs root (as CI
// runs).
TEST_F(ProcessTest, StateFoldersThatAreNotOursAloneAreRefused) {
  Music("clip.wav", 44100);
  const testfiles::Bytes mine(500, 0x4D);
  testfiles::WriteFile(dir_.sub("mine.txt"), mine);
  fs::create_directory(dir_.sub("my-folder"));
  const struct {
    const char* name;
    bool events;  // the events' folder, else the volatile registry's
    uid_t owner;  // 0: ours
    mode_t mode;
    bool link;  // a link to a folder of ours in its place
  } cases[] = {
      {"another user's events folder", true, 12345, 0777, false},
      {"own events folder open to all", true, 0, 0777, false},
      {"link in place of the events folder", true, 0, 0700, true},
      {"another user's registry folder", false, 12345, 0777, false},
      {"own registry folder writable by the group", false, 0, 0770, false},
  };
  for (const auto& c : cases) {
    if (c.owner != 0 && geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    const std::string planted = dir_.sub("planted");
    const std::string real = c.link ? dir_.sub("planted-real") : planted;
    fs::create_directory(real);
    fs::create_symlink(dir_.sub("mine.txt"), real + "/" + kest::kStopEventName);
    fs::create_symlink(dir_.sub("my-folder"), real + "/HKEY_CURRENT_USER");
    if (c.link) fs::create_symlink(real, planted);
    if (c.owner != 0) {
      for (const auto& e : fs::directory_iterator(real)) ASSERT_EQ(lchown(e.path().c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(chown(real.c_str(), c.owner, c.owner), 0);
    }
    ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
    if (c.events) plat::EventSetStorageRoot(planted);
    ScopedEnv volatileRoot("KEST_REGISTRY_VOLATILE_ROOT", c.events ? dir_.sub("vreg").c_str() : planted.c_str());

    EXPECT_EQ(Exec(BLOCKCODER_PATH, {"clip.wav", "clip.kest"}), kest::kExitFileFailure);
    const std::string log = Text(dir_.sub("log.txt"));
    EXPECT_NE(log.find("Refusing " + planted + " as the folder of the " +
                       (c.events ? "named events" : "volatile registry")),
              std::string::npos)
        << log;
    EXPECT_TRUE(Outputs("clip").empty());
    EXPECT_TRUE(ReadBytes(dir_.sub("mine.txt")) == mine);
    EXPECT_TRUE(fs::is_empty(dir_.sub("my-folder")));
    EXPECT_EQ(std::distance(fs::directory_iterator(real), fs::directory_iterator()), 2);
    plat::EventSetStorageRoot(dir_.sub("events"));
    fs::remove_all(planted);
    fs::remove_all(real);
  }
}

// Every output of the encoder (the .kest file, the bitrate log, the side
// files and the input's record) goes through the same rule as decode's:
// another user's link in a folder that is sticky and open to all (/tmp),
// named as that output, is not followed (exit 2, a message naming the
// link), and the file of ours it leads to stays as it was. The names come
// from a run in a folder of ours. Needs root (as CI runs).
TEST_F(ProcessTest, AnotherUsersLinkAsAnyOutputIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  Music("clip.wav", 44100);
  fs::create_directory(dir_.sub("probe"));
  fs::copy_file(dir_.sub("clip.wav"), dir_.sub("probe/clip.wav"));
  ASSERT_EQ(Exec(BLOCKCODER_PATH, {"probe/clip.wav", "probe/clip.kest"}), 0);
  std::vector<std::string> outputs;
  for (const auto& e : fs::directory_iterator(dir_.sub("probe")))
    if (e.path().filename() != "clip.wav") outputs.push_back(e.path().filename().string());
  ASSERT_GE(outputs.size(), 5u);
  const testfiles::Bytes mine(500, 0x4D);
  testfiles::WriteFile(dir_.sub("mine.txt"), mine);
  for (size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(outputs[i]);
    const std::string shared = dir_.sub("shared" + std::to_string(i));
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    fs::copy_file(dir_.sub("clip.wav"), shared + "/clip.wav");
    const std::string link = shared + "/" + outputs[i];
    fs::create_symlink(dir_.sub("mine.txt"), link);
    ASSERT_EQ(lchown(link.c_str(), 12345, 12345), 0);
    EXPECT_EQ(Exec(BLOCKCODER_PATH, {shared + "/clip.wav", shared + "/clip.kest"}), kest::kExitFileFailure);
    const std::string log = Text(dir_.sub("log.txt"));
    EXPECT_NE(log.find("not following the symbolic link " + link), std::string::npos) << log;
    EXPECT_TRUE(ReadBytes(dir_.sub("mine.txt")) == mine);
    EXPECT_TRUE(fs::is_symlink(link));
    // Nothing but the input and the planted link is left there.
    EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 2);
  }
}

// A WAV file whose RIFF size ends inside its data chunk (as some writers
// leave it) is coded whole: the data chunk is read as its own size says.
TEST_F(ProcessTest, DataChunkLongerThanTheRiffSizeIsCodedWhole) {
  const int samples = 2 * 44100 + 333;
  testfiles::Bytes wav = testfiles::SimpleWav(1, 2, 44100, 16, MusicLike(samples));
  const uint32_t shortRiff = 36 + 4000;  // the data chunk's first 4000 bytes
  std::memcpy(wav.data() + 4, &shortRiff, 4);
  testfiles::WriteFile(dir_.sub("clip.wav"), wav);
  ASSERT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "1"}, dir_.sub("run.log"))), 0)
      << Text(dir_.sub("run.log"));
  const std::string kest = Encoded("clip");
  ExpectSoundContainer(ReadKest(kest), samples);
  EXPECT_EQ(DecodedBytes(kest), uint32_t(samples) * 4);
}

// A disk that fills up during the first pass (every file limited to
// 100000 bytes, so the analysis side file cannot be written): the run fails
// with the write's message rather than being ended by the limit's signal,
// and the earlier run's files stay as they were.
TEST_F(ProcessTest, FullDiskLeavesTheEarlierRunsFiles) {
  Music("clip.wav", 3 * 44100);
  ASSERT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "1"}, dir_.sub("first.log"))), 0);
  const auto before = Files();
  EXPECT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "0"}, dir_.sub("full.log"), 100000)),
            kest::kExitFileFailure);
  const std::string log = Text(dir_.sub("full.log"));
  EXPECT_NE(log.find("Cannot write clip_mdct.bin: File too large"), std::string::npos) << log;
  EXPECT_TRUE(Files() == before);
}

// An input in a folder where no file can be made: the run fails before it
// writes anything, and says that the side files and their lock go beside
// the input, whatever folder the output is in. Root may write in any folder,
// so as root the encoder runs as the user "nobody" (65534), for whom the
// input's folder is read-only; the output's folder is that user's own.
TEST_F(ProcessTest, InputInAFolderWithoutWriteAccessIsExplained) {
  const bool root = geteuid() == 0;
  OtherUser nobody{65534, 65534, dir_.sub("nobody-events")};
  fs::create_directory(dir_.sub("in"));
  fs::create_directory(dir_.sub("out"));
  testfiles::WriteFile(dir_.sub("in/clip.wav"), testfiles::SimpleWav(1, 2, 44100, 16, MusicLike(44100)));
  ASSERT_EQ(chmod(dir_.sub("in/clip.wav").c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir_.sub("in").c_str(), 0555), 0);
  if (root) {
    fs::create_directory(nobody.eventRoot);
    ASSERT_EQ(chmod(nobody.eventRoot.c_str(), 0700), 0);
    for (const std::string& mine : {dir_.sub("out"), nobody.eventRoot}) {
      ASSERT_EQ(chown(mine.c_str(), nobody.uid, nobody.gid), 0) << mine;
    }
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);  // the scratch folder is passed through
  }
  const std::string log = dir_.sub("refused.log");
  const int rc = WaitExit(StartBlockcoder(dir_.path(), {"in/clip.wav", "out/clip.kest", "1"}, log, 0,
                                          root ? &nobody : nullptr));
  ASSERT_EQ(chmod(dir_.sub("in").c_str(), 0755), 0);
  // A build tree in a folder that other users cannot pass through (as
  // mktemp -d makes them) cannot run the program as another user.
  if (root && rc == 127) GTEST_SKIP() << "the program cannot be run as user " << nobody.uid << " from this folder";
  EXPECT_EQ(rc, kest::kExitFileFailure) << Text(log);
  EXPECT_NE(Text(log).find("Cannot create in/clip_side.lock: Permission denied (the side files and their lock are "
                           "written beside the input, so its folder must be writable)"),
            std::string::npos)
      << Text(log);
  EXPECT_TRUE(fs::is_empty(dir_.sub("out")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.sub("in")), fs::directory_iterator()), 1);
}

// ---- signals, killed runs, stops, outputs over the input, console order ----

// Ctrl-C, SIGTERM and SIGHUP during a first pass that would replace an
// earlier run's files: the temporary files and the lock file go, every
// earlier file stays as it was, and the exit code is 128 + the signal.
TEST_F(ProcessTest, SignalsRemoveTheTemporaryFilesAndKeepTheEarlierFiles) {
  Music("clip.wav", 2 * 44100);
  ASSERT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "1"}, dir_.sub("first.log"))), 0);
  const auto before = Files();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    testchild::ConsoleGate console;
    const pid_t pid = StartGated(console, dir_.path(), {"clip.wav", "clip.kest", "0"});
    ASSERT_TRUE(HoldAtPassStart(console, pid, 0)) << console.problem() << "\n" << console.text();
    EXPECT_GT(Files().size(), before.size());  // the run's temporary files and its lock
    kill(pid, sig);
    EXPECT_EQ(WaitExit(pid), 128 + sig) << console.text();
    EXPECT_TRUE(console.Release()) << console.problem();
    // It ended in the write it was held in: the pass coded no frame.
    EXPECT_EQ(console.text().find("out="), std::string::npos) << console.text();
    EXPECT_TRUE(Files() == before);
  }
}

// A run that was killed leaves its temporary files; the next run of the
// same output removes them once it holds the side files, but keeps a
// temporary file whose writer still holds it and files that only look like
// one.
TEST_F(ProcessTest, KilledRunsTemporaryFilesAreRemovedByTheNextRun) {
  Music("clip.wav", 2 * 44100);
  ASSERT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "1"}, dir_.sub("first.log"))), 0);
  const auto before = Files();
  testchild::ConsoleGate console;
  const pid_t pid = StartGated(console, dir_.path(), {"clip.wav", "clip.kest", "0"});
  ASSERT_TRUE(HoldAtPassStart(console, pid, 0)) << console.problem() << "\n" << console.text();
  kill(pid, SIGKILL);
  EXPECT_EQ(WaitExit(pid), 128 + SIGKILL);
  EXPECT_TRUE(console.Release()) << console.problem();
  std::vector<std::string> left;
  for (const auto& [name, bytes] : Files()) {
    if (!before.count(name) && name != dir_.sub("clip_side.lock")) left.push_back(name);
  }
  ASSERT_EQ(left.size(), 4u);  // the .kest file, both side files and the log
  // A living writer's file of one of the names, and look-alikes.
  const std::string stem = left[0].substr(0, left[0].size() - 6);
  const std::string living = stem + "Live00";
  testfiles::WriteFile(living, {1});
  const int fd = open(living.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  testfiles::WriteFile(stem + "short", {2});
  testfiles::WriteFile(stem + "Live001", {3});

  ASSERT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "1"}, dir_.sub("next.log"))), 0);
  close(fd);
  auto after = Files();
  for (const std::string& name : left) EXPECT_EQ(after.count(name), 0u) << name;
  for (const std::string& kept : {living, stem + "short", stem + "Live001"}) EXPECT_EQ(after.erase(kept), 1u) << kept;
  EXPECT_TRUE(after == before);
}

// A stop (the event set before the run, so every pass stops at its first
// frame) never replaces a finished file: in every mode, every file of an
// earlier run stays as it was and nothing else is left. Without earlier
// files, the stopped first pass's files are the run's output.
TEST_F(ProcessTest, StopNeverReplacesAFinishedFile) {
  const int samples = 2 * 44100;
  Music("clip.wav", samples);
  ASSERT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "0"}, dir_.sub("first.log"))), 0);
  const auto before = Files();
  plat::HANDLE stop = plat::CreateEventA(nullptr, true, false, kest::kStopEventName);
  ASSERT_NE(stop, nullptr);
  ASSERT_TRUE(plat::SetEvent(stop));
  for (const char* mode : {"0", "1", "2"}) {
    SCOPED_TRACE(mode);
    const std::string log = dir_.sub("stopped.log");
    EXPECT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", mode}, log)), 0);
    EXPECT_NE(Text(log).find("\nTerminating event fired."), std::string::npos) << Text(log);
    EXPECT_TRUE(Files() == before);
  }
  for (const auto& [name, bytes] : before) {
    if (name != dir_.sub("clip.wav")) fs::remove(name);
  }
  EXPECT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "0"}, dir_.sub("stopped.log"))), 0);
  plat::CloseHandle(stop);
  const KestFile k = ReadKest(Encoded("clip"));
  ASSERT_TRUE(k.ok);
  EXPECT_EQ(k.header.framecount, uint32_t((samples + 7167) / 1024 + 1));
  EXPECT_EQ(k.blocks.size(), 1u);
  EXPECT_EQ(fs::file_size(dir_.sub("clip_env.bin")), 5u * 256u);  // the primed records and the one frame
  EXPECT_EQ(fs::file_size(dir_.sub("clip_brt.txt")), 0u);
}

// An input that an output would replace (the output's name, or a link to
// it under the output's or a side file's name) is refused before anything
// is written, and stays as it was.
TEST_F(ProcessTest, InputThatAnOutputWouldReplaceIsRefused) {
  const int samples = 44100;
  Music("clip.wav", samples);
  ASSERT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "o.kest", "1"}, dir_.sub("first.log"))), 0);
  const std::string decorated = fs::path(Encoded("o")).filename().string();
  const std::vector<uint8_t> wav = ReadBytes(dir_.sub("clip.wav"));
  struct Case {
    const char* what;
    std::string input;
    std::function<void()> setUp;
  } cases[] = {
      {"input named as the output", decorated, [&] { testfiles::WriteFile(dir_.sub(decorated), wav); }},
      {"output linked to the input", "clip.wav",
       [&] {
         fs::remove(dir_.sub(decorated));
         fs::create_symlink("clip.wav", dir_.sub(decorated));
       }},
      {"side file linked to the input", "clip.wav",
       [&] {
         fs::remove(dir_.sub(decorated));
         fs::create_hard_link(dir_.sub("clip.wav"), dir_.sub("clip_env.bin.new"));
         fs::rename(dir_.sub("clip_env.bin.new"), dir_.sub("clip_env.bin"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setUp();
    const auto before = Files();
    EXPECT_EQ(WaitExit(StartBlockcoder(dir_.path(), {c.input, "o.kest", "1"}, dir_.sub("refused.log"))),
              kest::kExitFileFailure);
    EXPECT_NE(Text(dir_.sub("refused.log")).find("it is the input file " + c.input), std::string::npos)
        << Text(dir_.sub("refused.log"));
    EXPECT_TRUE(Files() == before);
    EXPECT_TRUE(ReadBytes(dir_.sub(c.input)) == wav);
  }
}

// With standard output and standard error in one file, the lines come in
// the order they happened: the start lines, the first pass's progress,
// then each measurement before the progress of the pass it starts.
TEST_F(ProcessTest, ConsoleLinesKeepTheirOrder) {
  const int samples = 5 * 44100;
  Music("clip.wav", samples);
  ASSERT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "0"}, dir_.sub("run.log"))), 0);
  ASSERT_GE(Lines(dir_.sub("clip_brt.txt")), 2);  // a correction pass ran
  const std::string log = Text(dir_.sub("run.log"));
  size_t at = 0;
  const std::string lines[] = {"Kest Audio Encoder", "Output kest:", "Source file:",       "WAV Header:",
                               "inp=",               LastFrameProgress(samples), "\nPass: 1, Bitrate:", "inp=",
                               "\nPass: 2, Bitrate:"};
  for (const std::string& next : lines) {
    const size_t found = log.find(next, at);
    ASSERT_NE(found, std::string::npos) << "\"" << next << "\" after position " << at << " of:\n" << log;
    at = found + 1;
  }
}

// A console whose reader has gone (`blockcoder ... | head -n 1`) does not
// stop the encode: with standard output, standard error or both going to a
// pipe whose reader closed before the start, or after the first line, the
// run ends with exit 0 and the same files as a run with its console in a
// file, correction passes included.
TEST_F(ProcessTest, ConsoleReaderGoneDoesNotStopTheEncode) {
  const int samples = 2 * 44100;
  Music("clip.wav", samples);
  ASSERT_EQ(WaitExit(StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "0"}, dir_.sub("first.log"))), 0);
  const auto reference = Files();
  ASSERT_GE(Lines(dir_.sub("clip_brt.txt")), 2);  // a correction pass ran
  struct Case {
    const char* what;
    bool stdoutGone, stderrGone;
    bool firstLine;  // the reader reads the first line before it goes
  } cases[] = {
      {"standard output gone at the start", true, false, false},
      {"standard error gone at the start", false, true, false},
      {"both gone at the start", true, true, false},
      {"both gone after the first line", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, bytes] : reference) {
      if (name != dir_.sub("clip.wav")) fs::remove(name);
    }
    int console[2];
    ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
    if (!c.firstLine) close(console[0]);
    const int log = open(dir_.sub("kept.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(log, 0);
    const pid_t pid = StartBlockcoder(dir_.path(), {"clip.wav", "clip.kest", "0"}, "", 0, nullptr,
                                      c.stdoutGone ? console[1] : log, c.stderrGone ? console[1] : log);
    close(console[1]);
    close(log);
    if (c.firstLine) {
      std::string line;
      for (char ch; read(console[0], &ch, 1) == 1 && ch != '\n';) line += ch;
      EXPECT_NE(line.find("Kest Audio Encoder"), std::string::npos) << line;
      close(console[0]);
    }
    EXPECT_EQ(WaitExit(pid), 0) << Text(dir_.sub("kept.log"));
    EXPECT_TRUE(Files() == reference);
  }
}

TEST_F(ProgramTest, UsageErrorEndsWithExitCodeOne) {
  EXPECT_EQ(Exec(BLOCKCODER_PATH, {"only-one"}), 1);
  std::ifstream log(dir_.sub("log.txt"));
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\n Usage: " + std::string(BLOCKCODER_PATH) + " <inp.wav> <out.kest>"), std::string::npos);
}

// A clock that moves 97 ms at every reading: the progress lines come at the
// same frames in every run, with the same speed figure.
uint32_t gFakeTick = 0;
uint32_t FakeTick() { return gFakeTick += 97; }

// Six blocks of music through the libraries in this process, with 1, 2, 3
// and 8 threads and a clock of its own: the output, the side files, the
// bitrate log and the console text (progress lines included) are the same;
// so the correction passes, whose blocks are coded side by side and written
// while later ones are still coding, do not depend on the thread count.
TEST_F(ProgramTest, ManyBlocksAndTheConsoleAreTheSameForAnyThreadCount) {
  const int samples = 6 * 430 * 1024 - 7168 - 3000;  // 2580 frames, 6 blocks
  // Its first pass lands far above the bitrate window: correction passes
  // follow.
  testfiles::WriteFile(dir_.sub("m.wav"), testfiles::SimpleWav(1, 2, 44100, 16, SawChords(samples)));
  plat::RegSetStorageRoots(dir_.sub("persist"), dir_.sub("volatile"));
  plat::EventSetStorageRoot(dir_.sub("events"));
  const char* const keep[] = {"m_mdct.bin", "m_env.bin", "m_brt.txt"};
  std::vector<std::vector<uint8_t>> reference;
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const std::string stem = "t" + std::to_string(threads);
    std::string program = "blockcoder", input = dir_.sub("m.wav"), output = dir_.sub(stem + ".kest");
    char* argv[] = {program.data(), input.data(), output.data(), nullptr};
    kest::DriverOptions options;
    options.threads = threads;
    options.tick = FakeTick;
    gFakeTick = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = kest::RunBlockcoder(3, argv, options);
    const std::string console = testing::internal::GetCapturedStdout();
    const std::string progress = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << console << progress;
    const std::string kest = Encoded(stem);
    ASSERT_FALSE(kest.empty());
    // The console text names the output file; it is the same but for it.
    // The scratch folder's random name goes first, so that the stem is
    // never found inside it.
    std::string text = console + progress;
    for (const auto& [from, to] : {std::pair{dir_.path(), std::string("DIR")}, std::pair{stem, std::string("OUT")}}) {
      for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    }
    std::vector<std::vector<uint8_t>> outputs = {ReadBytes(kest), std::vector<uint8_t>(text.begin(), text.end())};
    for (const char* name : keep) outputs.push_back(ReadBytes(dir_.sub(name)));
    if (reference.empty()) {
      reference = outputs;
      ExpectSoundContainer(ReadKest(kest), samples);
      EXPECT_EQ(ReadKest(kest).blocks.size(), 6u);
      const int passes = Lines(dir_.sub("m_brt.txt"));
      RecordProperty("bitrate_log_lines", passes);
      EXPECT_GE(passes, 2) << "no correction pass";
      continue;
    }
    EXPECT_TRUE(outputs[0] == reference[0]) << "the .kest file";
    EXPECT_EQ(std::string(outputs[1].begin(), outputs[1].end()),
              std::string(reference[1].begin(), reference[1].end()));
    for (size_t i = 0; i < std::size(keep); ++i) EXPECT_TRUE(outputs[2 + i] == reference[2 + i]) << keep[i];
  }
  plat::RegSetStorageRoots("", "");
  plat::EventSetStorageRoot("");
}

}  // namespace
}  // namespace blockcoder_test
