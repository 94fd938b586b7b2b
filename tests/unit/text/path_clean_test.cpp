#include "text/path_clean.h"

#include <gtest/gtest.h>

namespace quenlith::text {
namespace {

TEST(CleanPathTest, LexicalRules) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/./c/..", "/a/b"},
      {"/site1/", "/site1"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../../x", "../../x"},
      {"./", "."},
      {"a/b/../../c", "c"},
      {"/a/b/c/../../..", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << "input: " << c.in;
  }
}

}  // namespace
}  // namespace quenlith::text
