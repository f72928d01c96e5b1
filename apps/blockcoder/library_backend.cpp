/*
 * Binds the encoder driver's EncoderLibs interface to the analysis and kernel libraries. Analysis
 * calls go to one CSonamer owned by the backend. CreateAnalysis makes it and DestroyAnalysis frees
 * it. Kernel calls copy the driver's KernelArgs into one member KernelData and pass that.
 * RunBlockcoder builds the backend on its own stack and hands it to the driver for the whole run.
 */
#include "library_backend.h"

#include <memory>

#include "analysis/sonamer.h"
#include "kernel/kernel.h"

namespace kest {
namespace {

class LibraryBackend final : public EncoderLibs {
 public:
  // One count sets the threads of both libraries.
  void SetThreads(int threads) override {
    ::SetSonamerThreads(threads);
    ::SetKernelThreads(threads);
  }
  void CreateAnalysis(int lo, int hi) override { sonamer_ = std::make_unique<CSonamer>(lo, hi); }
  void DestroyAnalysis() override { sonamer_.reset(); }
  // This and each analysis call below use sonamer_ unchecked, so they need CreateAnalysis first
  // and none may follow DestroyAnalysis.
  void SetParam(int lo, int hi) override { sonamer_->SetParam(lo, hi); }
  int Process(const float* const channels[2], MdctInterfaceData* records) override {
    return sonamer_->Process(channels, records);
  }
  int AnalyseChunk(const float* const channels[2], MdctInterfaceData* records) override {
    return sonamer_->Analyse(channels, records);
  }
  void QuantiseRecord(MdctInterfaceData* record, int mode) override { sonamer_->Quantise(record, mode); }
  int Ret_man(int k) override { return sonamer_->Ret_man(k); }
  void GetOldMan(int out[4]) override { sonamer_->GetOldMan(out); }
  const float* GetQants() override { return sonamer_->GetQants(); }
  int CorrBitr(double bitrate) override { return sonamer_->CorrBitr(bitrate); }
  double GetM_Corrquant() override { return sonamer_->GetM_Corrquant(); }
  void SetM_Corrquant(double q) override { sonamer_->SetM_Corrquant(q); }
  void ProcessCorr(MdctInterfaceData* record, double corr) override { sonamer_->ProcessCorr(record, corr); }

  void InitKernelLib(KernelArgs& d) override { ::InitKernelLib(Bind(d)); }
  void InitNoiseGen() override { ::InitNoiseGen(); }
  void InitHitDetector(KernelArgs& d) override { ::InitHitDetector(Bind(d)); }
  int CallEncoder(KernelArgs& d) override { return ::CallEncoder(Bind(d)); }
  int GetSize() override { return ::GetSize(); }
  int GetHitSize() override { return ::GetHitSize(); }
  const uint32_t* GetBlkHdr() override { return ::GetBlkHdr(); }
  void QueueEncoder(KernelArgs& d) override { ::QueueEncoder(Bind(d)); }
  int TakeBlock(uint8_t* buffer, uint32_t words[4], bool wait) override {
    // The kernel takes the wait flag as an int: 1 to wait, 0 not.
    return ::TakeBlock(buffer, words, wait ? 1 : 0);
  }
  void KeepFrameSizes(int32_t* sizes, int32_t* hitSizes, uint32_t count) override {
    ::KeepFrameSizes(sizes, hitSizes, count);
  }

 private:
  // The run's one KernelData, refreshed from the driver's record per call.
  KernelData& Bind(const KernelArgs& d) {
    data_.buffer = d.buffer;
    data_.frame = d.frame;
    data_.channels = d.channels;
    data_.lastOfBlock = d.lastOfBlock;
    data_.firstOfBlock = d.firstOfBlock;
    return data_;
  }

  std::unique_ptr<CSonamer> sonamer_;
  KernelData data_{};
};

// The build fails unless the driver's buffer size equals the kernel's, since buffers pass between
// them unchanged.
static_assert(kCoderBufferBytes == kKernelBufferBytes);

}  // namespace

int RunBlockcoder(int argc, char** argv) { return RunBlockcoder(argc, argv, DriverOptions{}); }

int RunBlockcoder(int argc, char** argv, const DriverOptions& options) {
  // libs is destroyed when the driver returns.
  LibraryBackend libs;
  return RunBlockcoder(argc, argv, libs, options);
}

}  // namespace kest
