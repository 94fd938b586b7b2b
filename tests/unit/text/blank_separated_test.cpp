#include "text/blank_separated.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace quenlith::text {
namespace {

TEST(SplitBlankSeparatedTest, SplitsAtRunsOfBlanksAndTabs) {
  const struct {
    std::string_view list;
    std::vector<std::string_view> words;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a", {"a"}},
      {"  a \t b  c ", {"a", "b", "c"}},
      {"openid\tprofile", {"openid", "profile"}},
      {"a\nb", {"a\nb"}},  // only blanks and tabs separate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitBlankSeparated(c.list), c.words) << c.list;
  }
}

}  // namespace
}  // namespace quenlith::text
