#include "config/settings_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlith::config {
namespace {

using Settings = std::vector<Setting>;

struct Case {
  std::string file;
  Settings want;      // when `error` is empty
  std::string error;  // the exact message, or empty for success
};

std::string Printable(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return "file: [" + out + "]";
}

std::string Describe(const Settings& settings) {
  std::string out;
  for (const Setting& s : settings) {
    out += "[" + s.key + "]=[" + s.value + "] ";
  }
  return out;
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // Separators, export prefix, keys.
      {"PORT = 8099", {{"PORT", "8099"}}, ""},
      {"PORT: 8099", {{"PORT", "8099"}}, ""},
      {"export PORT=8099", {{"PORT", "8099"}}, ""},
      {"export\t \tPORT=8099", {{"PORT", "8099"}}, ""},
      {"exportPORT=8099", {{"exportPORT", "8099"}}, ""},
      {"export=1", {{"export", "1"}}, ""},
      {"port=9000", {{"port", "9000"}}, ""},
      {"A B =1", {{"A B", "1"}}, ""},
      {"my.key_2=x", {{"my.key_2", "x"}}, ""},
      {"A=b=c\nB:c:d", {{"A", "b=c"}, {"B", "c:d"}}, ""},
      // Latin-1 letters and numbers pass byte by byte: C2 is "Â", B5 "µ", B2 "²".
      {"\xC2\xB5\xC2\xB2=1", {{"\xC2\xB5\xC2\xB2", "1"}}, ""},
      // Unquoted values and comments.
      {"PORT=8099 # web port", {{"PORT", "8099"}}, ""},
      {"PORT=8099#1", {{"PORT", "8099#1"}}, ""},
      {"X=a # b # c", {{"X", "a # b"}}, ""},
      {"X= # c", {{"X", "# c"}}, ""},
      {"X=a\tb \t", {{"X", "a\tb"}}, ""},
      {"X=\nY=2", {{"X", ""}, {"Y", "2"}}, ""},
      {"X=", {{"X", ""}}, ""},
      {"A=1\rB=2", {{"A", "1"}, {"B", "2"}}, ""},
      {"X=v\xC2\xA0", {{"X", "v"}}, ""},
      {"X=v\xC2\x85#c", {{"X", "v"}}, ""},
      // Quoted values.
      {"X=\"a # b\"", {{"X", "a # b"}}, ""},
      {"X=\"a\\nb\"", {{"X", "a\nb"}}, ""},
      {"X='a\\nb'", {{"X", "a\\nb"}}, ""},
      {"X=\"say \\\"hi\\\"\"", {{"X", "say \"hi\\"}}, ""},
      {"X=\"a\\tb\\\\c\\rd\"", {{"X", "atb\\c\rd"}}, ""},
      {"X=\"\"\nY=''", {{"X", ""}, {"Y", ""}}, ""},
      {"A=\"1\" B=2", {{"A", "1"}, {"B", "2"}}, ""},
      {"A='1' # note\nB=2", {{"A", "1"}, {"B", "2"}}, ""},
      {"X=\"one\ntwo\"\nY=3", {{"X", "one\ntwo"}, {"Y", "3"}}, ""},
      {"X=\"a\\\nb\"", {{"X", "a\nb"}}, ""},
      // References to earlier keys of the same file only.
      {"PORT=8099\nX='$PORT'", {{"PORT", "8099"}, {"X", "$PORT"}}, ""},
      {"PORT=8099\nX=\\$PORT", {{"PORT", "8099"}, {"X", "$PORT"}}, ""},
      {"PORT=8099\nX=\"\\$PORT\"", {{"PORT", "8099"}, {"X", "$PORT"}}, ""},
      {"PORT=8099\nX=$PORT", {{"PORT", "8099"}, {"X", "8099"}}, ""},
      {"PORT=8099\nX=${PORT}x", {{"PORT", "8099"}, {"X", "8099x"}}, ""},
      {"PORT=8099\nX=${PORT", {{"PORT", "8099"}, {"X", "8099"}}, ""},
      {"PORT=8099\nX=$(PORT)", {{"PORT", "8099"}, {"X", "8099)"}}, ""},
      {"PORT=8099\nX=\"<$PORT>\"", {{"PORT", "8099"}, {"X", "<8099>"}}, ""},
      {"X=$PATH", {{"X", ""}}, ""},
      {"X=$port", {{"X", "$port"}}, ""},
      {"X=$ ${} $", {{"X", "$ ${} $"}}, ""},
      {"X=$Y\nY=1", {{"X", ""}, {"Y", "1"}}, ""},
      {"P=1\nQ=$P\nP=2\nR=$P", {{"P", "2"}, {"Q", "1"}, {"R", "2"}}, ""},
      // Blank lines, comments, white space and the empty key.
      {"", {}, ""},
      {"\n\n   \t\n", {}, ""},
      {"# only a comment", {}, ""},
      {"  # indented\n\t# tab\nA=1\n# last", {{"A", "1"}}, ""},
      {"\xE2\x80\xA8"
       "A=1",
       {{"A", "1"}},
       ""},
      {"A=1\nPORT", {{"A", "1"}}, ""},
      {"export", {}, ""},
      // Errors.
      {"export ", {}, "zero length string"},
      {"A=1\nexport \t", {}, "zero length string"},
      {"X='abc\nY=1\n", {}, "unterminated quoted value 'abc"},
      {"X=\"abc", {}, "unterminated quoted value \"abc"},
      {"PORT\nX=1\n", {}, "unexpected character \"\\n\" in variable name near \"PORT\\nX=1\\n\""},
      {"A=1\nMY-KEY=1", {}, "unexpected character \"-\" in variable name near \"MY-KEY=1\""},
      {"export\nA=1", {}, "unexpected character \"\\n\" in variable name near \"export\\nA=1\""},
      {"\"A\"=1", {}, "unexpected character \"\\\"\" in variable name near \"\\\"A\\\"=1\""},
      // "é" is C3 A9; A9 read as Latin-1 is "©", which is no letter.
      {"\xC3\xA9=1", {}, "unexpected character \"\xC2\xA9\" in variable name near \"\xC3\xA9=1\""},
      // C3 89 ("É"): 89 is a Latin-1 control character.
      {"\xC3\x89=1", {}, "unexpected character \"\\u0089\" in variable name near \"\xC3\x89=1\""},
  };
  return cases;
}

