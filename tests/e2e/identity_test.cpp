// Who signed in: the real binary with OIDC_ISSUER set, against a provider on loopback that
// serves discovery, its signing keys and a token endpoint whose ID tokens are signed here.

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
#include "text/base64url.h"

namespace quenlith::e2e {
namespace {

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

// Drives sign-ins through the running service against a provider inside the test process, then
// checks the callback answers, the status answers, the log and how often the provider was asked.
// The provider has to be up before the service starts, because its address becomes the issuer
// setting. Begin opens an attempt and reads the nonce out of the authorization URL; the ID token
// is signed for that nonce and handed to ServeToken, and only then does Callback make the service
// exchange the code. The uuid ties these steps together: it names the attempt in the callback and
// in CheckStatus.
constexpr std::string_view kAppId = "radius-app";
constexpr std::string_view kSite = "/site1";
constexpr std::string_view kTokenPath = "/site1/OidcToken.aspx";
constexpr std::string_view kDiscoveryPath = "/site1/.well-known/openid-configuration";
constexpr std::string_view kJwksPath = "/site1/jwks";
constexpr std::string_view kUserinfoPath = "/site1/userinfo";
constexpr std::string_view kSubject = "248289761001";
constexpr std::string_view kCode = "code-7f3a";
constexpr std::string_view kAccessToken = "access-token-9b1c";

// Compares the whole body as text, so the order of the fields and the spacing count as well as the
// values. The ASSERT leaves only this helper when there is no answer, which keeps the lines below
// from reading a failed result; the calling test goes on.
void ExpectJson(const Result<HttpResponse>& answer, int status, std::string_view body,
                std::string_view context) {
  ASSERT_TRUE(answer) << context << ": " << answer.error().message;
  EXPECT_EQ(answer->status, status) << context << "\n" << answer->raw_head << answer->body;
  EXPECT_EQ(answer->Header("Content-Type"), "application/json; charset=utf-8") << context;
  EXPECT_EQ(answer->body, body) << context;
}

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto endpoint = FakeTokenEndpoint::Start();
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    idp_ = std::move(*endpoint);
    ServeDiscovery(Issuer());
    ServeKeys({&first_key_});
    // With no userinfo to be had, a user name in a status answer can only have come from the ID
    // token.
    idp_->SetReply(std::string(kUserinfoPath), Reply::Status("404 Not Found"));
  }

  void StartService(std::vector<std::pair<std::string, std::string>> environment) {
    auto started = LoginService::Start(QUENLITH_BINARY, {.environment = std::move(environment)});
    ASSERT_TRUE(started) << started.error().message;
    service_ = std::move(*started);
  }
  void StartVerifying() {
    // The extra scopes repeat openid on purpose: the scope expected later is "openid read write
    // profile", with openid once and in front.
    StartService({{"OIDC_ISSUER", Issuer()}, {"OIDC_EXTRA_SCOPES", "profile openid"}});
  }

  std::string Issuer() const { return idp_->Url(kSite); }

  // The issuer is a parameter while the other two URLs are fixed, so a test can publish a document
  // whose issuer differs from the address it is served under.
  void ServeDiscovery(std::string_view issuer) {
    idp_->SetReply(std::string(kDiscoveryPath),
                   Reply::Status("200 OK", fmt::format(R"({{"issuer":"{}","jwks_uri":"{}",)"
                                                       R"("userinfo_endpoint":"{}"}})",
                                                       issuer, idp_->Url(kJwksPath),
                                                       idp_->Url(kUserinfoPath))));
  }

  // Replaces the published set as a whole, so a key that should stay valid has to be passed again.
  // A comma goes before each key but the first: two keys A and B give {"keys":[A,B]}.
  void ServeKeys(const std::vector<const SigningKey*>& keys) {
    std::string jwks;
    for (const SigningKey* key : keys) jwks += (jwks.empty() ? "" : ",") + key->Jwk();
    idp_->SetReply(std::string(kJwksPath), Reply::Status("200 OK", R"({"keys":[)" + jwks + "]}"));
  }

