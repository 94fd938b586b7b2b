#include "text/system_reason.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlith::text {
namespace {

TEST(SystemReasonTest, LowersTheFirstLetterUnlessItOpensAnAcronym) {
  struct Case {
    std::string system_text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"Permission denied", "permission denied"},
      {"Too many open files", "too many open files"},
      {"A connection attempt failed.", "a connection attempt failed."},
      {"already lower", "already lower"},
      {"RPC struct is bad", "RPC struct is bad"},
      {"X", "x"},
      {"", ""},
      {"Échec", "Échec"},  // only ASCII letters change case
      {"42 reasons", "42 reasons"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SystemReason(c.system_text), c.reason) << "system text: " << c.system_text;
  }
}

}  // namespace
}  // namespace quenlith::text
