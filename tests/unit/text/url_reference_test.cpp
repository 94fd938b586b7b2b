#include "text/url_reference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/url.h"

namespace quenlith::text {
namespace {

Result<std::string> Resolve(std::string_view base, std::string_view reference) {
  auto parsed_base = ParseUrl(base);
  auto parsed_reference = ParseUrl(reference);
  if (!parsed_base) return std::unexpected(parsed_base.error());
  if (!parsed_reference) return std::unexpected(parsed_reference.error());
  auto resolved = ResolveReference(*parsed_base, *parsed_reference);
  if (!resolved) return std::unexpected(resolved.error());
  return resolved->String();
}

struct Case {
  std::string reference;
  std::string expected;
};

// RFC 3986 section 5.4, normal and abnormal examples, against its base URI.
TEST(ResolveReferenceTest, ExamplesOfRfc3986) {
  const std::vector<Case> cases = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const Case& c : cases) {
    const auto resolved = Resolve("http://a/b/c/d;p?q", c.reference);
    ASSERT_TRUE(resolved) << c.reference << ": " << resolved.error().message;
    EXPECT_EQ(*resolved, c.expected) << c.reference;
  }
}

TEST(ResolveReferenceTest, RedirectsAsTokenEndpointsSendThem) {
  const std::vector<Case> cases = {
      // An absolute target keeps its own host, port and user, dot segments removed.
      {"https://other.example:8443/a/../token?x=1", "https://other.example:8443/token?x=1"},
      {"HTTPS://other.example/token", "HTTPS://other.example/token"},
      // A base without path and a relative reference: the path starts at the root.
      {"token", "http://idp.example:8080/token"},
      // Percent-escapes stay as written.
      {"/a%2Fb/%7Euser", "http://idp.example:8080/a%2Fb/%7Euser"},
  };
  for (const Case& c : cases) {
    const auto resolved = Resolve("http://idp.example:8080", c.reference);
    ASSERT_TRUE(resolved) << c.reference << ": " << resolved.error().message;
    EXPECT_EQ(*resolved, c.expected) << c.reference;
  }
  const auto with_user = Resolve("http://user:secret@idp.example/site1/OidcToken.aspx", "next");
  ASSERT_TRUE(with_user) << with_user.error().message;
  EXPECT_EQ(*with_user, "http://user:secret@idp.example/site1/next");
}

TEST(ResolveReferenceTest, RelativeReferenceNeedsAnAbsoluteHierarchicalBase) {
  for (const std::string base : {"/relative/path", "mailto:someone@example.com"}) {
    EXPECT_FALSE(Resolve(base, "next")) << base;
  }
}

}  // namespace
}  // namespace quenlith::text
