#include "http/json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace quenlith::http {
namespace {

TEST(WriteJsonTest, EscapesTexts) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // other format characters pass
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // each stray byte on its own
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJson({{"k", c.in}}), "{\"k\":" + c.want + "}")
        << "input: " << testing::PrintToString(c.in);
  }
}

TEST(WriteJsonTest, SortsMembersByteWiseAndWritesCompactly) {
  EXPECT_EQ(WriteJson({}), "{}");
  EXPECT_EQ(WriteJson({{"error", std::string("Token request failed")},
                       {"details", std::string("status 400")}}),
            R"({"details":"status 400","error":"Token request failed"})");
  EXPECT_EQ(
      WriteJson({{"uuid", std::string("abc")}, {"url", std::string("http://x/oidc?uuid=abc")}}),
      R"({"url":"http://x/oidc?uuid=abc","uuid":"abc"})");
  EXPECT_EQ(WriteJson({{"b", true}, {"B", false}, {"\xc3\xa9", true}, {"a", std::string("x")}}),
            "{\"B\":false,\"a\":\"x\",\"b\":true,\"\xc3\xa9\":true}");
}

TEST(WriteJsonTest, EscapesNames) {
  EXPECT_EQ(WriteJson({{"a\"<", true}}), R"({"a\"\u003c":true})");
}

TEST(WriteJsonTest, SortsAnyNumberOfMembersKeepingTheOrderOfEqualNames) {
  // Few members and many are sorted by different means; both must keep equal names in order.
  for (std::size_t count = 1; count <= 12; ++count) {
    JsonObject object;
    std::vector<std::pair<std::string, std::string>> want;
    for (std::size_t i = 0; i < count; ++i) {
      // Names run backwards and repeat: "f", "e", ..., "a", "f", ...
      const std::string name(1, static_cast<char>('f' - i % 6));
      const std::string value = std::to_string(i);
      object.push_back({name, value});
      want.emplace_back(name, value);
    }
    std::stable_sort(want.begin(), want.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text = "{";
    for (const auto& [name, value] : want) {
      if (text.size() > 1) text += ',';
      text += "\"" + name + "\":\"" + value + "\"";
    }
    text += "}";
    EXPECT_EQ(WriteJson(object), text) << count << " members";
  }
}

}  // namespace
}  // namespace quenlith::http
