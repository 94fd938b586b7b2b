#include "gates/allowed_providers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlith::gates {
namespace {

TEST(ParseAllowedProvidersTest, ReadsBaseAddresses) {
  auto parsed = ParseAllowedProviders(
      "https://IdP.Example.com/site1/  http://[::1]:8080 HTTPS://idp.example.com:443");
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0].scheme, "https");
  EXPECT_EQ((*parsed)[0].host, "idp.example.com");
  EXPECT_EQ((*parsed)[0].port, 443);
  EXPECT_EQ((*parsed)[0].path_prefix, "/site1");
  EXPECT_EQ((*parsed)[1].host, "::1");
  EXPECT_EQ((*parsed)[1].port, 8080);
  EXPECT_EQ((*parsed)[1].path_prefix, "");
  EXPECT_EQ((*parsed)[2].port, 443);
}

TEST(ParseAllowedProvidersTest, RefusesWhatIsNotABaseAddress) {
  for (const char* list : {
           "",
           "   ",
           "idp.example.com",
           "/site1",
           "ftp://idp.example.com",
           "https://",
           "https:///path",
           "https://user@idp.example.com",
           "https://idp.example.com:0",
           "https://idp.example.com:99999",
           "https://idp.example.com:x",
           "https://idp.example.com/?q=1",
           "https://idp.example.com/?",
           "https://idp.example.com/#top",
           "https://idp.example.com/a/../b",
           "https://idp.example.com/./a",
           "https://idp.example.com/a%2F..",
           "https://idp.example.com/a\\b",
           "https://idp.example.com//",  // an empty segment in a prefix
           "https://idp.example.com/a//b",
           "mailto:someone@example.com",
           "https://idp.example.com https://idp.example.com:bad",
       }) {
    auto parsed = ParseAllowedProviders(list);
    EXPECT_FALSE(parsed) << "\"" << list << "\"";
  }
}

TEST(ParseAllowedProvidersTest, TheFailureNamesTheEntryWithItsPasswordMasked) {
  auto parsed = ParseAllowedProviders("https://ok.example https://u:secret@idp.example");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message,
            "\"https://u:****@idp.example\" is not a provider base address (http or https, host, "
            "optional port and path)");
  EXPECT_EQ(parsed.error().message.find("secret"), std::string::npos);
}

TEST(ProviderAllowedTest, MatchesSchemeHostPortAndPathPrefix) {
  auto allowed = ParseAllowedProviders(
      "https://idp.example.com/site1/ http://Other.Example:8080 https://[::1]/");
  ASSERT_TRUE(allowed) << allowed.error().message;
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://idp.example.com/site1", true},
      {"https://idp.example.com/site1/", true},
      {"https://idp.example.com/site1/x/y?q=1#f", true},
      {"HTTPS://IDP.EXAMPLE.COM/site1", true},      // scheme and host in any case
      {"https://idp.example.com:443/site1", true},  // the default port written out
      {"https://idp.example.com/site10", false},    // a prefix ends at a segment boundary
      {"https://idp.example.com/Site1", false},     // paths keep their case
      {"https://idp.example.com/", false},
      {"https://idp.example.com", false},
      {"http://idp.example.com/site1", false},        // another scheme
      {"https://idp.example.com:8443/site1", false},  // another port
      {"https://idp.example.com.evil/site1", false},
      {"https://evil.example/site1", false},
      {"https://user@idp.example.com/site1", false},  // user information
      {"https://u:p@idp.example.com/site1", false},
      {"https://idp.example.com/site1/../site2", false},
      {"https://idp.example.com/site1/%2e%2e/site2", false},
      {"https://idp.example.com/site1/..%2Fsite2", false},
      {"https://idp.example.com/site1\\..\\site2", false},
      {"//idp.example.com/site1", false},  // no scheme
      {"/site1", false},
      {"idp.example.com/site1", false},
      {"https:idp.example.com/site1", false},
      {"javascript:alert(1)", false},
      {"%zz", false},
      {"http://other.example:8080", true},
      {"http://OTHER.example:8080/any/path", true},
      {"http://other.example/", false},  // port 80 is not 8080
      {"https://[::1]/x", true},
      {"https://[0:0::1]/x", false},  // hosts compare as written
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProviderAllowed(*allowed, c.url), c.allowed) << c.url;
  }
}

TEST(ProviderAllowedTest, AnEmptyListAllowsNothing) {
  EXPECT_FALSE(ProviderAllowed({}, "https://idp.example.com/"));
}

}  // namespace
}  // namespace quenlith::gates
