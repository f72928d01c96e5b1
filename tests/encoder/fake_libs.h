// A stand-in for the analysis object and the encoder kernel that makes the
// driver's calls visible. Every analysed record carries its sequence number
// (in spectrum[0][0] and envelope[0][0]); the stand-in kernel keeps the
// kernel's four-call lag and codes each frame as its record's sequence
// number, the quantiser tag the record had when it was quantised, and filler
// bytes, so a test can read back which record every coded frame came from.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <functional>
#include <vector>

#include "decoder/bitstream/crc32.h"
#include "encoder/driver.h"

namespace blockcoder_test {

struct CodedFrame {
  uint32_t record;  // sequence number of the record
  int32_t quantTag; // quantIndex[0][0] when it was quantised
};

class FakeLibs : public kest::EncoderLibs {
 public:
  // Scripted behaviour.
  std::vector<int> corrResults;          // CorrBitr results in call order (0 when exhausted)
  std::vector<double> corrQuants;        // quantiser set by each CorrBitr that returns 0
  std::vector<int> payloadPerPass;       // payload bytes per frame in pass p (last entry repeats)
  std::function<void(int)> onProcess;    // called with the Process call index
  std::function<void(int, int)> onBlockEnd;  // called with the pass and frame index of a block's last frame
  std::function<void(int)> onSetParam;   // called with the SetParam call index
  std::function<void(int, int)> onEncode;  // called with the pass and frame index before a frame is coded
  bool varyModes = false;                // Ret_man and GetOldMan differ from chunk to chunk
  int blockSizeOverride = 0;             // non-zero: CallEncoder reports this size for finished blocks
  int droppedPass = -1;                  // in this pass every finished block reports frames left out
  // Non-empty: in the first pass frame Y takes frameSizes[Y % size]: its
  // payload bytes and, of them, its hit bytes.
  struct FrameSize {
    int payload, hit;
  };
  std::vector<FrameSize> frameSizes;

  // What happened.
  int processCalls = 0;
  std::atomic<int> processed{0};         // Process calls, for other threads to watch
  std::vector<std::string> analysisLog;  // the calls into the analysis object, in order
  int setParamCalls = 0;
  int kernelPasses = 0;                  // InitKernelLib calls
  int analysisAlive = 0;
  std::vector<double> corrBitrates;      // bitrates handed to CorrBitr
  std::vector<std::vector<double>> passCorrs;  // ProcessCorr values per pass
  std::vector<std::vector<int>> reseeds;       // per pass: CallEncoder index before which InitNoiseGen ran (-1: priming)
  std::vector<std::vector<int>> firstFlags, lastFlags;  // per pass: frame indices with the flags
  int protocolFaults = 0;
  std::vector<std::vector<int>> sizesRead, hitSizesRead;  // per pass: GetSize and GetHitSize results
  std::vector<int> threadsSet;           // SetThreads calls
  // Blocks handed in with QueueEncoder and taken with TakeBlock: per pass,
  // for every block taken, its number and the frames handed in by then.
  struct Take {
    int block;
    int framesIn;
  };
  std::vector<std::vector<Take>> takes;
  size_t mostWaiting = 0;                // blocks ended and not taken, at most

  void SetThreads(int threads) override {
    if (createCalls_ != 0) ++protocolFaults;  // after the analysis object was made
    threadsSet.push_back(threads);
  }
  void CreateAnalysis(int lo, int hi) override {
    ++createCalls_;
    if (lo != kest::kBitrateWindowLo || hi != kest::kBitrateWindowHi) ++protocolFaults;
    ++analysisAlive;
  }
  void DestroyAnalysis() override { --analysisAlive; }
  void SetParam(int lo, int hi) override {
    analysisLog.push_back("SetParam");
    if (lo != kest::kBitrateWindowLo || hi != kest::kBitrateWindowHi) ++protocolFaults;
    if (onSetParam) onSetParam(setParamCalls);
    ++setParamCalls;
    quant_ = 3.89061;
  }
  int Process(const float* const channels[2], MdctInterfaceData* records) override {
    analysisLog.push_back("Process " + std::to_string(processCalls));
    if (onProcess) onProcess(processCalls);
    for (int i = 0; i < 8; ++i) {
      MdctInterfaceData& r = records[i];
      const uint32_t seq = uint32_t(processCalls * 8 + i);
      r.spectrum[0][0] = float(seq);
      r.spectrum[1][5] = channels[0][512 + i * 1024];
      r.envelope[0][0] = float(seq);
      r.quantIndex[0][0] = -1;
      r.cmpUpDown[0] = int32_t(seq & 0xFF);
      r.cmpUpDown[1] = 10;
      r.postHit = 0;
      r.hitCandidate = int32_t(seq & 1);
      for (int ch = 0; ch < 2; ++ch) {
        r.hitData[ch].hasPart1 = 0;
        r.hitData[ch].hasPart2 = 0;
      }
    }
    ++processCalls;
    ++processed;
    return 0;
  }
  int Ret_man(int k) override {
    analysisLog.push_back("Ret_man " + std::to_string(k));
    return varyModes ? (processCalls * 3 + k) % 9 : 4;
  }
  void GetOldMan(int out[4]) override {
    analysisLog.push_back("GetOldMan");
    out[0] = varyModes ? processCalls % 256 - 128 : -128;
    out[1] = 0;
    out[2] = 96;
    out[3] = 127;
  }
  const float* GetQants() override {
    analysisLog.push_back("GetQants");
    scale_[0] = float(quant_ / 4.0);
    scale_[1] = 0.5f;
    return scale_;
  }
  int CorrBitr(double bitrate) override {
    analysisLog.push_back("CorrBitr");
    corrBitrates.push_back(bitrate);
    const size_t i = corrBitrates.size() - 1;
    const int r = i < corrResults.size() ? corrResults[i] : 0;
    if (r == 0 && i < corrQuants.size()) quant_ = corrQuants[i];
    return r;
  }
  double GetM_Corrquant() override { return quant_; }
  void SetM_Corrquant(double q) override {
    analysisLog.push_back("SetM_Corrquant " + std::to_string(q));
    quant_ = q;
  }
  void ProcessCorr(MdctInterfaceData* record, double corr) override {
    analysisLog.push_back("ProcessCorr");
    passCorrs.back().push_back(corr);
    record->quantIndex[0][0] = int32_t(corr * 1000.0 + 0.5);
  }

