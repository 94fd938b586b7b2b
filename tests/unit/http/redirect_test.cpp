#include "http/redirect.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlith::http {
namespace {

TEST(ResolveRedirectTargetTest, ResolvesAgainstRequestPath) {
  const struct {
    std::string target;
    std::string request_path;
    std::string want;
  } cases[] = {
      {"/alive", "/alive/", "/alive"},
      {"/oidc?uuid=abc", "/oidc/", "/oidc?uuid=abc"},
      {"/api//alive", "/alive/", "/api/alive"},
      {"/a/./b/../c/", "/x", "/a/c/"},
      {"next", "/dir/page", "/dir/next"},
      {"next/", "/dir/page", "/dir/next/"},
      {"../up?q=a/../b", "/dir/sub/page", "/dir/up?q=a/../b"},
      {"", "/dir/page", "/dir/"},
      {"?only=query", "/dir/page", "/dir/?only=query"},
      {"x", "", "/x"},
      {"/p?a=1&b=<2>", "/", "/p?a=1&b=<2>"},
      {"///triple/slash", "/", "/triple/slash"},
      // Scheme or host: unchanged.
      {"https://idp.example/auth?x=1&y=2", "/oidc", "https://idp.example/auth?x=1&y=2"},
      {"HTTP://h/./a/../b", "/", "HTTP://h/./a/../b"},
      {"mailto:someone", "/", "mailto:someone"},
      {"//evil.example/x", "/", "//evil.example/x"},
      // Not a URL reference: unchanged.
      {":nothing", "/", ":nothing"},
      {"a:b/c", "/", "a:b/c"},
      {"1a:b", "/d/", "1a:b"},
      {"/bad%zz/../x", "/", "/bad%zz/../x"},
      {"/a\n/../b", "/", "/a\n/../b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveRedirectTarget(c.target, c.request_path), c.want)
        << "target: " << c.target << " request path: " << c.request_path;
  }
}

TEST(HexEscapeNonAsciiTest, EscapesHighBytesOnly) {
  EXPECT_EQ(HexEscapeNonAscii("/caf\xc3\xa9?q=a b&c=%41"), "/caf%c3%a9?q=a b&c=%41");
  EXPECT_EQ(HexEscapeNonAscii("\xff"), "%ff");
}

TEST(RedirectBodyTest, AnchorWithEscapedTargetAndReason) {
  EXPECT_EQ(RedirectBody(301, "/alive"), "<a href=\"/alive\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(RedirectBody(302, "https://idp/a?x=1&y='<\">'"),
            "<a href=\"https://idp/a?x=1&amp;y=&#39;&lt;&#34;&gt;&#39;\">Found</a>.\n\n");
}

}  // namespace
}  // namespace quenlith::http
