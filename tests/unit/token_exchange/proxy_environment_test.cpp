#include "token_exchange/proxy_environment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment_lookup.h"

namespace quenlith::token_exchange {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

constexpr char kProxy[] = "http://proxy.example:3128";
constexpr char kSecureProxy[] = "http://secure-proxy.example:3128";

std::optional<HopProxy> ChosenProxy(const Variables& variables, std::string_view target) {
  return ProxyForUrl(ReadProxyEnvironment(platform::FixedEnvironment(variables)), target);
}

// The chosen proxy's address.
std::optional<std::string> ProxyFor(const Variables& variables, std::string_view target) {
  auto proxy = ChosenProxy(variables, target);
  if (!proxy) return std::nullopt;
  return proxy->address;
}

struct Case {
  std::string name;
  Variables variables;
  std::string target;
  std::optional<std::string> proxy;
};

// Every case sets both proxies, so that a result shows both which one was picked and whether
// the target was let through.
Variables BothProxiesAnd(Variables more) {
  more.emplace("HTTP_PROXY", kProxy);
  more.emplace("HTTPS_PROXY", kSecureProxy);
  return more;
}

TEST(ProxyEnvironmentTest, PicksTheVariableByScheme) {
  const std::vector<Case> cases = {
      {"nothing set", {}, "https://idp.example/token", std::nullopt},
      {"nothing set, http", {}, "http://idp.example/token", std::nullopt},
      {"http target", BothProxiesAnd({}), "http://idp.example/token", kProxy},
      {"https target", BothProxiesAnd({}), "https://idp.example/token", kSecureProxy},
      {"scheme in capitals", BothProxiesAnd({}), "HTTPS://idp.example/token", kSecureProxy},
      {"only HTTP_PROXY, https target",
       {{"HTTP_PROXY", kProxy}},
       "https://idp.example/token",
       std::nullopt},
      {"only HTTPS_PROXY, http target",
       {{"HTTPS_PROXY", kSecureProxy}},
       "http://idp.example/token",
       std::nullopt},
      {"other scheme", BothProxiesAnd({}), "ftp://idp.example/token", std::nullopt},
      {"no scheme", BothProxiesAnd({}), "/OidcToken.aspx", std::nullopt},
      {"upper-case name wins",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}},
       "https://idp.example/",
       "http://upper:1"},
      {"lower-case name alone",
       {{"https_proxy", "http://lower:1"}},
       "https://idp.example/",
       "http://lower:1"},
      {"empty upper-case value falls back",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:1"}},
       "http://idp.example/",
       "http://lower:1"},
      {"value without scheme",
       {{"HTTPS_PROXY", "proxy.example:3128"}},
       "https://idp.example/",
       "http://proxy.example:3128"},
      {"address without scheme",
       {{"HTTPS_PROXY", "10.9.8.7:3128"}},
       "https://idp.example/",
       "http://10.9.8.7:3128"},
      {"https proxy kept",
       {{"HTTPS_PROXY", "https://proxy.example"}},
       "https://idp.example/",
       "https://proxy.example"},
      {"credentials kept",
       {{"HTTPS_PROXY", "http://user:secret@proxy.example:8080"}},
       "https://idp.example/",
       "http://user:secret@proxy.example:8080"},
      {"socks5 resolves names at the proxy",
       {{"HTTPS_PROXY", "socks5://proxy.example:1080"}},
       "https://idp.example/",
       "socks5h://proxy.example:1080"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyFor(c.variables, c.target), c.proxy) << c.name << ": " << c.target;
  }
}

TEST(ProxyEnvironmentTest, LoopbackAlwaysGoesDirect) {
  for (const std::string target :
       {"http://localhost/token", "https://LOCALHOST:8443/token", "http://127.0.0.1:8080/token",
        "https://127.200.0.1/", "http://[::1]:8080/token", "http://[::ffff:127.0.0.1]/"}) {
    EXPECT_EQ(ProxyFor(BothProxiesAnd({}), target), std::nullopt) << target;
  }
}

