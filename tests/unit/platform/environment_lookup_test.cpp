#include "platform/environment_lookup.h"

#include <gtest/gtest.h>

#include <optional>

namespace quenlith::platform {
namespace {

TEST(EnvironmentLookupTest, FixedEnvironmentAnswersOnlyItsVariables) {
  const EnvironmentLookup lookup = FixedEnvironment({{"A", "1"}, {"EMPTY", ""}});
  EXPECT_EQ(lookup("A"), "1");
  EXPECT_EQ(lookup("EMPTY"), "");
  EXPECT_EQ(lookup("a"), std::nullopt);
}

}  // namespace
}  // namespace quenlith::platform
