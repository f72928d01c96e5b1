// The Sonamer library as the encoder program sees it: this binary links only
// the shared library and uses the class through its exported members. The
// library's own code stays hidden. (Its version strings are checked with
// every deliverable's, tests/platform.)
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "analysis/chunk_signals.h"
#include "analysis/sonamer.h"

namespace {

using analysis_test::ChunkBuffers;
using analysis_test::Signal;

TEST(SonamerLibrary, AnalysesThroughTheExportedMembers) {
  auto s = std::make_unique<CSonamer>(70100, 70900);
  s->SetParam(70100, 70900);
  auto records = std::make_unique<MdctInterfaceData[]>(8);
  std::memset(records.get(), 0, 8 * sizeof(MdctInterfaceData));
  ChunkBuffers buf;
  for (int chunk = 0; chunk < 2; ++chunk) {
    buf.Fill(Signal::kMixed, chunk);
    ASSERT_EQ(s->Process(buf.ptr, records.get()), 0);
  }
  int old[4];
  s->GetOldMan(old);
  EXPECT_GE(s->Ret_man(7), 0);
  EXPECT_LE(s->Ret_man(7), 8);
  EXPECT_GE(old[0], -128);
  EXPECT_LE(old[0], 127);
  const float* q = s->GetQants();
  EXPECT_FLOAT_EQ(q[0], 1.4739724f);

  MdctInterfaceData stored = records[5];
  s->ProcessCorr(&stored, s->GetM_Corrquant());
  EXPECT_EQ(0, std::memcmp(stored.quantIndex, records[5].quantIndex, sizeof stored.quantIndex));

  EXPECT_EQ(s->CorrBitr(76148.2), 0);  // moves the quantiser
  EXPECT_NE(s->GetM_Corrquant(), 3.89061);
  s->SetM_Corrquant(4.5);  // the quantiser a pass was really coded with
  EXPECT_EQ(s->GetM_Corrquant(), 4.5);
}

// The library as loaded into this process (found by its name, not loaded
// again), and the file it came from.
void* LoadedLibrary() { return dlopen("libSonamer.so", RTLD_NOW | RTLD_NOLOAD); }

std::string LibraryPath() {
  void* lib = LoadedLibrary();
  if (lib == nullptr) return {};
  Dl_info info{};
  void* ctor = dlsym(lib, "_ZN8CSonamerC1Eii");
  std::string path;
  if (ctor != nullptr && dladdr(ctor, &info) != 0 && info.dli_fname != nullptr) path = info.dli_fname;
  dlclose(lib);
  return path;
}

TEST(SonamerLibrary, ExportsTheClassAndItsThreadSettingOnly) {
  void* lib = LoadedLibrary();
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(LibraryPath().find("libSonamer.so"), std::string::npos);
  // CSonamer::Process and the destructor are there ...
  EXPECT_NE(dlsym(lib, "_ZN8CSonamer7ProcessEPKPKfP17MdctInterfaceData"), nullptr);
  EXPECT_NE(dlsym(lib, "_ZN8CSonamerD1Ev"), nullptr);
  // ... and so is the thread setting beside the class ...
  EXPECT_NE(dlsym(lib, "SetSonamerThreads"), nullptr);
  // ... the psychoacoustic model, the front end, the correction history and
  // the FFT unit are not.
  EXPECT_EQ(dlsym(lib, "_ZN8PsyModel10ProcessPsyEP17MdctInterfaceDataPKi"), nullptr);
  EXPECT_EQ(dlsym(lib, "_ZN16S_Mdct_Predfiltr7ProcessEPKPKfP17MdctInterfaceData"), nullptr);
  EXPECT_EQ(dlsym(lib, "_ZN10SecondCorr10CorrectManEd"), nullptr);
  EXPECT_EQ(dlsym(lib, "_ZN4kest8FFT_f2ddEPKfPdi"), nullptr);
  EXPECT_EQ(dlsym(lib, "kest_module_version_blob"), nullptr);
  dlclose(lib);
}

}  // namespace
