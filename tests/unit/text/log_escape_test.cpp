#include "text/log_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlith::text {
namespace {

TEST(EscapeForLogTest, EscapesControlsOnly) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"abc-XYZ_123", "abc-XYZ_123"},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xff", "caf\xc3\xa9 \xe2\x80\xa8 \xff"},  // non-ASCII kept
      {"a\nb", "a\\nb"},
      {"x\r\nFake line", "x\\r\\nFake line"},
      {"\ttab", "\\ttab"},
      {std::string("\x00\x1b[31m\x7f", 7), "\\x00\\x1b[31m\\x7f"},
      {"back\\slash \"q\"", "back\\slash \"q\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeForLog(c.in), c.want) << "input: " << testing::PrintToString(c.in);
    EXPECT_EQ(NeedsLogEscape(c.in), c.in != c.want) << "input: " << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace quenlith::text
