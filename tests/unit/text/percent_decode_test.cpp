#include "text/percent_decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quenlith::text {
namespace {

TEST(PercentDecodeTest, DecodesEscapesAndRejectsBadOnes) {
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"/alive", "/alive"},
      {"/a%20b+c", "/a b+c"},
      {"%2F%2f", "//"},
      {"%0A%22", "\n\""},
      {"%e2%82%AC", "\xe2\x82\xac"},
      {"100%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%%41", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.in), c.want) << "input: " << c.in;
  }
}

}  // namespace
}  // namespace quenlith::text
