// The chunk analysis object: which record fields a chunk fills, the frame
// modes and the quantisation of each frame under its mode, the classes of
// typical signals, independence from the number of threads, SetParam, and
// the correction members CorrBitr and ProcessCorr.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analysis/chunk_signals.h"
#include "analysis/frame_mode.h"
#include "analysis/quant_tables.h"
#include "analysis/sonamer.h"

namespace {

using analysis_test::ChunkBuffers;
using analysis_test::Signal;

constexpr unsigned char kSentinel = 0xA5;

struct Records {
  std::unique_ptr<MdctInterfaceData[]> r = std::make_unique<MdctInterfaceData[]>(8);
  Records() { std::memset(r.get(), kSentinel, 8 * sizeof(MdctInterfaceData)); }
  MdctInterfaceData& operator[](int k) { return r[k]; }
};

template <class T>
bool IsSentinel(const T& field) {
  const auto* p = reinterpret_cast<const unsigned char*>(&field);
  for (size_t i = 0; i < sizeof(T); ++i)
    if (p[i] != kSentinel) return false;
  return true;
}

std::unique_ptr<CSonamer> NewAnalysis() {
  auto s = std::make_unique<CSonamer>(70100, 70900);
  s->SetParam(70100, 70900);
  return s;
}

class SonamerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSonamerThreads(2); }
};

TEST_F(SonamerTest, FirstChunkQuantisesFramesFourToSevenOnly) {
  auto s = NewAnalysis();
  Records rec;
  ChunkBuffers buf;
  buf.Fill(Signal::kMixed, 0);
  EXPECT_EQ(s->Process(buf.ptr, rec.r.get()), 0);

  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 1024; ++i) ASSERT_TRUE(std::isfinite(rec[k].spectrum[c][i]));
    EXPECT_TRUE(IsSentinel(rec[k].timeSignal));
    for (int c = 0; c < 2; ++c) {
      EXPECT_FALSE(IsSentinel(rec[k].hitData[c].hasPart1));
      EXPECT_GE(rec[k].cmpUpDown[c], 0);
      EXPECT_LE(rec[k].cmpUpDown[c], 255);
      // A first chunk has no earlier half: all frames carry its first half's.
      EXPECT_EQ(rec[k].cmpUpDown[c], s->halfLR[0][c]);
    }
    EXPECT_TRUE(rec[k].postHit == 0 || rec[k].postHit == 1);
    EXPECT_TRUE(rec[k].hitCandidate == 0 || rec[k].hitCandidate == 1);
    if (k < 4) {
      EXPECT_TRUE(IsSentinel(rec[k].envelope));
      EXPECT_TRUE(IsSentinel(rec[k].quantIndex));
      EXPECT_EQ(s->Ret_man(k), 0);
    } else {
      for (int c = 0; c < 2; ++c) {
        for (int b = 0; b < 24; ++b) EXPECT_GE(rec[k].envelope[c][b], 0.0f);
        for (int b = 24; b < 32; ++b) EXPECT_TRUE(IsSentinel(rec[k].envelope[c][b]));
        for (int b = 24; b <= 28; ++b) EXPECT_EQ(rec[k].quantIndex[c][b], rec[k].quantIndex[c][23]);
        for (int b = 29; b < 32; ++b) EXPECT_TRUE(IsSentinel(rec[k].quantIndex[c][b]));
      }
      EXPECT_EQ(s->Ret_man(k), s->frameMode);
    }
  }
  EXPECT_EQ(s->Ret_man(9), s->Ret_man(1));
  EXPECT_EQ(s->Ret_man(12), s->Ret_man(4));
  EXPECT_EQ(s->processCount, 1);
  EXPECT_EQ(s->prevLR[0], s->halfLR[1][0]);
  EXPECT_EQ(s->prevLR[1], s->halfLR[1][1]);
}