TEST(ProxyEnvironmentTest, NoProxyEntriesBypass) {
  const std::vector<Case> cases = {
      {"star", BothProxiesAnd({{"NO_PROXY", "*"}}), "https://idp.example/", std::nullopt},
      {"domain covers itself", BothProxiesAnd({{"NO_PROXY", "example.com"}}),
       "https://example.com/", std::nullopt},
      {"domain covers subdomains", BothProxiesAnd({{"NO_PROXY", "example.com"}}),
       "https://login.example.com/", std::nullopt},
      {"domain is no mere suffix", BothProxiesAnd({{"NO_PROXY", "example.com"}}),
       "https://badexample.com/", kSecureProxy},
      {"leading dot: subdomains", BothProxiesAnd({{"NO_PROXY", ".example.com"}}),
       "https://login.example.com/", std::nullopt},
      {"leading dot: not the domain itself", BothProxiesAnd({{"NO_PROXY", ".example.com"}}),
       "https://example.com/", kSecureProxy},
      {"leading star-dot: not the domain itself", BothProxiesAnd({{"NO_PROXY", "*.example.com"}}),
       "https://example.com/", kSecureProxy},
      {"leading star-dot: subdomains", BothProxiesAnd({{"NO_PROXY", "*.example.com"}}),
       "https://a.b.example.com/", std::nullopt},
      {"list with blanks and capitals", BothProxiesAnd({{"NO_PROXY", " other.org , Example.COM "}}),
       "https://LOGIN.example.com/", std::nullopt},
      {"empty entries ignored", BothProxiesAnd({{"NO_PROXY", ",,"}}), "https://example.com/",
       kSecureProxy},
      {"lower-case name", BothProxiesAnd({{"no_proxy", "example.com"}}), "https://example.com/",
       std::nullopt},
      {"port must match", BothProxiesAnd({{"NO_PROXY", "example.com:8443"}}),
       "https://example.com/", kSecureProxy},
      {"port matches explicitly", BothProxiesAnd({{"NO_PROXY", "example.com:8443"}}),
       "https://example.com:8443/", std::nullopt},
      {"port matches the scheme's default", BothProxiesAnd({{"NO_PROXY", "example.com:443"}}),
       "https://example.com/", std::nullopt},
      {"IPv4 address", BothProxiesAnd({{"NO_PROXY", "10.1.2.3"}}), "http://10.1.2.3:8080/",
       std::nullopt},
      {"other IPv4 address", BothProxiesAnd({{"NO_PROXY", "10.1.2.3"}}), "http://10.1.2.4/",
       kProxy},
      {"IPv4 address with port", BothProxiesAnd({{"NO_PROXY", "10.1.2.3:8080"}}),
       "http://10.1.2.3/", kProxy},
      {"IPv4 range", BothProxiesAnd({{"NO_PROXY", "10.0.0.0/8"}}), "https://10.200.1.1/",
       std::nullopt},
      {"outside the IPv4 range", BothProxiesAnd({{"NO_PROXY", "10.0.0.0/8"}}), "https://11.0.0.1/",
       kSecureProxy},
      {"IPv6 range", BothProxiesAnd({{"NO_PROXY", "2001:db8::/32"}}), "https://[2001:db8::1]/",
       std::nullopt},
      {"outside the IPv6 range", BothProxiesAnd({{"NO_PROXY", "2001:db8::/32"}}),
       "https://[2001:db9::1]/", kSecureProxy},
      {"IPv6 address written another way", BothProxiesAnd({{"NO_PROXY", "2001:db8:0:0:0:0:0:1"}}),
       "https://[2001:DB8::1]/", std::nullopt},
      {"bracketed IPv6 address with port", BothProxiesAnd({{"NO_PROXY", "[2001:db8::1]:8443"}}),
       "https://[2001:db8::1]:8443/", std::nullopt},
      {"bracketed IPv6 address, other port", BothProxiesAnd({{"NO_PROXY", "[2001:db8::1]:8443"}}),
       "https://[2001:db8::1]/", kSecureProxy},
      {"a name does not cover an address", BothProxiesAnd({{"NO_PROXY", "example.com"}}),
       "https://10.1.2.3/", kSecureProxy},
      {"a range does not cover a name", BothProxiesAnd({{"NO_PROXY", "10.0.0.0/8"}}),
       "https://example.com/", kSecureProxy},
      {"credentials in the target ignored", BothProxiesAnd({{"NO_PROXY", "example.com"}}),
       "https://user:pass@login.example.com/", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyFor(c.variables, c.target), c.proxy) << c.name << ": " << c.target;
  }
}

TEST(ProxyEnvironmentTest, MalformedAddressesAreNotAddresses) {
  // Each of these is no IP address, so it can only match as a name, which it is not.
  for (const std::string entry :
       {"10.1.2", "10.1.2.3.4", "10.1.2.256", "010.1.2.3", "1:2:3:4:5:6:7:8:9", "1::2::3",
        "10.0.0.0/33", "2001:db8::/129", "12345::1"}) {
    EXPECT_EQ(ProxyFor(BothProxiesAnd({{"NO_PROXY", entry}}), "https://10.1.2.3/"), kSecureProxy)
        << entry;
  }
}

TEST(ProxyEnvironmentTest, TheChosenProxyIsReadIntoItsParts) {
  struct PartsCase {
    std::string value;
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> user;
    std::string password;
  };
  const std::vector<PartsCase> cases = {
      {"http://proxy.example:3128", "http", "proxy.example", 3128, std::nullopt, ""},
      {"proxy.example", "http", "proxy.example", std::nullopt, std::nullopt, ""},
      {"HTTP://Proxy.Example:8080", "HTTP", "Proxy.Example", 8080, std::nullopt, ""},
      {"http://user:s%40cret@proxy.example:8080", "http", "proxy.example", 8080, "user", "s@cret"},
      {"http://[2001:db8::1]:3128", "http", "2001:db8::1", 3128, std::nullopt, ""},
      {"socks5://proxy.example:1080", "socks5h", "proxy.example", 1080, std::nullopt, ""},
      {"https://proxy.example", "https", "proxy.example", std::nullopt, std::nullopt, ""},
      // An address that does not read leaves the parts empty; the address itself stays.
      {"http://proxy.example:99999", "", "", std::nullopt, std::nullopt, ""},
      {"http://proxy.example:0", "", "", std::nullopt, std::nullopt, ""},
      {"http://prox%zzy.example", "", "", std::nullopt, std::nullopt, ""},
  };
  for (const PartsCase& c : cases) {
    const auto proxy = ChosenProxy({{"HTTPS_PROXY", c.value}}, "https://idp.example/token");
    ASSERT_TRUE(proxy.has_value()) << c.value;
    EXPECT_EQ(proxy->scheme, c.scheme) << c.value;
    EXPECT_EQ(proxy->host, c.host) << c.value;
    EXPECT_EQ(proxy->port, c.port) << c.value;
    EXPECT_EQ(proxy->credentials.has_value(), c.user.has_value()) << c.value;
    if (proxy->credentials && c.user) {
      EXPECT_EQ(proxy->credentials->username, *c.user) << c.value;
      EXPECT_EQ(proxy->credentials->password, c.password) << c.value;
    }
  }
}

}  // namespace
}  // namespace quenlith::token_exchange
