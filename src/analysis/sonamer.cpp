#include "analysis/sonamer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "analysis/double_fft.h"
#include "analysis/frame_mode.h"
#include "analysis/out_of_memory.h"
#include "platform/task_team.h"
#include "platform/threads.h"

namespace {

constexpr int kHalfSamples = 4608;   // a half-chunk of 4096 samples and the next window's tail
constexpr int kHalfStride = 4096;
constexpr int kWindows = 8;          // analysis windows per half, 1024 long, 512 apart
constexpr int kWindowStep = 512;
constexpr int kFirstQuantisedFrame = 4;  // the first chunk quantises frames 4..7 only

// Helper threads that analyse the halves of a chunk while the calling
// thread transforms its frames: a chunk is a few milliseconds of work, in
// parts of about a millisecond each. With three threads allowed two helpers
// take a half each; with four or more, three helpers take the switch
// recognition of each half and the up/down comparison of both (the longest
// part is then the transforms). The library's objects share the helpers,
// one Process call at a time; a call that finds them busy, or a library set
// to fewer than three threads, does every part itself. The results are the
// same either way: the parts share nothing they write, and each half counts
// into its own array.
constexpr int kChunkParts = 3;
constexpr int kFinerChunkParts = 4;
std::mutex g_helpersInUse;
std::unique_ptr<plat::TaskTeam> g_helpers;  // started on first use
// The count Process goes by, read once: when the library is told (0 or less
// stands for the process's count, read then), else at the first Process.
std::atomic<int> g_threads{0};  // 0: not read yet

int SonamerThreads() {
  int n = g_threads.load(std::memory_order_relaxed);
  if (n > 0) return n;
  const int read = plat::AllowedThreads();
  // A library told meanwhile keeps what it was told.
  return g_threads.compare_exchange_strong(n, read, std::memory_order_relaxed) ? read : n;
}

}  // namespace

CSonamer::CSonamer(int lo, int hi)
    : modeCounts{}, work{}, halfLR{}, buffersAllocated(0), prevLR{}, processCount(0),
      modeValueSum(0.0), frameMode(0), classA(0), classB(0), bandwidthClass(0), scale{},
      quantMode{}, globalQuant(0.0), secondCorr{} {
  // The classifiers' FFT tables are built before the first analysis.
  kest::InitAnalysisFftTables();
  psy.Begin(2, nullptr);
  for (auto& r : switchRecogn) {
    if (!r.AllocateBuffers()) kest::AnalysisOutOfMemory("the switch recognisers");
    r.ClearAccum();
  }
  for (auto& c : comparators)
    if (!c.AllocateBuffers()) kest::AnalysisOutOfMemory("the up/down comparators");
  secondCorr.FullInit(lo, hi);
}

CSonamer::~CSonamer() {
  for (auto& half : work)
    for (float*& buffer : half) {
      delete[] buffer;
      buffer = nullptr;
    }
  for (auto& r : switchRecogn) r.FreeBuffers();
  for (auto& c : comparators) c.FreeBuffers();
}

void CSonamer::SetParam(int lo, int hi) {
  globalQuant = kest::kInitialQuant;
  kest::ScalePair(globalQuant, scale);
  psy.Begin(2, scale);
  secondCorr.Init(lo, hi);
}

void CSonamer::SetRange(int lo, int hi) { secondCorr.Init(lo, hi); }

int CSonamer::Ret_man(int k) const { return quantMode[k & 7]; }

void CSonamer::GetOldMan(int out[4]) const {
  out[0] = kest::ModeValueTable[frameMode];
  out[1] = classA;
  out[2] = classB;
  out[3] = bandwidthClass;
}

float* CSonamer::GetQants() { return scale; }

void CSonamer::AllocateWork() {
  for (auto& half : work)
    for (float*& buffer : half) {
      buffer = new (std::nothrow) float[kHalfSamples];
      if (buffer == nullptr) kest::AnalysisOutOfMemory("the chunk work buffers");
    }
  buffersAllocated = 1;
}

void CSonamer::AnalyseHalf(const float* const channels[2], int half, int32_t counts[16]) {
  RecogniseHalf(channels, half, counts);
  CompareHalf(channels, half);
}

void CSonamer::RecogniseHalf(const float* const channels[2], int half, int32_t counts[16]) {
  float* const mid = work[half][0];
  const float* const x = channels[0] + kHalfStride * half;
  const float* const y = channels[1] + kHalfStride * half;
  for (int i = 0; i < kHalfSamples; ++i) mid[i] = (x[i] + y[i]) * 0.5f;
  for (int w = 0; w < kWindows; ++w) {
    unsigned char codes[3] = {0, 0, 0};
    switchRecogn[half].Wav2Mode(mid + kWindowStep * w, codes);
    ++counts[codes[0] / 64];
    ++counts[4 + codes[1] / 64];
    ++counts[8 + codes[2] / 64];
  }
}

void CSonamer::CompareHalf(const float* const channels[2], int half) {
  float* const left = work[half][1];
  float* const right = work[half][2];
  const float* const x = channels[0] + kHalfStride * half;
  const float* const y = channels[1] + kHalfStride * half;
  for (int i = 0; i < kHalfSamples; ++i) {
    left[i] = x[i];
    right[i] = y[i];
  }
  int sumL = 0;
  int sumR = 0;
  for (int w = 0; w < kWindows; w += 2) {
    sumL += comparators[half].Wav2Mode(left + kWindowStep * w);
    sumR += comparators[2 + half].Wav2Mode(right + kWindowStep * w);
  }
  // The rounded mean of the four measures.
  halfLR[half][0] = std::min((sumL + 2) >> 2, 255);
  halfLR[half][1] = std::min((sumR + 2) >> 2, 255);
}