// Every frame's envelope and indices are those of a psychoacoustic model run
// beside the object, fed the same spectra in the same order under the mode
// values that Ret_man reports: frames 4..7 of the first chunk, then 0..3
// under the previous chunk's mode and 4..7 under the chunk's own.
TEST_F(SonamerTest, FramesAreQuantisedUnderTheirChunksModes) {
  for (Signal sig : {Signal::kSilence, Signal::kNoise, Signal::kTones, Signal::kClicks, Signal::kMixed}) {
    SCOPED_TRACE(static_cast<int>(sig));
    auto s = NewAnalysis();
    auto ref = std::make_unique<PsyModel>();
    ref->Begin(2, s->GetQants());
    auto refRecord = std::make_unique<MdctInterfaceData>();
    Records rec;
    ChunkBuffers buf;
    int previousMode = 0;
    int previousLR[2] = {0, 0};
    double modeSum = 0.0;
    for (int chunk = 0; chunk < 3; ++chunk) {
      buf.Fill(sig, chunk);
      s->Process(buf.ptr, rec.r.get());
      const int mode = s->frameMode;
      EXPECT_EQ(mode, Pellum__ManageFile_Mem_Mixer_v12(s->classA, s->classB, s->bandwidthClass));
      int old[4];
      s->GetOldMan(old);
      EXPECT_EQ(old[0], kest::ModeValueTable[mode]);
      EXPECT_EQ(old[1], s->classA);
      EXPECT_EQ(old[2], s->classB);
      EXPECT_EQ(old[3], s->bandwidthClass);
      modeSum += kest::ModeValueTable[mode];

      for (int k = chunk == 0 ? 4 : 0; k < 8; ++k) {
        SCOPED_TRACE(chunk * 8 + k);
        EXPECT_EQ(s->Ret_man(k), k < 4 ? previousMode : mode);
        std::memcpy(refRecord->spectrum, rec[k].spectrum, sizeof refRecord->spectrum);
        refRecord->postHit = rec[k].postHit;
        const int value = kest::ModeValueTable[s->Ret_man(k)];
        ref->ProcessPsy(refRecord.get(), &value);
        EXPECT_EQ(0, std::memcmp(refRecord->envelope, rec[k].envelope, 24 * sizeof(float)));
        for (int c = 0; c < 2; ++c)
          for (int b = 0; b <= 28; ++b) EXPECT_EQ(rec[k].quantIndex[c][b], refRecord->quantIndex[c][b]);
      }
      if (chunk > 0) {
        for (int k = 0; k < 8; ++k)
          for (int c = 0; c < 2; ++c)
            EXPECT_EQ(rec[k].cmpUpDown[c], k < 4 ? previousLR[c] : s->halfLR[0][c]);
      }
      previousMode = mode;
      previousLR[0] = s->halfLR[1][0];
      previousLR[1] = s->halfLR[1][1];
    }
    EXPECT_EQ(s->processCount, 3);
    EXPECT_EQ(s->modeValueSum, modeSum);
  }
}

TEST_F(SonamerTest, SilenceAndTypicalSignals) {
  // Silence: no spectrum, no hits, no bandwidth; the mode of classes 0, 0, 0
  // and the floor indices of a zero envelope.
  {
    auto s = NewAnalysis();
    Records rec;
    ChunkBuffers buf;
    for (int chunk = 0; chunk < 2; ++chunk) {
      buf.Fill(Signal::kSilence, chunk);
      s->Process(buf.ptr, rec.r.get());
      EXPECT_EQ(s->bandwidthClass, 0);
      EXPECT_EQ(s->classA, 0);
      EXPECT_EQ(s->classB, 0);
      EXPECT_EQ(s->frameMode, 2);
      EXPECT_EQ(s->modeCounts[0], 16);  // every window's first code is 0 too
      for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(rec[k].hitCandidate, 0);
        EXPECT_EQ(rec[k].postHit, 0);
        for (int c = 0; c < 2; ++c) {
          EXPECT_EQ(rec[k].cmpUpDown[c], 0);
          for (int i = 0; i < 1024; ++i) ASSERT_EQ(rec[k].spectrum[c][i], 0.0f);
        }
      }
      for (int k = 4; k < 8; ++k)
        for (int c = 0; c < 2; ++c) {
          EXPECT_EQ(rec[k].envelope[c][0], 0.0f);
          EXPECT_EQ(rec[k].quantIndex[c][0], 7);
          EXPECT_EQ(rec[k].quantIndex[c][5], 12);
        }
    }
  }
  // White noise reaches the top band; two low tones do not reach the first
  // band edge (5.5 kHz) once they have settled.
  {
    auto s = NewAnalysis();
    Records rec;
    ChunkBuffers buf;
    buf.Fill(Signal::kNoise, 0);
    s->Process(buf.ptr, rec.r.get());
    EXPECT_EQ(s->bandwidthClass, 192);
    EXPECT_GT(s->halfLR[0][0], 0);  // the fine structure of noise correlates by chance only
    auto t = NewAnalysis();
    for (int chunk = 0; chunk < 2; ++chunk) {
      buf.Fill(Signal::kTones, chunk);
      t->Process(buf.ptr, rec.r.get());
    }
    EXPECT_EQ(t->bandwidthClass, 0);
  }
  // Clicks raise hit candidates, and post-hit frames follow them.
  {
    auto s = NewAnalysis();
    Records rec;
    ChunkBuffers buf;
    int candidates = 0, postHits = 0;
    for (int chunk = 0; chunk < 3; ++chunk) {
      buf.Fill(Signal::kClicks, chunk);
      s->Process(buf.ptr, rec.r.get());
      for (int k = 0; k < 8; ++k) {
        candidates += rec[k].hitCandidate;
        postHits += rec[k].postHit;
      }
    }
    EXPECT_GT(candidates, 0);
    EXPECT_GT(postHits, 0);
  }
}

