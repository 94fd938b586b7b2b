#include "text/url.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quenlith::text {
namespace {

TEST(ParseUrlTest, SplitsTheParts) {
  auto url =
      ParseUrl("HTTPS://us%65r:pa%20ss@Idp.Example.com:8443/my%20site/a?x=1&y=%zz#top%20part");
  ASSERT_TRUE(url.has_value()) << url.error().message;
  EXPECT_EQ(url->scheme, "HTTPS");
  EXPECT_EQ(url->opaque, "");
  ASSERT_TRUE(url->user.has_value());
  EXPECT_EQ(url->user->username, "user");
  EXPECT_EQ(url->user->password, "pa ss");
  EXPECT_TRUE(url->user->has_password);
  EXPECT_EQ(url->host, "Idp.Example.com:8443");
  EXPECT_EQ(url->path, "/my site/a");
  EXPECT_EQ(url->raw_path, "");  // the default encoding gives it back
  EXPECT_EQ(url->raw_query, "x=1&y=%zz");
  EXPECT_EQ(url->fragment, "top part");
}

TEST(ParseUrlTest, KeepsOtherwiseEncodedPathAsWritten) {
  auto url = ParseUrl("https://idp/a%2Fb/%41");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->path, "/a/b/A");
  EXPECT_EQ(url->raw_path, "/a%2Fb/%41");
  EXPECT_EQ(url->EscapedPath(), "/a%2Fb/%41");
}

TEST(ParseUrlTest, WritesBack) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://www.example.com", "http://www.example.com"},
      {"http://www.example.com/", "http://www.example.com/"},
      {"http://h/file%20one%26two", "http://h/file%20one%26two"},
      {"http://h/file%20one&two", "http://h/file%20one&two"},
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/a%2fb", "http://h/a%2fb"},
      {"https://user:pa%20ss@h:8080/p?q=1#frag", "https://user:pa%20ss@h:8080/p?q=1#frag"},
      {"https://us%3Aer@h/", "https://us%3Aer@h/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"http:/no-host", "http:/no-host"},
      {"http:///three", "http:///three"},
      {"//host/p", "//host/p"},
      {"/a/b?x", "/a/b?x"},
      {"relative/path", "relative/path"},
      {"http://h/?", "http://h/?"},
      {"http://h/#a%20b", "http://h/#a%20b"},
      {"http://h/#", "http://h/"},
      {"http://[fe80::1%25en0]:8080/", "http://[fe80::1%25en0]:8080/"},
      {"http://h%C3%A9st/", "http://h%C3%A9st/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto url = ParseUrl(c.in);
    ASSERT_TRUE(url.has_value()) << "input: " << c.in << ": " << url.error().message;
    EXPECT_EQ(url->String(), c.want) << "input: " << c.in;
  }
}

TEST(ParseUrlTest, RefusesWhatCannotBeAUrl) {
  const struct {
    std::string in;
    const char* reason;
  } cases[] = {
      {"http://h/%zz", "bad escape in the path"},
      {"http://h/%4", "cut escape"},
      {"%", "lone percent sign"},
      {"http://h/a#%zz", "bad escape in the fragment"},
      {"http://h/a\nb", "line feed"},
      {std::string("http://h/a\0b", 12), "NUL"},
      {"http://h/\x7f", "DEL"},
      {":foo", "colon with no scheme before it"},
      {"://", "empty scheme"},
      {"%41:b/c", "colon in the first segment of a relative path"},
      {"http://h^/", "character a host cannot hold"},
      {"http://h h/", "blank in the host"},
      {"http://h%41/", "escaped ASCII byte in the host"},
      {"http://h:port/", "port that is no number"},
      {"http://[::1/", "unclosed IPv6 literal"},
      {"http://[::1]x/", "text after the IPv6 literal"},
      {"http://us er@h/", "blank in the user information"},
      {"http://us%zz@h/", "bad escape in the user information"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseUrl(c.in).has_value()) << c.reason << ", input: " << c.in;
  }
}

TEST(ParseUrlTest, NamesTheReason) {
  const struct {
    const char* in;
    const char* message;
  } cases[] = {
      {"http://h/%zz", "invalid URL escape \"%zz\""},
      {"http://h/a%4", "invalid URL escape \"%4\""},
      {"http://h%41/", "invalid URL escape \"%41\""},
      {"http://h\\x/", "invalid character \"\\\\\" in host name"},
      {"http://h:8o/", "invalid port \":8o\" after host"},
      {"http://[::1/", "missing ']' in host"},
      {"http://h/\x01", "control character in URL"},
      {"http://a b@h/", "invalid user information"},
      {":x", "missing protocol scheme"},
      {"a%20:b", "first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto url = ParseUrl(c.in);
    ASSERT_FALSE(url.has_value()) << "input: " << c.in;
    EXPECT_EQ(url.error().message, c.message) << "input: " << c.in;
  }
}

TEST(ParseUrlTest, ControlCharactersInTheFragmentAreNotRefused) {
  // Only the part before "#" reaches a server; the fragment is merely decoded.
  auto url = ParseUrl("http://h/#a\tb");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->fragment, "a\tb");
}

