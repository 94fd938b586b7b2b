#include "config/environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/process.h"

namespace quenlith::config {
namespace {

bool Holds(const Environment& environment, const std::string& entry) {
  const std::vector<std::string> snapshot = environment.Snapshot();
  return std::find(snapshot.begin(), snapshot.end(), entry) != snapshot.end();
}

// The environment in memory and the process environment take and refuse the same variables.
TEST(EnvironmentTest, BothEnvironmentsHoldWhatTheNameRulesAllow) {
  const struct {
    std::string name;
    std::string value;
    bool holdable;
  } cases[] = {
      {"QUENLITH_TEST_PLAIN", "8099", true},
      {"QUENLITH_TEST_EMPTY", "", true},
      {"QUENLITH_TEST_EQUALS", "a=b", true},
      {"quenlith test blank", "x", true},
      {"", "x", false},
      {"QUENLITH=TEST", "x", false},
      {"=QUENLITH_TEST", "x", false},
      {std::string("QUENLITH\0TEST", 13), "x", false},
      {"QUENLITH_TEST_NUL", std::string("x\0y", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::CanHoldEnvironmentVariable(c.name, c.value), c.holdable) << c.name;
    MemoryEnvironment memory;
    ProcessEnvironment process;
    for (Environment* environment : std::vector<Environment*>{&memory, &process}) {
      const Result<void> set = environment->Set(c.name, c.value);
      EXPECT_EQ(set.has_value(), c.holdable) << c.name;
      if (c.holdable) {
        EXPECT_TRUE(Holds(*environment, c.name + "=" + c.value)) << c.name;
      } else if (!set.has_value()) {
        EXPECT_EQ(set.error().message, "setenv: invalid argument") << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace quenlith::config
