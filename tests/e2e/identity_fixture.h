/*
 * Gives each test its own fake provider and, once the test asks for it, a service process
 * configured to trust that provider as issuer. `SetUp` publishes working discovery and key
 * replies, which a test may replace to create a fault. A sign-in runs in a fixed order: `Begin`
 * opens the attempt and returns its nonce, `Claims` builds a payload around that nonce, the test
 * signs it, `ServeToken` publishes it, and `Callback` makes the service fetch it. The nonce exists
 * only after `Begin`, so a matching token cannot be prepared earlier.
 */
#pragma once

// A provider on loopback for the identity tests: it serves discovery, its signing keys, userinfo
// and a token endpoint whose ID tokens are signed here; the real binary signs in against it.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/provider_signing_key.h"
#include "e2e/service_fixture.h"
#include "support/fake_token_endpoint.h"
#include "support/login_helpers.h"
#include "support/test_signer.h"

namespace quenlith::e2e {

using crypto::Curve;
using crypto::Digest;
using crypto::SignatureScheme;
using support::FakeTokenEndpoint;
using support::HttpResponse;
using support::LoginService;
using support::Reply;
using support::TestKeyPair;
using ::testing::HasSubstr;
using ::testing::Not;

inline constexpr std::string_view kAppId = "radius-app";
inline constexpr std::string_view kSite = "/site1";
// The discovery document below does not mention this path; the service learns only the site, from
// the `url` parameter that `Begin` sends.
inline constexpr std::string_view kTokenPath = "/site1/OidcToken.aspx";
// OpenID Connect places this document at the issuer followed by
// `/.well-known/openid-configuration`, so it must stay under `kSite`, from which `Issuer` is
// built.
inline constexpr std::string_view kDiscoveryPath = "/site1/.well-known/openid-configuration";
inline constexpr std::string_view kJwksPath = "/site1/jwks";
inline constexpr std::string_view kUserinfoPath = "/site1/userinfo";
inline constexpr std::string_view kSubject = "248289761001";
inline constexpr std::string_view kCode = "code-7f3a";
inline constexpr std::string_view kAccessToken = "access-token-9b1c";

// A failed ASSERT leaves only this helper, not the calling test. The body is compared byte for
// byte, so member order and spacing count.
inline void ExpectJson(const Result<HttpResponse>& answer, int status, std::string_view body,
                       std::string_view context) {
  ASSERT_TRUE(answer) << context << ": " << answer.error().message;
  EXPECT_EQ(answer->status, status) << context << "\n" << answer->raw_head << answer->body;
  EXPECT_EQ(answer->Header("Content-Type"), "application/json; charset=utf-8") << context;
  EXPECT_EQ(answer->body, body) << context;
}

class IdentityTest : public ::testing::Test {
 protected:
  // The endpoint must run first, because `Issuer` and the discovery document contain its address.
  // Userinfo answers 404 until a test sets another reply.
  void SetUp() override {
    auto endpoint = FakeTokenEndpoint::Start();
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    idp_ = std::move(*endpoint);
    ServeDiscovery(Issuer());
    ServeKeys({&first_key_});
    idp_->SetReply(std::string(kUserinfoPath), Reply::Status("404 Not Found"));
  }

  // Kept out of `SetUp` so that a test can choose the environment and change the provider's
  // replies first. It must succeed before `Begin` or `Callback`, which use `service_`.
  void StartService(std::vector<std::pair<std::string, std::string>> environment) {
    auto started = LoginService::Start(QUENLITH_BINARY, {.environment = std::move(environment)});
    ASSERT_TRUE(started) << started.error().message;
    service_ = std::move(*started);
  }
  void StartVerifying() {
    StartService({{"OIDC_ISSUER", Issuer()}, {"OIDC_EXTRA_SCOPES", "profile openid"}});
  }

  std::string Issuer() const { return idp_->Url(kSite); }

  // `issuer` is a parameter so that the document can name a different issuer from the one the
  // service was configured with, while the endpoints still point here.
  void ServeDiscovery(std::string_view issuer) {
    idp_->SetReply(std::string(kDiscoveryPath),
                   Reply::Status("200 OK", fmt::format(R"({{"issuer":"{}","jwks_uri":"{}",)"
                                                       R"("userinfo_endpoint":"{}"}})",
                                                       issuer, idp_->Url(kJwksPath),
                                                       idp_->Url(kUserinfoPath))));
  }