// All eight records, the frame modes and the classes come out byte for byte
// the same for 1, 2 and 8 threads.
TEST(SonamerThreads, ResultsDoNotDependOnTheThreadCount) {
  struct Result {
    std::vector<unsigned char> records;
    std::vector<int> modes;
  };
  const auto run = [](int threads) {
    SetSonamerThreads(threads);
    auto s = NewAnalysis();
    Records rec;
    ChunkBuffers buf;
    Result r;
    const Signal signals[] = {Signal::kMixed, Signal::kClicks, Signal::kMixed};
    for (int chunk = 0; chunk < 3; ++chunk) {
      buf.Fill(signals[chunk], chunk);
      s->Process(buf.ptr, rec.r.get());
      const auto* bytes = reinterpret_cast<const unsigned char*>(rec.r.get());
      r.records.insert(r.records.end(), bytes, bytes + 8 * sizeof(MdctInterfaceData));
      int old[4];
      s->GetOldMan(old);
      r.modes.insert(r.modes.end(), old, old + 4);
      for (int k = 0; k < 8; ++k) r.modes.push_back(s->Ret_man(k));
      r.modes.push_back(s->modeCounts[4]);
    }
    return r;
  };
  const Result one = run(1);
  for (int threads : {2, 8}) {
    const Result other = run(threads);
    EXPECT_EQ(other.modes, one.modes) << threads;
    ASSERT_EQ(other.records.size(), one.records.size());
    EXPECT_EQ(0, std::memcmp(other.records.data(), one.records.data(), one.records.size())) << threads;
  }
  SetSonamerThreads(2);
}

// Process in two steps, as the encoder's first pass makes it: Analyse on
// one thread, and on another the quantisation of the records Process
// quantises, under the modes Ret_man gave, while the next chunk is
// analysed. Every record is that of Process, for any thread count.
TEST(SonamerThreads, AnalyseThenQuantiseGivesTheRecordsOfProcess) {
  const Signal signals[] = {Signal::kMixed, Signal::kClicks, Signal::kTones, Signal::kNoise, Signal::kMixed};
  constexpr int kChunks = 5;
  for (int threads : {1, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    SetSonamerThreads(threads);
    auto whole = NewAnalysis();
    std::vector<Records> expected(kChunks);
    ChunkBuffers buf;
    for (int n = 0; n < kChunks; ++n) {
      buf.Fill(signals[n], n);
      whole->Process(buf.ptr, expected[size_t(n)].r.get());
    }

    auto split = NewAnalysis();
    std::vector<Records> got(kChunks);
    std::thread quantiser;
    for (int n = 0; n < kChunks; ++n) {
      buf.Fill(signals[n], n);
      split->Analyse(buf.ptr, got[size_t(n)].r.get());
      int modes[8];
      for (int k = 0; k < 8; ++k) modes[k] = split->Ret_man(k);
      if (quantiser.joinable()) quantiser.join();
      // Chunk n is quantised while chunk n + 1 is analysed.
      quantiser = std::thread([&split, &got, n, modes] {
        for (int k = n == 0 ? 4 : 0; k < 8; ++k) split->Quantise(&got[size_t(n)][k], modes[k]);
      });
    }
    quantiser.join();
    for (int n = 0; n < kChunks; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(0, std::memcmp(got[size_t(n)].r.get(), expected[size_t(n)].r.get(), 8 * sizeof(MdctInterfaceData)));
    }
    EXPECT_EQ(split->frameMode, whole->frameMode);
    EXPECT_EQ(split->processCount, whole->processCount);
  }
  SetSonamerThreads(2);
}

// Threads of this process named `name` (a sanitizer's runtime may start
// threads of its own).
int ThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string s;
    if (std::getline(comm, s) && s == name) ++n;
  }
  return n;
}

