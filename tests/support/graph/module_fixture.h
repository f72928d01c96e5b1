// Shared set-up of the tests that drive a filter module through the test
// graph: a private registry for the process (the module included), the
// module loaded on demand and registered through its own export, and the
// checks that every COM object is gone and the module may unload afterwards.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/graph/graph.h"
#include "platform/dshow/factory.h"
#include "platform/registry.h"
#include "support/scratch_dir.h"

namespace graph {

// The samples of a sink log, in order.
inline std::vector<SinkEvent> Samples(const std::vector<SinkEvent>& events) {
  std::vector<SinkEvent> out;
  for (const SinkEvent& e : events)
    if (e.kind == SinkEvent::Sample) out.push_back(e);
  return out;
}

class ModuleTest : public ::testing::Test {
 protected:
  explicit ModuleTest(const char* modulePath) : modulePath_(modulePath) {}

  void SetUp() override { plat::RegSetStorageRoots(dir_.sub("reg"), dir_.sub("vreg")); }
  void TearDown() override {
    if (module_) {
      EXPECT_EQ(module_->CanUnloadNow(), S_OK);
    }
    module_.reset();
    plat::RegSetStorageRoots("", "");
    EXPECT_EQ(CBaseObject::ObjectsActive(), 0);
  }

  std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string p = dir_.sub(name);
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  void LoadModule() {
    if (module_) return;
    std::string error;
    module_ = FilterModule::Load(modulePath_, &error);
    ASSERT_TRUE(module_) << error;
  }
  // Registers the module through its own export and keeps it loaded.
  void RegisterModule() {
    LoadModule();
    ASSERT_EQ(module_->Register(), S_OK);
  }

  const char* modulePath_;
  ScratchDir dir_;
  std::unique_ptr<FilterModule> module_;
};

}  // namespace graph
