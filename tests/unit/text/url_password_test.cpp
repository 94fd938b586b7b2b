#include "text/url_password.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlith::text {
namespace {

TEST(UrlPasswordTest, OnlyThePasswordIsMasked) {
  const struct {
    std::string url;
    std::string shown;
  } cases[] = {
      {"redis://127.0.0.1:6379", "redis://127.0.0.1:6379"},
      {"redis://:pw@host:1/0", "redis://:****@host:1/0"},
      {"redis://user:p@ss@host", "redis://user:****@host"},
      {"redis://user@host/1", "redis://user@host/1"},
      {"redis://host/path@x:y", "redis://host/path@x:y"},
      {"not a url :x@y", "not a url :x@y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskUrlPassword(c.url), c.shown) << c.url;
  }
}

}  // namespace
}  // namespace quenlith::text