void ExpectCase(const Case& c, const std::string& file) {
  Result<Settings> got = ParseSettings(file);
  if (c.error.empty()) {
    ASSERT_TRUE(got.has_value()) << Printable(file) << " error: " << got.error().message;
    EXPECT_EQ(*got, c.want) << Printable(file) << " got: " << Describe(*got);
  } else {
    ASSERT_FALSE(got.has_value()) << Printable(file) << " got: " << Describe(*got);
    EXPECT_EQ(got.error().message, c.error) << Printable(file);
  }
}

TEST(ParseSettingsTest, Statements) {
  for (const Case& c : Cases()) {
    ExpectCase(c, c.file);
  }
}

TEST(ParseSettingsTest, CrLfLineEndsReadAsLineFeeds) {
  for (const Case& c : Cases()) {
    std::string crlf;
    for (char ch : c.file) {
      crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    }
    ExpectCase(c, crlf);
  }
}

TEST(ParseSettingsTest, DefaultFileGivesTheSevenSettings) {
  Result<Settings> got = ParseSettings(
      "MEMORY_TIMEOUT=60\nMEMORY_CLEANUP_INTERVAL=30\nMAX_RECORDS=1000\nPORT=8099\n"
      "OIDC_AUTHORIZE_ENDPOINT=OidcToken.aspx\nLOG_FILE=quenlith.log\nOVERRIDE_HOST=\n");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const Settings want = {{"MEMORY_TIMEOUT", "60"},
                         {"MEMORY_CLEANUP_INTERVAL", "30"},
                         {"MAX_RECORDS", "1000"},
                         {"PORT", "8099"},
                         {"OIDC_AUTHORIZE_ENDPOINT", "OidcToken.aspx"},
                         {"LOG_FILE", "quenlith.log"},
                         {"OVERRIDE_HOST", ""}};
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace quenlith::config
