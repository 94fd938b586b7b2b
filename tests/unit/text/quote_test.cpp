#include "text/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlith::text {
namespace {

TEST(QuoteTest, EscapesQuotesControlsAndUnprintableCodePoints) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"/alive", R"("/alive")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x80", R"("\u0080")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // replacement character is printable
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag, a format character
      {"\xf0\x9f\x9b\xbf", R"("\U0001f6ff")"},  // unassigned
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},              // cut-short sequence, byte by byte
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input: " << Quote(c.in);
  }
}

TEST(AppendQuotedTest, AppendsToWhatIsThere) {
  std::string line = "GET  ";
  AppendQuoted(line, "/a\nb");
  EXPECT_EQ(line, R"(GET  "/a\nb")");
}

TEST(IsPrintTest, CategoryBoundaries) {
  const struct {
    char32_t code_point;
    bool want;
  } cases[] = {
      {U' ', true},      {U'~', true},    {0x1F, false},   {0x7F, false},    {0xA0, false},
      {0xA1, true},      {0xAD, false},   {0xFF, true},    {0x0378, false},  {0x0300, true},
      {0x2000, false},   {0x2029, false}, {0x3000, false}, {0x4E2D, true},   {0xD800, false},
      {0xFFFD, true},    {0xFFFE, false}, {0x1F600, true}, {0xF0000, false}, {0x10FFFF, false},
      {0x110000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrint(c.code_point), c.want)
        << "U+" << std::hex << static_cast<unsigned>(c.code_point);
  }
}

TEST(DecodeCodePointTest, WidthsAndValidity) {
  EXPECT_EQ(DecodeCodePoint("A").width, 1u);
  const DecodedCodePoint euro = DecodeCodePoint("\xe2\x82\xac!");
  EXPECT_TRUE(euro.valid);
  EXPECT_EQ(euro.code_point, U'\u20ac');
  EXPECT_EQ(euro.width, 3u);
  const DecodedCodePoint cut = DecodeCodePoint("\xf0\x9f\x98");
  EXPECT_FALSE(cut.valid);
  EXPECT_EQ(cut.width, 1u);
}

TEST(CountCodePointsTest, CountsCodePointsAndStrayBytes) {
  EXPECT_EQ(CountCodePoints(""), 0u);
  EXPECT_EQ(CountCodePoints("12.345\xc2\xb5s"), 8u);
  EXPECT_EQ(CountCodePoints("\x80\x80x"), 3u);
}

}  // namespace
}  // namespace quenlith::text