  // The claims of a good ID token for an attempt with `nonce`, naming `user`.
  std::string Claims(std::string_view nonce, std::string_view user) const {
    // The token is issued now and expires 300 seconds later, so it should be signed shortly before
    // its callback. The audience is the same kAppId that Begin sends as appid. Values go into the
    // JSON unescaped, so a nonce or user with a quote or backslash would break it.
    const std::int64_t now = UnixNow();
    return fmt::format(R"({{"iss":"{}","aud":"{}","sub":"{}","nonce":"{}","iat":{},"exp":{},)"
                       R"("preferred_username":"{}"}})",
                       Issuer(), kAppId, kSubject, nonce, now, now + 300, user);
  }

  // The token endpoint answers the next exchange with `id_token`.
  void ServeToken(std::string_view id_token) {
    idp_->SetReply(std::string(kTokenPath),
                   Reply::Status("200 OK", fmt::format(R"({{"access_token":"{}","token_type":)"
                                                       R"("Bearer","id_token":"{}"}})",
                                                       kAccessToken, id_token)));
  }

  struct Login {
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
    EXPECT_TRUE(answer && answer->status == 200)
        << (answer ? answer->body : answer.error().message);
    auto start = support::ParseLoginStart(answer ? answer->body : "");
    EXPECT_TRUE(start) << (start ? "" : start.error().message);
    if (!start) return {};
    auto location = service_->AuthorizationUrl(start->uuid);
    EXPECT_TRUE(location) << (location ? "" : location.error().message);
    const std::string url = location.value_or("");
    // Takes what follows the question mark: for "a?x=1" find gives 1 and the substring from 2 is
    // "x=1". Without a question mark, npos + 1 wraps to 0 and the whole URL is decoded.
    auto query = support::DecodeForm(url.substr(std::min(url.find('?') + 1, url.size())));
    EXPECT_TRUE(query) << url;
    const auto pairs = query.value_or(std::vector<std::pair<std::string, std::string>>{});
    // A parameter missing from the URL becomes an empty string, which is how the test without an
    // issuer sees that no nonce was sent.
    return Login{.uuid = start->uuid,
                 .nonce = support::FormValue(pairs, "nonce").value_or(""),
                 .scope = support::FormValue(pairs, "scope").value_or("")};
  }

  Result<HttpResponse> Callback(const Login& login) {
    return service_->Callback(kCode, login.uuid, service_->BaseUrl());
  }

  // Everything the service wrote must hold nothing of the token answer, the code or a verifier.
  void ExpectNoSecretsIn(std::string_view output, const std::vector<std::string>& tokens) {
    for (const std::string& secret : tokens) {
      EXPECT_THAT(std::string(output), Not(HasSubstr(secret))) << "secret in the output";
    }
    EXPECT_THAT(std::string(output), Not(HasSubstr(kAccessToken)));
    // Looks for the code in the form it has in a query string, "code=code-7f3a", as a logged
    // request target would show it.
    EXPECT_THAT(std::string(output), Not(HasSubstr("code=" + std::string(kCode))));
  }

  // Counts from the start of the provider. GoogleTest builds a new fixture for each test, so no
  // requests carry over from another one.
  std::size_t RequestsTo(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : idp_->Requests()) count += request.path == path ? 1 : 0;
    return count;
  }

  // Members are destroyed in reverse order, so the service goes before the provider it talks to.
  std::unique_ptr<FakeTokenEndpoint> idp_;
  std::unique_ptr<LoginService> service_;
  SigningKey first_key_ = MakeKey("key-1", "RS256");
};

TEST_F(IdentityTest, WithoutAnIssuerTheUserIsIgnoredAndEverythingIsAsBefore) {
  StartService({});
  const Login login = Begin("alice");
  EXPECT_EQ(login.nonce, "");
  EXPECT_EQ(login.scope, "read write");
  // Neither the nonce "n" nor the user bob belongs to this attempt, which asked for alice. The
  // callback still succeeds, which shows that without an issuer the ID token is not held against
  // the attempt.
  ServeToken(first_key_.Sign(Claims("n", "bob")));
  auto callback = Callback(login);
  ASSERT_TRUE(callback) << callback.error().message;
  EXPECT_EQ(callback->status, 200);
  EXPECT_EQ(callback->body, support::kSuccessPage);
  ExpectJson(service_->CheckStatus(login.uuid), 200, R"({"authenticated":true})", "status");
  EXPECT_EQ(RequestsTo(kDiscoveryPath), 0u);
  auto log = service_->SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_THAT(*log, Not(HasSubstr("Optional settings in force")));
  EXPECT_THAT(*log, Not(HasSubstr("Signed in as")));
}