TEST(JoinUrlPathTest, JoinsAndCleans) {
  const struct {
    const char* base;
    const char* element;
    const char* want;
  } cases[] = {
      {"https://h/site1", "Tarvesk.aspx", "https://h/site1/Tarvesk.aspx"},
      {"https://h/site1/", "Tarvesk.aspx", "https://h/site1/Tarvesk.aspx"},
      {"https://h/a//b/./c/..", "x", "https://h/a/b/x"},
      {"https://h", "x", "https://h/x"},
      {"https://h/", "x/", "https://h/x/"},
      {"https://h/a", "../../..", "https://h/"},
      {"https://h/a", "", "https://h/a"},
      {"https://h/a%2Fb", "c", "https://h/a%2Fb/c"},
      {"https://h/a", "b c?d#e", "https://h/a/b%20c%3Fd%23e"},
      {"https://h/a?q=1#f", "b", "https://h/a/b?q=1#f"},
      {"rel", "x", "rel/x"},
      {"", "../x", "x"},
      {"", "a:b", "./a:b"},
  };
  for (const auto& c : cases) {
    auto base = ParseUrl(c.base);
    ASSERT_TRUE(base.has_value()) << "base: " << c.base;
    EXPECT_EQ(JoinUrlPath(*base, c.element).String(), c.want)
        << "base: " << c.base << ", element: " << c.element;
  }
}

TEST(JoinUrlPathTest, LeavesTheBaseAsItWasWhenTheJoinIsNoValidPath) {
  auto base = ParseUrl("https://h/a");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(JoinUrlPath(*base, "100%").String(), "https://h/a");
}

}  // namespace
}  // namespace quenlith::text

namespace quenlith::text {
namespace {

TEST(RedactedStringTest, HidesOnlyThePassword) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:secret@idp.example.com/t", "https://user:***@idp.example.com/t"},
      {"https://user@idp.example.com/t", "https://user@idp.example.com/t"},
      {"http://idp.example.com:8080/a?b=c:d@e", "http://idp.example.com:8080/a?b=c:d@e"},
  };
  for (const auto& c : cases) {
    auto url = ParseUrl(c.in);
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(RedactedString(*url), c.want) << c.in;
  }
}

TEST(SplitHostAndPortTest, SplitsAtThePortsColonAndWantsIpv6InBrackets) {
  const struct {
    std::string_view text;
    std::optional<HostAndPort> want;
  } cases[] = {
      {"127.0.0.1:9100", HostAndPort{.host = "127.0.0.1", .port = "9100"}},
      {"proxy.example.com:", HostAndPort{.host = "proxy.example.com", .port = ""}},
      {":80", HostAndPort{.host = "", .port = "80"}},
      {"[::1]:9100", HostAndPort{.host = "::1", .port = "9100", .bracketed = true}},
      {"[fe80::1%eth0]:", HostAndPort{.host = "fe80::1%eth0", .port = "", .bracketed = true}},
      {"::1:9100", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]9100", std::nullopt},
      {"[::1:9100", std::nullopt},
      {"host", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto split = SplitHostAndPort(c.text);
    ASSERT_EQ(split.has_value(), c.want.has_value()) << c.text;
    if (!split) continue;
    EXPECT_EQ(split->host, c.want->host) << c.text;
    EXPECT_EQ(split->port, c.want->port) << c.text;
    EXPECT_EQ(split->bracketed, c.want->bracketed) << c.text;
  }
}

TEST(SplitUrlHostTest, NameAndPortAsWritten) {
  const struct {
    std::string_view host;
    std::optional<UrlHost> split;
  } cases[] = {
      {"idp.example", UrlHost{"idp.example", ""}},
      {"idp.example:8443", UrlHost{"idp.example", "8443"}},
      {"idp.example:", UrlHost{"idp.example", ""}},
      {"[::1]", UrlHost{"::1", ""}},
      {"[2001:db8::1]:8080", UrlHost{"2001:db8::1", "8080"}},
      {"", UrlHost{"", ""}},
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto split = SplitUrlHost(c.host);
    ASSERT_EQ(split.has_value(), c.split.has_value()) << c.host;
    if (!split) continue;
    EXPECT_EQ(split->name, c.split->name) << c.host;
    EXPECT_EQ(split->port, c.split->port) << c.host;
  }
}

TEST(ParseUrlPortTest, DecimalFromOneTo65535) {
  const struct {
    std::string_view port;
    std::optional<std::uint16_t> value;
  } cases[] = {
      {"80", 80},           {"65535", 65535},
      {"00443", 443},       {"1", 1},
      {"0", std::nullopt},  {"65536", std::nullopt},
      {"", std::nullopt},   {"+80", std::nullopt},
      {"8o", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUrlPort(c.port), c.value) << c.port;
}

TEST(DefaultPortTest, OnlyHttpAndHttpsHaveOne) {
  EXPECT_EQ(DefaultPort("http"), 80);
  EXPECT_EQ(DefaultPort("https"), 443);
  EXPECT_EQ(DefaultPort("ftp"), std::nullopt);
  EXPECT_EQ(DefaultPort(""), std::nullopt);
}

}  // namespace
}  // namespace quenlith::text
