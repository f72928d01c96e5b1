// Every deliverable carries its own version strings in its binary, where a
// program that loads it (or looks at it on disk) reads them: the encoder's
// two libraries, the filter module and the two programs, one row each.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>

#include "platform/module_version.h"

namespace {

struct Deliverable {
  const char* name;  // the row's name in the test's name
  const char* path;
  const char* description;
  const char* internalName;
};

const Deliverable kDeliverables[] = {
    {"Kernel", KEST_KERNEL_PATH, "Kest encoder kernel", "Kernel"},
    {"Sonamer", KEST_SONAMER_PATH, "Sonamer signal analysis and rate control library", "Sonamer"},
    {"kestfilter", KEST_FILTER_PATH, "Kest Audio Decoder", "kestfilter"},
    {"decode", KEST_DECODE_PATH, "Mobile Kest Decoder", "decode"},
    {"blockcoder", KEST_BLOCKCODER_PATH, "Kest Audio Encoder", "blockcoder"},
};

void PrintTo(const Deliverable& d, std::ostream* os) { *os << d.path; }

class DeliverableVersion : public testing::TestWithParam<Deliverable> {};

TEST_P(DeliverableVersion, CarriesItsVersionStrings) {
  const Deliverable& d = GetParam();
  const auto v = plat::ReadModuleVersion(d.path);
  ASSERT_TRUE(v.has_value()) << d.path;
  EXPECT_EQ(v->description, d.description);
  EXPECT_EQ(v->internalName, d.internalName);
  // A file version of four numbers, as a version resource holds it.
  const std::regex fourNumbers(R"([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)");
  EXPECT_TRUE(std::regex_match(v->fileVersion, fourNumbers)) << v->fileVersion;
}

INSTANTIATE_TEST_SUITE_P(Deliverables, DeliverableVersion, testing::ValuesIn(kDeliverables),
                         [](const testing::TestParamInfo<Deliverable>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