void CSonamer::CompSens(const float* const channels[2], int half) {
  if (buffersAllocated == 0) AllocateWork();
  AnalyseHalf(channels, half, modeCounts);
}

int CSonamer::Process(const float* const channels[2], MdctInterfaceData* records) {
  const bool firstChunk = processCount == 0;
  Analyse(channels, records);
  for (int k = firstChunk ? kFirstQuantisedFrame : 0; k < kChunkFrames; ++k) Quantise(&records[k], quantMode[k]);
  return 0;
}

void CSonamer::Quantise(MdctInterfaceData* record, int mode) {
  const int modeValue = kest::ModeValueTable[std::clamp(mode, 0, kest::kFrameModes - 1)];
  psy.ProcessPsy(record, &modeValue);
}

int CSonamer::Analyse(const float* const channels[2], MdctInterfaceData* records) {
  if (buffersAllocated == 0) AllocateWork();

  // The transforms of the eight frames and the signal analysis of each
  // half.
  auto transforms = [&] {
    for (int k = 0; k < kChunkFrames; ++k) {
      const float* const in[2] = {channels[0] + kFrameLength * k, channels[1] + kFrameLength * k};
      predfiltr.Process(in, &records[k]);
    }
  };
  int32_t halfCounts[2][16] = {};
  std::unique_lock<std::mutex> helpers(g_helpersInUse, std::defer_lock);
  const int threads = SonamerThreads();
  const int parts = threads >= kFinerChunkParts ? kFinerChunkParts : kChunkParts;
  if (threads >= kChunkParts && helpers.try_lock()) {
    if (!g_helpers || g_helpers->helpers() != parts - 1) {
      g_helpers.reset();
      g_helpers = std::make_unique<plat::TaskTeam>(parts - 1);
    }
    if (g_helpers->helpers() != parts - 1) helpers.unlock();
  }
  if (helpers.owns_lock() && parts == kFinerChunkParts) {
    g_helpers->Run([&](int part) {
      if (part == 0) transforms();
      else if (part < 3) RecogniseHalf(channels, part - 1, halfCounts[part - 1]);
      else for (int half = 0; half < 2; ++half) CompareHalf(channels, half);
    });
    helpers.unlock();
  } else if (helpers.owns_lock()) {
    g_helpers->Run([&](int part) {
      if (part == 0) transforms();
      else AnalyseHalf(channels, part - 1, halfCounts[part - 1]);
    });
    helpers.unlock();
  } else {
    transforms();
    for (int half = 0; half < 2; ++half) AnalyseHalf(channels, half, halfCounts[half]);
  }
  for (int i = 0; i < 16; ++i) modeCounts[i] = halfCounts[0][i] + halfCounts[1][i];

  // Each frame carries the up/down measure of the half-chunk four frames
  // earlier; a first chunk has none and repeats its own first half's.
  const bool firstChunk = processCount == 0;
  for (int k = 0; k < kChunkFrames; ++k) {
    const int32_t* lr = k >= 4 || firstChunk ? halfLR[0] : prevLR;
    records[k].cmpUpDown[0] = lr[0];
    records[k].cmpUpDown[1] = lr[1];
  }
  prevLR[0] = halfLR[1][0];
  prevLR[1] = halfLR[1][1];

  bandwidthClass = switchRecogn[0].GetEnergy(switchRecogn[1]);
  classA = kest::ClassOfCounts(modeCounts + 4);
  classB = kest::ClassOfCounts(modeCounts + 8);
  const int mode = Pellum__ManageFile_Mem_Mixer_v12(classA, classB, bandwidthClass);
  modeValueSum += kest::ModeValueTable[mode];

  // The mode takes effect half a chunk late: this chunk's first half is
  // quantised under the previous chunk's mode.
  for (int k = firstChunk ? kFirstQuantisedFrame : 0; k < kChunkFrames; ++k) {
    quantMode[k] = k < kFirstQuantisedFrame ? frameMode : mode;
  }

  ++processCount;
  frameMode = mode;
  return 0;
}

int CSonamer::CorrBitr(double bitrate) {
  if (processCount != 0) modeValueSum /= processCount;
  secondCorr.meanModeValue = modeValueSum;
  const double q = secondCorr.CorrectMan(bitrate);
  if (q < -500.0) return 1;
  globalQuant = q;
  kest::ScalePair(q, scale);
  psy.SetCorr(scale);
  processCount = 0;
  modeValueSum = 0.0;
  return 0;
}

void CSonamer::SetM_Corrquant(double q) {
  secondCorr.TakeQuant(q);
  globalQuant = q;
  kest::ScalePair(q, scale);
  psy.SetCorr(scale);
}

void CSonamer::ProcessCorr(MdctInterfaceData* record, double corr) {
  float pair[2];
  kest::ScalePair(corr, pair);
  psy.SetCorr(pair);
  psy.ProcessCorr(record);
}

void SetSonamerThreads(int threads) { g_threads.store(plat::ThreadsFor(threads), std::memory_order_relaxed); }
