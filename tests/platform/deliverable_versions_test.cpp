// Every deliverable carries its own version strings in its binary, where a
// program that loads it (or looks at it on disk) reads them: the encoder's
// two libraries, the filter module and the two programs, one row each.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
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

// Four numbers joined by dots, as a version resource holds a file version.
bool IsFourNumberVersion(const std::string& v) {
  int numbers = 0;
  size_t digits = 0;
  for (char c : v) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      ++digits;
    } else if (c == '.' && digits > 0) {
      ++numbers;
      digits = 0;
    } else {
      return false;
    }
  }
  return digits > 0 && numbers == 3;
}

void PrintTo(const Deliverable& d, std::ostream* os) { *os << d.path; }

class DeliverableVersion : public testing::TestWithParam<Deliverable> {};

TEST_P(DeliverableVersion, CarriesItsVersionStrings) {
  const Deliverable& d = GetParam();
  const auto v = plat::ReadModuleVersion(d.path);
  ASSERT_TRUE(v.has_value()) << d.path;
  EXPECT_EQ(v->description, d.description);
  EXPECT_EQ(v->internalName, d.internalName);
  EXPECT_TRUE(IsFourNumberVersion(v->fileVersion)) << v->fileVersion;
}

INSTANTIATE_TEST_SUITE_P(Deliverables, DeliverableVersion, testing::ValuesIn(kDeliverables),
                         [](const testing::TestParamInfo<Deliverable>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
