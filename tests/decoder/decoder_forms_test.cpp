// The table of the decoder's forms in use is the one of the level that the
// processor and the processor mask allow. (Every form against the plain one:
// tests/checkasm.)
#include <gtest/gtest.h>

#include "decoder/signal/decoder_forms.h"
#include "support/forms.h"

namespace kest {
namespace {

TEST(DecoderForms, ChosenFormsAreTheUsableLevels) {
  const auto levels = test::FormsOfEveryLevel(FillDecoderForms);
  ASSERT_LE(static_cast<size_t>(plat::UsableIsa()), levels.size() - 1);
  EXPECT_TRUE(test::SameForms(ChosenDecoderForms(), levels[static_cast<size_t>(plat::UsableIsa())].forms));
}

}  // namespace
}  // namespace kest