  void InitKernelLib(kest::KernelArgs& d) override {
    if (d.channels != 2) ++protocolFaults;
    ++kernelPasses;
    if (blocksTaken_ != blocksEnded_) ++protocolFaults;  // a pass left blocks behind
    blocksBefore_ = blocksTaken_;
    lag_.clear();
    callIndex_ = 0;
    blockOpen_ = false;
    passCorrs.emplace_back();
    sizesRead.emplace_back();
    hitSizesRead.emplace_back();
    reseeds.emplace_back();
    firstFlags.emplace_back();
    lastFlags.emplace_back();
  }
  void InitNoiseGen() override {
    if (!reseeds.empty()) reseeds.back().push_back(lag_.size() < 4 ? -1 : callIndex_);
  }
  void InitHitDetector(kest::KernelArgs& d) override { Quantise(*d.frame); }
  int CallEncoder(kest::KernelArgs& d) override {
    if (d.firstOfBlock) {
      firstFlags.back().push_back(callIndex_);
      if (blockOpen_) ++protocolFaults;  // a block starts before the last one ended
      std::memset(d.buffer, 0, 12);
      std::memcpy(d.buffer, "<BL>", 4);
      pos_ = 12;
      sizeMark_ = 0;
      crc_ = 0;
      blockOpen_ = true;
    }
    if (!blockOpen_) ++protocolFaults;
    if (onEncode) onEncode(kernelPasses - 1, callIndex_);
    Quantise(*d.frame);
    if (lag_.size() != 5) ++protocolFaults;
    const CodedFrame coded = lag_.front();
    lag_.pop_front();
    const size_t pass = size_t(kernelPasses - 1);
    const bool scripted = pass == 0 && !frameSizes.empty();
    const FrameSize own = scripted ? frameSizes[size_t(callIndex_) % frameSizes.size()] : FrameSize{0, 0};
    const int payload = scripted                       ? own.payload
                        : payloadPerPass.empty()       ? 16
                        : pass < payloadPerPass.size() ? payloadPerPass[pass]
                                                       : payloadPerPass.back();
    hitBytes_ = own.hit;
    uint8_t* out = d.buffer + pos_;
    std::memcpy(out, &coded.record, 4);
    std::memcpy(out + 4, &coded.quantTag, 4);
    for (int j = 8; j < payload; ++j) out[j] = uint8_t(coded.record * 7 + uint32_t(j));
    crc_ = kest::Crc32(out, size_t(payload), crc_);
    pos_ += size_t(payload);
    hdr_[1] = uint32_t(pos_ - 12);
    hdr_[2] = kernelPasses - 1 == droppedPass ? 3u : 0u;
    hdr_[3] = crc_;
    const int index = callIndex_++;
    if (!d.lastOfBlock) return 0;
    lastFlags.back().push_back(index);
    if (onBlockEnd) onBlockEnd(kernelPasses - 1, index);
    blockOpen_ = false;
    return blockSizeOverride ? blockSizeOverride : int(pos_);
  }
  int GetSize() override {
    const int n = int(pos_ - sizeMark_);
    sizeMark_ = pos_;
    if (!sizesRead.empty()) sizesRead.back().push_back(n);
    return n;
  }
  int GetHitSize() override {
    if (!hitSizesRead.empty()) hitSizesRead.back().push_back(hitBytes_);
    return hitBytes_;
  }
  const uint32_t* GetBlkHdr() override { return hdr_; }
  void QueueEncoder(kest::KernelArgs& d) override {
    if (takes.size() < size_t(kernelPasses)) takes.resize(size_t(kernelPasses));
    kest::EncoderLibs::QueueEncoder(d);
    if (d.lastOfBlock) mostWaiting = std::max(mostWaiting, size_t(++blocksEnded_ - blocksTaken_));
  }
  int TakeBlock(uint8_t* buffer, uint32_t words[4], bool wait) override {
    if (!wait) ++protocolFaults;  // the driver waits for the block it writes
    if (!takes.empty()) takes.back().push_back({blocksTaken_ - blocksBefore_, callIndex_});
    ++blocksTaken_;
    return kest::EncoderLibs::TakeBlock(buffer, words, wait);
  }

 private:
  void Quantise(const MdctInterfaceData& r) {
    lag_.push_back({uint32_t(r.spectrum[0][0]), r.quantIndex[0][0]});
    if (lag_.size() > 5) ++protocolFaults;
  }

  int createCalls_ = 0;
  int blocksEnded_ = 0;   // by QueueEncoder
  int blocksTaken_ = 0;
  int blocksBefore_ = 0;  // taken before the current pass
  double quant_ = 0.0;
  float scale_[2] = {0.0f, 0.0f};
  std::deque<CodedFrame> lag_;
  int callIndex_ = 0;
  bool blockOpen_ = false;
  size_t pos_ = 0;
  size_t sizeMark_ = 0;
  int hitBytes_ = 0;  // of the frame coded last
  uint32_t crc_ = 0;
  uint32_t hdr_[4] = {0, 0, 0, 0};
};

}  // namespace blockcoder_test
