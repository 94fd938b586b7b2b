#include "http/query_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quenlith::http {
namespace {

TEST(ParseQueryTest, FirstOccurrenceOfEachName) {
  const struct {
    std::string query;
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"", "uuid", std::nullopt},
      {"uuid=abc", "uuid", "abc"},
      {"uuid=a&uuid=b", "uuid", "a"},
      {"uuid", "uuid", ""},
      {"uuid=", "uuid", ""},
      {"uuid=a;b", "uuid", std::nullopt},
      {"uuid=%zz", "uuid", std::nullopt},
      {"uuid=a+b", "uuid", "a b"},
      {"uuid=%41%2b%2F", "uuid", "A+/"},
      {"uuid=a=b", "uuid", "a=b"},
      {"UUID=x", "uuid", std::nullopt},
      {" uuid=x", "uuid", std::nullopt},
      {"&&uuid=x&&", "uuid", "x"},
      {"u%75id=x", "uuid", "x"},
      {"a+b=1", "a b", "1"},
      {"uuid=%zz&uuid=second", "uuid", "second"},  // an ignored piece leaves no trace
      {"uuid=%4&uuid=second", "uuid", "second"},
      {"x=%&uuid=ok", "uuid", "ok"},
      {"x;y=1&uuid=ok", "uuid", "ok"},
      {"%zz=1&uuid=ok", "uuid", "ok"},
      {"=v&uuid=ok", "", "v"},
      {"code=a%00b", "code", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    const QueryValues values = ParseQuery(c.query);
    const std::optional<std::string_view> got = values.First(c.name);
    const std::optional<std::string> got_copy =
        got ? std::optional<std::string>(std::string(*got)) : std::nullopt;
    EXPECT_EQ(got_copy, c.want) << "query: " << c.query << " name: " << c.name;
  }
}

TEST(ParseQueryTest, KeepsEveryValidPiece) {
  EXPECT_EQ(ParseQuery("a=1&b&a=2&c=%zz&d;e").size(), 3u);
}

TEST(ParseQueryTest, ValuesSurviveCopyAndMove) {
  QueryValues original = ParseQuery("url=https%3A%2F%2Fidp.example&appid=app");
  const QueryValues copy = original;
  const QueryValues moved = std::move(original);
  EXPECT_EQ(copy.First("url"), "https://idp.example");
  EXPECT_EQ(moved.First("appid"), "app");
}

}  // namespace
}  // namespace quenlith::http
