#include "oauth/oidc_params.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/form_encoding.h"

namespace quenlith::oauth {
namespace {

const oidcParams kParams =
    BuildOIDCParams("app", "https://svc.example.com:8099/callback", "STATE", "CHALLENGE");

// The encoded parameters of kParams, in their fixed order.
const std::string kQuery =
    "client_id=app&code_challenge=CHALLENGE&code_challenge_method=S256&"
    "redirect_uri=https%3A%2F%2Fsvc.example.com%3A8099%2Fcallback&response_mode=query&"
    "response_type=code&scope=read+write&state=STATE";

TEST(BuildOIDCParamsTest, HoldsTheGivenAndTheFixedValues) {
  const oidcParams params = BuildOIDCParams("client", "http://h/callback", "st", "ch");
  EXPECT_EQ(params.response_type, "code");
  EXPECT_EQ(params.client_id, "client");
  EXPECT_EQ(params.redirect_uri, "http://h/callback");
  EXPECT_EQ(params.scope, "read write");
  EXPECT_EQ(params.state, "st");
  EXPECT_EQ(params.response_mode, "query");
  EXPECT_EQ(params.code_challenge, "ch");
  EXPECT_EQ(params.code_challenge_method, "S256");
}

TEST(BuildOIDCRequestURLTest, ANonceIsSentOnlyWhenSetInItsOrderedPlace) {
  EXPECT_EQ(kParams.nonce, "");
  oidcParams with_nonce = kParams;
  with_nonce.nonce = "N-1";
  with_nonce.scope = "openid read write profile";
  EXPECT_EQ(BuildOIDCRequestURL("https://idp.example.com/s", with_nonce),
            "https://idp.example.com/s/Tarvesk.aspx?"
            "client_id=app&code_challenge=CHALLENGE&code_challenge_method=S256&nonce=N-1&"
            "redirect_uri=https%3A%2F%2Fsvc.example.com%3A8099%2Fcallback&response_mode=query&"
            "response_type=code&scope=openid+read+write+profile&state=STATE");
}

TEST(BuildOIDCRequestURLTest, StepUpParametersFollowTheOthersInTheirFixedOrder) {
  const struct {
    const char* max_age;
    const char* acr_values;
    const char* prompt;
    const char* tail;
  } cases[] = {
      {"", "", "", ""},
      {"0", "", "", "&max_age=0"},
      {"", "urn:mace:incommon:iap:silver phr", "",
       "&acr_values=urn%3Amace%3Aincommon%3Aiap%3Asilver+phr"},
      {"", "", "login consent", "&prompt=login+consent"},
      {"300", "phr", "select_account", "&max_age=300&acr_values=phr&prompt=select_account"},
  };
  for (const auto& c : cases) {
    oidcParams params = kParams;
    params.nonce = "N";
    params.max_age = c.max_age;
    params.acr_values = c.acr_values;
    params.prompt = c.prompt;
    EXPECT_EQ(BuildOIDCRequestURL("https://idp/s?tenant=1", params),
              "https://idp/s/Tarvesk.aspx?tenant=1&"
              "client_id=app&code_challenge=CHALLENGE&code_challenge_method=S256&nonce=N&"
              "redirect_uri=https%3A%2F%2Fsvc.example.com%3A8099%2Fcallback&response_mode=query&"
              "response_type=code&scope=read+write&state=STATE" +
                  std::string(c.tail))
        << c.tail;
  }
  EXPECT_EQ(
      std::vector<std::string_view>(StepUpParameterNames().begin(), StepUpParameterNames().end()),
      (std::vector<std::string_view>{"max_age", "acr_values", "prompt"}));
}

TEST(BuildOIDCRequestURLTest, JoinsThePageToTheBaseUrl) {
  const struct {
    const char* base;
    const char* want_before_query;
  } cases[] = {
      {"https://idp.example.com/site1", "https://idp.example.com/site1/Tarvesk.aspx"},
      {"https://idp.example.com/site1/", "https://idp.example.com/site1/Tarvesk.aspx"},
      {"https://idp.example.com/a//b/./c/..", "https://idp.example.com/a/b/Tarvesk.aspx"},
      {"https://idp.example.com/../x", "https://idp.example.com/x/Tarvesk.aspx"},
      {"https://idp.example.com", "https://idp.example.com/Tarvesk.aspx"},
      {"https://idp.example.com/", "https://idp.example.com/Tarvesk.aspx"},
      {"https://idp.example.com:8443/site1", "https://idp.example.com:8443/site1/Tarvesk.aspx"},
      {"HTTPS://IdP.Example.COM/Site1", "https://IdP.Example.COM/Site1/Tarvesk.aspx"},
      {"https://user:pw@idp.example.com/s", "https://user:pw@idp.example.com/s/Tarvesk.aspx"},
      {"https://idp.example.com/my%20site", "https://idp.example.com/my%20site/Tarvesk.aspx"},
      {"https://idp.example.com/my site", "https://idp.example.com/my%20site/Tarvesk.aspx"},
      {"https://idp.example.com/a%2Fb", "https://idp.example.com/a%2Fb/Tarvesk.aspx"},
      {"https://idp.example.com/%7Euser", "https://idp.example.com/%7Euser/Tarvesk.aspx"},
      {"http://127.0.0.1:9000/adfs", "http://127.0.0.1:9000/adfs/Tarvesk.aspx"},
      {"http://[::1]:9000/adfs", "http://[::1]:9000/adfs/Tarvesk.aspx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildOIDCRequestURL(c.base, kParams), std::string(c.want_before_query) + "?" + kQuery)
        << "base: " << c.base;
  }
}

TEST(BuildOIDCRequestURLTest, BaseQueryStaysAndFragmentGoes) {
  const struct {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://idp/s?tenant=a", "https://idp/s/Tarvesk.aspx?tenant=a&"},
      {"https://idp/s?tenant=a&", "https://idp/s/Tarvesk.aspx?tenant=a&"},
      {"https://idp/s?", "https://idp/s/Tarvesk.aspx?"},
      {"https://idp/s#section", "https://idp/s/Tarvesk.aspx?"},
      {"https://idp/s?tenant=a#section", "https://idp/s/Tarvesk.aspx?tenant=a&"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildOIDCRequestURL(c.base, kParams), std::string(c.want) + kQuery)
        << "base: " << c.base;
  }
}

TEST(BuildOIDCRequestURLTest, UnparsableBaseGivesTheParametersAlone) {
  for (const char* base : {"http://idp/%zz", "http://idp\n/", "://idp", "http://id p/"}) {
    EXPECT_EQ(BuildOIDCRequestURL(base, kParams), "?" + kQuery) << "base: " << base;
  }
}

TEST(BuildOIDCRequestURLTest, EscapesTheClientIdentifier) {
  const oidcParams params =
      BuildOIDCParams("my app&x=1+2/\xc3\xa9~", "https://svc/callback", "S", "C");
  EXPECT_EQ(BuildOIDCRequestURL("https://idp/s", params),
            "https://idp/s/Tarvesk.aspx?client_id=my+app%26x%3D1%2B2%2F%C3%A9~&code_challenge=C&"
            "code_challenge_method=S256&redirect_uri=https%3A%2F%2Fsvc%2Fcallback&"
            "response_mode=query&response_type=code&scope=read+write&state=S");
}

TEST(BuildOIDCRequestURLTest, ParameterOrderIsFixedWhateverTheValues) {
  // Values that would sort differently from their names, and empty ones, which still appear.
  const oidcParams params = BuildOIDCParams("zzz", "", "aaa", "");
  EXPECT_EQ(BuildOIDCRequestURL("https://idp/s", params),
            "https://idp/s/Tarvesk.aspx?client_id=zzz&code_challenge=&"
            "code_challenge_method=S256&redirect_uri=&response_mode=query&response_type=code&"
            "scope=read+write&state=aaa");
}

TEST(BuildOIDCRequestURLTest, RepeatedAndAlternatingBasesEachGiveTheirOwnAddress) {
  // The joined provider address is kept between calls: every call must still give the address
  // of its own base with its own parameters, written as the general form encoder writes them.
  const struct {
    const char* base;
    const char* head;
  } bases[] = {
      {"https://idp/s?tenant=a#x", "https://idp/s/Tarvesk.aspx?tenant=a&"},
      {"HTTP://Other:81/t", "http://Other:81/t/Tarvesk.aspx?"},
      {"http://idp/%zz", "?"},
  };
  int round = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& b : bases) {
      for (int again = 0; again < 2; ++again) {
        const std::string state = "S" + std::to_string(++round);
        oidcParams params = BuildOIDCParams("app id", "https://svc/callback", state, "C-_");
        if (round % 2 == 0) params.nonce = "N/" + state;
        std::vector<std::pair<std::string, std::string>> fields{
            {"response_type", params.response_type},
            {"client_id", params.client_id},
            {"redirect_uri", params.redirect_uri},
            {"scope", params.scope},
            {"state", params.state},
            {"response_mode", params.response_mode},
            {"code_challenge", params.code_challenge},
            {"code_challenge_method", params.code_challenge_method},
        };
        if (!params.nonce.empty()) fields.emplace_back("nonce", params.nonce);
        EXPECT_EQ(BuildOIDCRequestURL(b.base, params), b.head + text::EncodeForm(std::move(fields)))
            << "base: " << b.base << ", round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace quenlith::oauth

namespace quenlith::oauth {
namespace {

TEST(ServiceParameterInQueryTest, NamesTheFirstParameterTheServiceSets) {
  constexpr std::string_view kBase = "https://idp.example.com/site1";
  const std::string_view added[] = {"max_age", "prompt"};
  const struct {
    std::string query;
    std::optional<std::string> named;
  } cases[] = {
      {"", std::nullopt},
      {"?", std::nullopt},
      {"?tenant=1&lang=en", std::nullopt},
      {"?redirect_uri=https://evil.example/cb&state=fixed", "redirect_uri"},
      {"?tenant=1&state=fixed", "state"},
      {"?State=x", "State"},
      {"?CLIENT_ID=x", "CLIENT_ID"},
      {"?nonce", "nonce"},
      {"?scope=", "scope"},
      {"?code%5Fchallenge=x", "code_challenge"},
      {"?code_challenge%5fmethod=plain", "code_challenge_method"},
      {"?response+type=x", std::nullopt},  // "response type", not ours
      {"?a=1;response_mode=form_post", "response_mode"},
      {"?response_type=token#state=x", "response_type"},
      {"?x=state", std::nullopt},  // a value, not a name
      {"?state_x=1", std::nullopt},
      {"?max_age=0", "max_age"},
      {"?Prompt=none", "Prompt"},
      {"?acr_values=x", std::nullopt},
      {"?a=%zz&state=1", "state"},
      {"#state=x", std::nullopt},  // a fragment never reaches the provider
  };
  for (const auto& c : cases) {
    const std::string url = std::string(kBase) + c.query;
    EXPECT_EQ(ServiceParameterInQuery(url, added), c.named) << url;
  }
  EXPECT_EQ(ServiceParameterInQuery("https://idp.example.com/?max_age=1"), std::nullopt);
}

}  // namespace
}  // namespace quenlith::oauth
