/*
 * Produces analysed chunks of input for the coding pass, either on the caller's thread or ahead of
 * it on a worker. Start sets the chunk count and sends the input's notes to the work chunk. When
 * threaded, a worker runs Analyse for each chunk and copies the result into a ring of at most
 * four. FillFirstChunk must fill the buffers before the first Analyse, which refills them only
 * from chunk 1 on. Next hands out chunks, each returned with Release, and Stop ends either mode.
 */
#include "encoder/analysis_stage.h"

#include <pthread.h>

#include <cstdio>
#include <system_error>

namespace kest {

namespace {

// Chunks the analysis may have ready ahead of the coding.
constexpr size_t kChunksAhead = 4;

}  // namespace

AnalysisStage::AnalysisStage(EncoderLibs& libs, WaveFile& input, InputDecay& decay, bool debug)
    : libs_(libs), input_(input), decay_(decay), debug_(debug), work_(new AnalysedChunk()) {}

AnalysisStage::~AnalysisStage() { Stop(); }

void AnalysisStage::Start(int chunks, bool threaded) {
  chunks_ = chunks;
  input_.SetNoteSink(&work_->readings.inputNotes);
  if (!threaded) return;
  ring_ = std::make_unique<plat::HandoffRing<AnalysedChunk>>(kChunksAhead);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // If the thread cannot be made, the ring is dropped and threaded_ stays false, so Next
    // analyses on the calling thread.
    ring_.reset();
    return;
  }
  threaded_ = true;
}

void AnalysisStage::FillFirstChunk() {
  // 512 samples of look-back, then 8192 new.
  float* const buffers[2] = {work_->channels[0], work_->channels[1]};
  RefillInput(decay_, input_, buffers, kChunkSamples, kLookBackSamples);
  RefillInput(decay_, input_, buffers, kLookBackSamples, kChunkSamples);
}

void AnalysisStage::Analyse(int n) {
  float* const buffers[2] = {work_->channels[0], work_->channels[1]};
  work_->readings.inputNotes.clear();
  // Chunk 0 uses what FillFirstChunk read; each later chunk reads its new samples here.
  if (n > 0) RefillInput(decay_, input_, buffers, kLookBackSamples, kChunkSamples);
  const float* const in[2] = {buffers[0], buffers[1]};
  // The records are quantised on the pass's thread (QuantiseRecord).
  libs_.AnalyseChunk(in, work_->records);
  ChunkReadings& r = work_->readings;
  for (int i = 0; i < int(kChunkFrames); ++i) r.modes[i] = libs_.Ret_man(i);
  if (debug_) {
    libs_.GetOldMan(r.modeValues);
    const float* pair = libs_.GetQants();
    r.scalePair[0] = pair[0];
    r.scalePair[1] = pair[1];
  }
  r.framesDone = input_.framesDone();
  r.inputError = input_.readError();
}

void AnalysisStage::Run() {
  pthread_setname_np(pthread_self(), "kest-analysis");
  for (int n = 0; n < chunks_ && !ring_->cancelled(); ++n) {
    Analyse(n);
    AnalysedChunk* slot = ring_->Claim();
    if (slot == nullptr) return;
    *slot = *work_;
    ring_->Publish();
    // The pass fails when it takes this chunk.
    if (work_->readings.inputError != 0) break;
  }
  ring_->Close();
}

const AnalysedChunk* AnalysisStage::Next() {
  if (threaded_) return ring_->Take();
  if (analysed_ >= chunks_) return nullptr;
  Analyse(analysed_++);
  return work_.get();
}

void AnalysisStage::Release() {
  if (threaded_) ring_->Release();
}

void AnalysisStage::Stop() {
  if (threaded_) {
    ring_->Cancel();
    thread_.join();
    threaded_ = false;
  }
  // This makes analysed_ >= chunks_, so an unthreaded Next returns nullptr after Stop.
  chunks_ = analysed_;
  input_.SetNoteSink(nullptr);
}

}  // namespace kest