  void ServeKeys(const std::vector<const SigningKey*>& keys) {
    std::string jwks;
    // Replaces the whole published set. The comma goes before each key but the first, and an empty
    // list gives `{"keys":[]}`.
    for (const SigningKey* key : keys) jwks += (jwks.empty() ? "" : ",") + key->Jwk();
    idp_->SetReply(std::string(kJwksPath), Reply::Status("200 OK", R"({"keys":[)" + jwks + "]}"));
  }

  // The claims of a good ID token for an attempt with `nonce`, naming `user`, with `more`
  // (JSON members, each followed by a comma) before the others.
  std::string Claims(std::string_view nonce, std::string_view user,
                     std::string_view more = {}) const {
    // The token is valid for 300 seconds from this call. The arguments are inserted unescaped, so
    // they must already be valid inside JSON; `more` set to `"x":1,` gives `{"x":1,"iss":...`.
    const std::int64_t now = UnixNow();
    return fmt::format(R"({{{}"iss":"{}","aud":"{}","sub":"{}","nonce":"{}","iat":{},"exp":{},)"
                       R"("preferred_username":"{}"}})",
                       more, Issuer(), kAppId, kSubject, nonce, now, now + 300, user);
  }

  // The token endpoint answers the next exchange with `id_token`.
  void ServeToken(std::string_view id_token) {
    idp_->SetReply(std::string(kTokenPath),
                   Reply::Status("200 OK", fmt::format(R"({{"access_token":"{}","token_type":)"
                                                       R"("Bearer","id_token":"{}"}})",
                                                       kAccessToken, id_token)));
  }

  struct Login {
    // Identifies the attempt; `Callback` sends it back to the service. The other two members come
    // from the authorization URL and are empty when it lacks them.
    std::string uuid;
    std::string nonce;
    std::string scope;
  };

  // /requestOIDC (with `user` when given) and /oidc, as the caller and the browser would.
  Login Begin(std::optional<std::string_view> user = std::nullopt) {
    std::string target = "/requestOIDC?url=" + support::FormEscape(idp_->Url(kSite)) +
                         "&appid=" + std::string(kAppId) +
                         "&host=" + support::FormEscape(service_->BaseUrl());
    if (user) target += "&user=" + support::FormEscape(*user);
    auto answer = service_->Get(target);
    // An ASSERT needs a function that returns void, so failures are recorded with EXPECT and the
    // code goes on with empty values.
    EXPECT_TRUE(answer && answer->status == 200)
        << (answer ? answer->body : answer.error().message);
    auto start = support::ParseLoginStart(answer ? answer->body : "");
    EXPECT_TRUE(start) << (start ? "" : start.error().message);
    if (!start) return {};
    auto location = service_->AuthorizationUrl(start->uuid);
    EXPECT_TRUE(location) << (location ? "" : location.error().message);
    const std::string url = location.value_or("");
    // Starts just after the `?`. Without one, `npos + 1` wraps to 0 and the whole text is decoded;
    // with the `?` as last character the start equals the size, for which `substr` returns an
    // empty string.
    auto query = support::DecodeForm(url.substr(std::min(url.find('?') + 1, url.size())));
    EXPECT_TRUE(query) << url;
    const auto pairs = query.value_or(std::vector<std::pair<std::string, std::string>>{});
    return Login{.uuid = start->uuid,
                 .nonce = support::FormValue(pairs, "nonce").value_or(""),
                 .scope = support::FormValue(pairs, "scope").value_or("")};
  }

  Result<HttpResponse> Callback(const Login& login) {
    return service_->Callback(kCode, login.uuid, service_->BaseUrl());
  }

  // Everything the service wrote must hold nothing of the token answer, the code or a verifier.
  void ExpectNoSecretsIn(std::string_view output, const std::vector<std::string>& tokens) {
    // An empty entry would be found in any output and fail the check, so pass only tokens that
    // were really issued.
    for (const std::string& secret : tokens) {
      EXPECT_THAT(std::string(output), Not(HasSubstr(secret))) << "secret in the output";
    }
    EXPECT_THAT(std::string(output), Not(HasSubstr(kAccessToken)));
    EXPECT_THAT(std::string(output), Not(HasSubstr("code=" + std::string(kCode))));
  }

  std::size_t RequestsTo(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : idp_->Requests()) count += request.path == path ? 1 : 0;
    return count;
  }

  std::unique_ptr<FakeTokenEndpoint> idp_;
  // Declared after `idp_` and therefore destroyed before it, so the provider outlives the service
  // that calls it.
  std::unique_ptr<LoginService> service_;
  SigningKey first_key_ = MakeKey("key-1", "RS256");
};

}  // namespace quenlith::e2e