TEST_F(IdentityTest, AVerifiedLoginNamesItsUserAndSubject) {
  StartVerifying();
  const Login login = Begin("alice");
  EXPECT_EQ(login.scope, "openid read write profile");
  // 28 characters of the base64url alphabet, at six bits each, carry 168 bits.
  EXPECT_THAT(login.nonce, ::testing::MatchesRegex("[A-Za-z0-9_-]{28}"));
  // The uuid already travels through the browser as the state, so a nonce equal to it would add
  // nothing.
  EXPECT_NE(login.nonce, login.uuid);
  ExpectJson(service_->CheckStatus(login.uuid), 200, R"({"authenticated":false})", "pending");

  const std::string id_token = first_key_.Sign(Claims(login.nonce, "alice"));
  ServeToken(id_token);
  auto callback = Callback(login);
  ASSERT_TRUE(callback) << callback.error().message;
  EXPECT_EQ(callback->status, 200) << callback->body;
  EXPECT_EQ(callback->body, support::kSuccessPage);
  ExpectJson(service_->CheckStatus(login.uuid), 200,
             fmt::format(R"({{"authenticated":true,"subject":"{}","user":"alice"}})", kSubject),
             "status");

  auto log = service_->SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  const auto messages = support::LogMessages(*log);
  EXPECT_THAT(messages, ::testing::Contains("Authenticated following UUID: " + login.uuid));
  EXPECT_THAT(messages,
              ::testing::Contains(fmt::format("Signed in as \"alice\" (sub \"{}\") for UUID: {}",
                                              kSubject, login.uuid)));
  EXPECT_THAT(service_->AllOutput(), HasSubstr("Optional settings in force: OIDC_ISSUER=" +
                                               Issuer() + ", OIDC_EXTRA_SCOPES=profile openid"));
  ExpectNoSecretsIn(service_->AllOutput(), {id_token});
  // Discovery and keys once each; the token answer named the user, so no userinfo call.
  EXPECT_EQ(RequestsTo(kDiscoveryPath), 1u);
  EXPECT_EQ(RequestsTo(kJwksPath), 1u);
  EXPECT_EQ(RequestsTo(kUserinfoPath), 0u);
}

TEST_F(IdentityTest, ADifferentUserIsRefused) {
  StartVerifying();
  const Login login = Begin("somebody.else");
  ServeToken(first_key_.Sign(Claims(login.nonce, "alice")));
  // The token itself verifies here and only the user is wrong, hence 403; a token that fails
  // verification gets 502 in the tests below.
  ExpectJson(Callback(login), 403, R"({"error":"Signed in as a different user"})", "callback");
  ExpectJson(service_->CheckStatus(login.uuid), 200,
             R"({"authenticated":false,"refused":"signed in as a different user"})", "status");
  auto log = service_->SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_THAT(support::LogMessages(*log),
              ::testing::Contains("Login refused for UUID: " + login.uuid +
                                  ": signed in as a different user"));
}

TEST_F(IdentityTest, AProviderErrorIsRefusedWithoutATokenRequest) {
  StartVerifying();
  const Login login = Begin();
  // The description decodes to text with double quotes in it. The expected answers hold only the
  // error code, so that text must not reach the JSON.
  auto callback = service_->Get(
      "/callback?error=access_denied&error_description=User+said+%22no%22&state=" + login.uuid);
  ExpectJson(callback, 403,
             R"({"error":"The identity provider refused the sign-in: access_denied"})", "callback");
  EXPECT_EQ(RequestsTo(kTokenPath), 0u);
  ExpectJson(service_->CheckStatus(login.uuid), 200,
             R"({"authenticated":false,"refused":"provider error: access_denied"})", "status");
}