// The library's setting decides whether Process starts its helpers (two, or
// three with four threads or more), whatever OMP_NUM_THREADS says; a library
// told 0 goes by it, read when it is told: a change of OMP_NUM_THREADS after
// that (`later`) changes nothing.
// Each case runs in a fresh process, which has no helpers yet; its exit
// code is the number of helper threads there are after Process.
TEST(SonamerThreads, TheLibrarySettingHoldsOverTheProcessSetting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* env;
    int setting;
    int started;
    const char* later;
  } cases[] = {{"8", 1, 0, "8"}, {"8", 2, 0, "8"}, {"1", 3, 2, "1"}, {"3", 0, 2, "3"}, {"2", 0, 0, "2"},
               {"3", 0, 2, "1"}, {"1", 0, 0, "3"}, {"1", 4, 3, "1"}, {"8", 0, 3, "8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "OMP_NUM_THREADS=" << c.env << ", setting " << c.setting << ", then "
                                    << c.later);
    EXPECT_EXIT(
        {
          setenv("OMP_NUM_THREADS", c.env, 1);
          SetSonamerThreads(c.setting);
          setenv("OMP_NUM_THREADS", c.later, 1);
          auto s = NewAnalysis();
          Records rec;
          ChunkBuffers buf;
          buf.Fill(Signal::kMixed, 0);
          s->Process(buf.ptr, rec.r.get());
          std::exit(ThreadsNamed("kest-helper"));
        },
        testing::ExitedWithCode(c.started), "");
  }
}

TEST_F(SonamerTest, SetParamResetsThePassButKeepsTheHistory) {
  auto s = std::make_unique<CSonamer>(70100, 70900);
  float* const qants = s->GetQants();
  EXPECT_EQ(s->Ret_man(0), 0);
  s->SetParam(70100, 70900);
  EXPECT_EQ(s->GetM_Corrquant(), 3.89061);
  EXPECT_FLOAT_EQ(qants[0], 1.4739724f);
  EXPECT_FLOAT_EQ(qants[1], 0.9118183f);
  EXPECT_EQ(s->psy.basePair[0], qants[0]);

  Records rec;
  ChunkBuffers buf;
  for (int chunk = 0; chunk < 2; ++chunk) {
    buf.Fill(Signal::kNoise, chunk);
    s->Process(buf.ptr, rec.r.get());
  }
  s->processCount = 2;
  s->modeValueSum = 0.0;
  EXPECT_EQ(s->CorrBitr(76148.2), 0);
  EXPECT_NEAR(s->GetM_Corrquant(), 4.1078, 5e-5);
  EXPECT_EQ(s->GetQants(), qants);
  EXPECT_GT(qants[0], 1.4739724f);

  // After a correction that moved the quantiser, the next chunk is a first
  // chunk again: frames 0..3 are not quantised.
  Records again;
  s->Process(buf.ptr, again.r.get());
  for (int k = 0; k < 4; ++k) {
    EXPECT_TRUE(IsSentinel(again[k].quantIndex)) << k;
    EXPECT_EQ(again[k].cmpUpDown[0], s->halfLR[0][0]) << k;
  }
  EXPECT_FALSE(IsSentinel(again[4].quantIndex));
  s->SetParam(60000, 61000);
  EXPECT_EQ(s->GetM_Corrquant(), 3.89061);
  EXPECT_FLOAT_EQ(qants[0], 1.4739724f);
  EXPECT_EQ(s->GetQants(), qants);
  EXPECT_EQ(s->psy.firstCall, 1);
  EXPECT_EQ(s->processCount, 1);    // not touched by SetParam
  EXPECT_EQ(s->secondCorr.pass, 1);  // the history stays
  EXPECT_EQ(s->secondCorr.lo, 60000);
  EXPECT_EQ(s->secondCorr.hi, 61000);
  s->SetRange(70100, 70900);
  EXPECT_EQ(s->secondCorr.lo, 70100);
  EXPECT_EQ(s->GetM_Corrquant(), 3.89061);
}

// A run that continues an earlier search sets the quantiser each pass was
// really coded with: the next measurement is taken as one of it.
TEST_F(SonamerTest, SetM_CorrquantIsTheQuantiserTheNextMeasurementBelongsTo) {
  auto s = NewAnalysis();
  EXPECT_EQ(s->CorrBitr(78161.6), 0);  // proposes a quantiser of its own
  ASSERT_NE(s->GetM_Corrquant(), 4.2);
  s->SetM_Corrquant(4.2);
  EXPECT_EQ(s->GetM_Corrquant(), 4.2);
  float pair[2];
  kest::ScalePair(4.2, pair);
  EXPECT_EQ(s->GetQants()[0], pair[0]);
  EXPECT_EQ(s->GetQants()[1], pair[1]);
  EXPECT_EQ(s->psy.curPair[0], pair[0]);
  EXPECT_EQ(s->secondCorr.pass, 1);
  EXPECT_EQ(s->secondCorr.quant[1], 4.2);
  // The line through (3.89061, 78161.6) and (4.2, 68944) reaches 70500.
  EXPECT_EQ(s->CorrBitr(68944.0), 0);
  EXPECT_NEAR(s->GetM_Corrquant(), 3.89061 + (70500.0 - 78161.6) * (4.2 - 3.89061) / (68944.0 - 78161.6), 1e-9);
}

