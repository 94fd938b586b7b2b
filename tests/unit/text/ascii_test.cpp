#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quenlith::text {
namespace {

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";

bool In(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// Every byte value against the classes written out in full: bytes from 0x80 on (UTF-8 pieces,
// Latin-1 letters) belong to none of them and keep their case, whatever the locale.
TEST(AsciiTest, ClassesAndCaseOfEveryByte) {
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    const bool digit = In(kDigits, c);
    const bool upper = In(kUpper, c);
    const bool letter = upper || In(kLower, c);
    EXPECT_EQ(IsAsciiDigit(c), digit) << value;
    EXPECT_EQ(IsAsciiUpper(c), upper) << value;
    EXPECT_EQ(IsAsciiLetter(c), letter) << value;
    EXPECT_EQ(IsAsciiAlphanumeric(c), letter || digit) << value;

    const std::size_t in_upper = kUpper.find(c);
    EXPECT_EQ(AsciiLower(c), in_upper == std::string_view::npos ? c : kLower[in_upper]) << value;

    const std::size_t lower_hex = kLowerHexDigits.find(c);
    const std::size_t upper_hex = kUpperHexDigits.find(c);
    const int want_hex = lower_hex != std::string_view::npos   ? static_cast<int>(lower_hex)
                         : upper_hex != std::string_view::npos ? static_cast<int>(upper_hex)
                                                               : -1;
    EXPECT_EQ(HexValue(c), want_hex) << value;
    EXPECT_EQ(IsHexDigit(c), want_hex >= 0) << value;
  }
}

TEST(AsciiTest, ComparesIgnoringOnlyAsciiCase) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
    bool a_starts_with_b;
  } cases[] = {
      {"", "", true, true},
      {"Content-Length", "content-length", true, true},
      {"SERVICES.EXE", "services.exe", true, true},
      {"HTTPS://idp.example", "https://", false, true},
      {"http:/", "http://", false, false},
      {"abc", "abd", false, false},
      {"ab", "abc", false, false},
      // Pairs 0x20 apart that are no letters, and Latin-1 letters: no case to ignore.
      {"[@]", "{`}", false, false},
      {"\xC4", "\xE4", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(StartsWithIgnoringAsciiCase(c.a, c.b), c.a_starts_with_b) << c.a << " / " << c.b;
  }
  EXPECT_EQ(AsciiLowered("HeLLo-1_\xC4Z"), "hello-1_\xC4z");
}

TEST(AsciiTest, TrimsSpacesAndTabsOrAllWhitespace) {
  const struct {
    std::string_view text;
    std::string_view spaces_and_tabs;
    std::string_view whitespace;
  } cases[] = {
      {"", "", ""},
      {" \t ", "", ""},
      {"value", "value", "value"},
      {" \tinner  blank\t ", "inner  blank", "inner  blank"},
      {"\r\n value \v\f", "\r\n value \v\f", "value"},
      {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},  // no white space outside ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpacesAndTabs(c.text), c.spaces_and_tabs) << "\"" << c.text << "\"";
    EXPECT_EQ(TrimAsciiWhitespace(c.text), c.whitespace) << "\"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace quenlith::text
