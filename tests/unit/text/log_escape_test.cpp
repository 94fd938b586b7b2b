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
      {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80"},
      {"\xc2\xa0\xc2\xbf\xc3\x80", "\xc2\xa0\xc2\xbf\xc3\x80"},  // U+00A0 on is text
      // 8-bit controls: a lone byte, and U+0080 to U+009F in UTF-8.
      {"a\x9b[2Jb", "a\\x9b[2Jb"},
      {"\x80\x9f", "\\x80\\x9f"},
      {"\xc2\x9b[31m \xc2\x80 \xc2\x9f", "\\xc2\\x9b[31m \\xc2\\x80 \\xc2\\x9f"},
      // Not valid UTF-8: each offending byte, the rest kept.
      {"\xff", "\\xff"},
      {"\xc3(", "\\xc3("},
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong "/"
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},           // overlong, three bytes
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xe2\x82", "\\xe2\\x82"},                    // cut short
      {"\xe2\x82\xac\xe2", "\xe2\x82\xac\\xe2"},     // a whole one, then a cut one
      {"a\nb", "a\\nb"},
      {"x\r\nFake line", "x\\r\\nFake line"},
      {"\ttab", "\\ttab"},
      {std::string("\x00\x1b[31m\x7f", 7), "\\x00\\x1b[31m\\x7f"},
      {"back\\slash \"q\"", "back\\slash \"q\""},
      // Printable ASCII runs up to the first byte that is escaped, or to the end.
      {"{Url:http://idp/s?a=b&c=d State:xyz}", "{Url:http://idp/s?a=b&c=d State:xyz}"},
      {"a long clean run, then DEL\x7f", "a long clean run, then DEL\\x7f"},
      {"~ }\x1f", "~ }\\x1f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeForLog(c.in), c.want) << "input: " << testing::PrintToString(c.in);
    EXPECT_EQ(NeedsLogEscape(c.in), c.in != c.want) << "input: " << testing::PrintToString(c.in);
    // The forms that skip the copy of a clean text give the same bytes.
    std::string storage;
    EXPECT_EQ(ForLog(c.in, storage), c.want) << "input: " << testing::PrintToString(c.in);
    EXPECT_EQ(TakeEscapedForLog(c.in), c.want) << "input: " << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace quenlith::text