TEST_F(SonamerTest, CorrBitrMovesTheQuantiserOrEndsTheSearch) {
  auto s = NewAnalysis();
  float* const qants = s->GetQants();

  // The mean mode value of the pass is the sum over the chunks.
  s->processCount = 4;
  s->modeValueSum = -512.0;  // mean -128: column 0
  EXPECT_EQ(s->CorrBitr(67522.3), 0);
  EXPECT_EQ(s->secondCorr.meanModeValue, -128.0);
  EXPECT_NEAR(s->GetM_Corrquant(), 3.7742, 5e-5);
  float pair[2];
  kest::ScalePair(s->GetM_Corrquant(), pair);
  EXPECT_EQ(qants[0], pair[0]);
  EXPECT_EQ(qants[1], pair[1]);
  EXPECT_EQ(s->psy.curPair[0], pair[0]);
  EXPECT_EQ(s->psy.curPair[1], pair[1]);
  EXPECT_EQ(s->processCount, 0);
  EXPECT_EQ(s->modeValueSum, 0.0);

  // A second pass under the new value measured on the same bitrate: a flat
  // line, the search is over and the quantiser stays.
  s->processCount = 3;
  s->modeValueSum = 96.0;
  const double before = s->GetM_Corrquant();
  EXPECT_EQ(s->CorrBitr(67522.3), 1);
  EXPECT_EQ(s->GetM_Corrquant(), before);
  EXPECT_EQ(qants[0], pair[0]);
  EXPECT_EQ(s->processCount, 3);
  EXPECT_EQ(s->modeValueSum, 32.0);  // now the mean

  // Far above the target: the model proposes 0, which becomes the quantiser.
  auto t = NewAnalysis();
  EXPECT_EQ(t->CorrBitr(500000.0), 0);
  EXPECT_EQ(t->GetM_Corrquant(), 0.0);
}

TEST_F(SonamerTest, ProcessCorrRequantisesAStoredRecord) {
  auto s = NewAnalysis();
  Records rec;
  ChunkBuffers buf;
  for (int chunk = 0; chunk < 2; ++chunk) {
    buf.Fill(Signal::kMixed, chunk);
    s->Process(buf.ptr, rec.r.get());
  }
  const float base[2] = {s->GetQants()[0], s->GetQants()[1]};
  for (int k : {1, 6}) {
    SCOPED_TRACE(k);
    MdctInterfaceData stored = rec[k];
    for (int c = 0; c < 2; ++c)
      for (int b = 24; b < 32; ++b) stored.quantIndex[c][b] = -77;
    const MdctInterfaceData before = stored;

    // Under the pass's own quantiser the indices are those of Process.
    s->ProcessCorr(&stored, 3.89061);
    EXPECT_EQ(0, std::memcmp(&stored, &before, sizeof stored));

    // A larger quantiser scales the envelope up by the ratio of the pairs.
    const double corr = 1.1 * 3.89061;
    s->ProcessCorr(&stored, corr);
    float pair[2];
    kest::ScalePair(corr, pair);
    const float ratio[2] = {pair[0] / base[0], pair[1] / base[1]};
    for (int c = 0; c < 2; ++c) {
      for (int b = 0; b < 24; ++b) {
        const float t = before.envelope[c][b] * ratio[b < 15 ? 0 : 1];
        EXPECT_EQ(stored.quantIndex[c][b], kest::BandQuantIndex(t, b)) << c << " " << b;
        EXPECT_GE(stored.quantIndex[c][b], before.quantIndex[c][b]);
      }
      for (int b = 24; b < 32; ++b) EXPECT_EQ(stored.quantIndex[c][b], -77);
    }
    EXPECT_EQ(0, std::memcmp(stored.envelope, before.envelope, sizeof stored.envelope));
    EXPECT_EQ(0, std::memcmp(stored.spectrum, before.spectrum, sizeof stored.spectrum));
    EXPECT_EQ(s->GetQants()[0], base[0]);  // only the model's current pair moves
    EXPECT_EQ(s->psy.curPair[0], pair[0]);
  }
}

}  // namespace
