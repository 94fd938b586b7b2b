#include "text/form_encoding.h"

#include <gtest/gtest.h>

namespace quenlith::text {
namespace {

TEST(FormEscapeTest, EscapesAllButUnreservedCharacters) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"read write", "read+write"},
      {"https://svc:8099/callback", "https%3A%2F%2Fsvc%3A8099%2Fcallback"},
      {"a&b=c+d", "a%26b%3Dc%2Bd"},
      {"%?#[]!*'()", "%25%3F%23%5B%5D%21%2A%27%28%29"},
      {"\xc3\xa9", "%C3%A9"},
      {"\n\x7f\xff", "%0A%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormEscape(c.in), c.want) << "input: " << c.in;
  }
}

TEST(EncodeFormTest, SortsByNameAndJoins) {
  EXPECT_EQ(EncodeForm({{"redirect_uri", "http://h/callback"},
                        {"grant_type", "authorization_code"},
                        {"code_verifier", "v"},
                        {"code", ""},
                        {"client_id", "my app"}}),
            "client_id=my+app&code=&code_verifier=v&grant_type=authorization_code&"
            "redirect_uri=http%3A%2F%2Fh%2Fcallback");
}

TEST(EncodeFormTest, ComparesNamesBytewise) {
  // Upper case before lower case, "_" between them, non-ASCII last.
  EXPECT_EQ(EncodeForm({{"\xc3\xa9", "1"}, {"a", "2"}, {"_", "3"}, {"B", "4"}}),
            "B=4&_=3&a=2&%C3%A9=1");
}

TEST(EncodeFormTest, KeepsTheOrderOfRepeatedNames) {
  EXPECT_EQ(EncodeForm({{"b", "2"}, {"a", "z"}, {"b", "1"}}), "a=z&b=2&b=1");
}

TEST(EncodeFormTest, EmptyFormIsEmptyText) {
  EXPECT_EQ(EncodeForm({}), "");
  EXPECT_EQ(EncodeForm({{"", ""}}), "=");
}

}  // namespace
}  // namespace quenlith::text
