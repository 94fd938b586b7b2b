#include "oauth/token_address.h"

#include <gtest/gtest.h>

namespace quenlith::oauth {
namespace {

TEST(TokenAddressTest, JoinsTheEndpointToTheBaseUri) {
  const struct {
    const char* base;
    const char* endpoint;
    const char* want;
  } cases[] = {
      {"https://idp.example.com/site1", "OidcToken.aspx",
       "https://idp.example.com/site1/OidcToken.aspx"},
      {"https://idp.example.com/Tarvesk.aspx", "OidcToken.aspx",
       "https://idp.example.com/Tarvesk.aspx/OidcToken.aspx"},
      {"https://idp.example.com", "OidcToken.aspx", "https://idp.example.com/OidcToken.aspx"},
      {"https://idp.example.com/", "OidcToken.aspx", "https://idp.example.com/OidcToken.aspx"},
      {"https://idp.example.com:8443/site1", "t", "https://idp.example.com:8443/site1/t"},
      {"HTTPS://Idp.Example.com/site1", "t", "https://Idp.Example.com/site1/t"},
      {"https://idp.example.com/site1", "/oauth//token/",
       "https://idp.example.com/site1/oauth/token/"},
      {"https://idp.example.com/site1", "./a/./b", "https://idp.example.com/site1/a/b"},
      {"https://idp.example.com/site1", "../../../token", "https://idp.example.com/token"},
      {"https://idp.example.com/site1", "", "https://idp.example.com/site1"},
      {"https://idp.example.com/site1", "tok en?x#y",
       "https://idp.example.com/site1/tok%20en%3Fx%23y"},
      {"https://idp.example.com/site1", "a%2Fb", "https://idp.example.com/site1/a%2Fb"},
      {"https://idp.example.com/site1", "100%", "https://idp.example.com/site1/100%25"},
      {"https://idp.example.com/site1", "%zz", "https://idp.example.com/site1/%25zz"},
      {"https://idp.example.com/my site", "t", "https://idp.example.com/my%20site/t"},
      {"http://127.0.0.1:9000/adfs", "OidcToken.aspx", "http://127.0.0.1:9000/adfs/OidcToken.aspx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenAddress(c.base, c.endpoint), c.want)
        << "base: " << c.base << ", endpoint: " << c.endpoint;
  }
}

TEST(TokenAddressTest, EmptyBaseGivesTheCleanedEndpointAlone) {
  const struct {
    const char* endpoint;
    const char* want;
  } cases[] = {
      {"OidcToken.aspx", "OidcToken.aspx"},
      {"./a//b/", "a/b/"},
      {"/oauth/token", "oauth/token"},
      {"../token", "token"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenAddress("", c.endpoint), c.want) << "endpoint: " << c.endpoint;
  }
}

TEST(TokenAddressTest, UnparsableBaseGivesEmptyText) {
  // "://" is what the base of an unparsable stored address looks like.
  for (const char* base : {"://", "http://idp/%zz", "http://id p/site1", "http://idp/a\nb"}) {
    EXPECT_EQ(TokenAddress(base, "OidcToken.aspx"), "") << "base: " << base;
  }
}

}  // namespace
}  // namespace quenlith::oauth