// Sends three callbacks for one uuid: a refusal leaves the attempt open for a later good one,
// while a success is final and a later failure cannot undo it.
TEST_F(IdentityTest, ABadSignatureIsRefusedAndALaterGoodCallbackStillAuthenticates) {
  StartVerifying();
  const Login login = Begin("alice");
  const SigningKey forger = MakeKey("forger", "RS256");
  // The claims are all good and the signature is made with the forger's pair, whose key was never
  // published, so the signature alone can cause the refusal.
  ServeToken(first_key_.Sign(Claims(login.nonce, "alice"), &forger.pair));
  auto refused = Callback(login);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 502);
  EXPECT_THAT(refused->body, HasSubstr(R"({"error":"The sign-in could not be verified: )"));
  auto status = service_->CheckStatus(login.uuid);
  ASSERT_TRUE(status) << status.error().message;
  // Checks only the beginning, which leaves the wording of the reason free to change.
  EXPECT_THAT(status->body, ::testing::StartsWith(R"({"authenticated":false,"refused":")"));

  ServeToken(first_key_.Sign(Claims(login.nonce, "alice")));
  auto accepted = Callback(login);
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->status, 200) << accepted->body;
  const std::string authenticated =
      fmt::format(R"({{"authenticated":true,"subject":"{}","user":"alice"}})", kSubject);
  ExpectJson(service_->CheckStatus(login.uuid), 200, authenticated, "after the good callback");

  // A later failure does not take the sign-in back.
  ServeToken(first_key_.Sign(Claims("another-nonce", "alice")));
  auto late = Callback(login);
  ASSERT_TRUE(late) << late.error().message;
  EXPECT_EQ(late->status, 502);
  ExpectJson(service_->CheckStatus(login.uuid), 200, authenticated, "after a failed callback");
}

TEST_F(IdentityTest, AKeyTheProviderAddedIsFoundByFetchingTheKeysAgain) {
  StartVerifying();
  const Login first = Begin("alice");
  ServeToken(first_key_.Sign(Claims(first.nonce, "alice")));
  auto accepted = Callback(first);
  ASSERT_TRUE(accepted && accepted->status == 200);
  EXPECT_EQ(RequestsTo(kJwksPath), 1u);

  const SigningKey rotated = MakeKey("key-2", "ES256");
  // The old key stays in the set beside the new one, and the new one also uses another algorithm,
  // so the service has to pick the key that fits the token.
  ServeKeys({&first_key_, &rotated});
  const Login second = Begin("alice");
  ServeToken(rotated.Sign(Claims(second.nonce, "alice")));
  auto after_rotation = Callback(second);
  ASSERT_TRUE(after_rotation) << after_rotation.error().message;
  EXPECT_EQ(after_rotation->status, 200) << after_rotation->body;
  ExpectJson(service_->CheckStatus(second.uuid), 200,
             fmt::format(R"({{"authenticated":true,"subject":"{}","user":"alice"}})", kSubject),
             "status");
  // One fetch for the first login and one more for the unknown key make two. Discovery stays at
  // one, so the second key fetch reuses the address already learned.
  EXPECT_EQ(RequestsTo(kJwksPath), 2u);
  EXPECT_EQ(RequestsTo(kDiscoveryPath), 1u);
}

TEST_F(IdentityTest, DiscoveryOfAnIssuerWithAFinalSlashRefusesCallbacksAndSaysSo) {
  // Has to come before the service starts, so that the document from SetUp with the matching
  // issuer is never the one it reads.
  ServeDiscovery(Issuer() + "/");
  StartVerifying();
  const Login login = Begin();
  ServeToken(first_key_.Sign(Claims(login.nonce, "alice")));
  // The same sentence is expected in the callback answer, in the status and in the log, so it is
  // built once; a change of wording in the service has to reach all three.
  const std::string slash = "OIDC_ISSUER=" + Issuer() + " differs from the provider's issuer " +
                            Issuer() + "/ only by a final slash";
  const std::string refused =
      R"({"authenticated":false,"refused":"provider discovery failed: )" + slash + R"("})";
  const std::string unverified =
      R"({"error":"The sign-in could not be verified: provider discovery failed: )" + slash +
      R"("})";
  ExpectJson(Callback(login), 502, unverified, "callback");
  ExpectJson(service_->CheckStatus(login.uuid), 200, refused, "status");
  // Within the minute, a second callback is refused without asking the provider again, and
  // still says why.
  ExpectJson(Callback(login), 502, unverified, "second callback");
  EXPECT_EQ(RequestsTo(kDiscoveryPath), 1u);
  // Discovery failed, so the service must not go on to the keys, even though the document names
  // their address.
  EXPECT_EQ(RequestsTo(kJwksPath), 0u);
  auto log = service_->SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_THAT(*log, HasSubstr("Identity verification cannot start, discovery failed: " + slash +
                              " (" + Issuer() + "/.well-known/openid-configuration)\n"));
}

}  // namespace
}  // namespace quenlith::e2e
