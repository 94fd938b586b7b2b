// Who signed in: the real binary with OIDC_ISSUER set, against a provider on loopback that
// serves discovery, its signing keys and a token endpoint whose ID tokens are signed here.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/identity_fixture.h"
#include "support/login_helpers.h"

namespace quenlith::e2e {
namespace {

TEST_F(IdentityTest, WithoutAnIssuerTheUserIsIgnoredAndEverythingIsAsBefore) {
  StartService({});
  const Login login = Begin("alice");
  EXPECT_EQ(login.nonce, "");
  EXPECT_EQ(login.scope, "read write");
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
  EXPECT_THAT(login.nonce, ::testing::MatchesRegex("[A-Za-z0-9_-]{28}"));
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
  auto callback = service_->Get(
      "/callback?error=access_denied&error_description=User+said+%22no%22&state=" + login.uuid);
  ExpectJson(callback, 403,
             R"({"error":"The identity provider refused the sign-in: access_denied"})", "callback");
  EXPECT_EQ(RequestsTo(kTokenPath), 0u);
  ExpectJson(service_->CheckStatus(login.uuid), 200,
             R"({"authenticated":false,"refused":"provider error: access_denied"})", "status");
}

TEST_F(IdentityTest, ABadSignatureIsRefusedAndALaterGoodCallbackStillAuthenticates) {
  StartVerifying();
  const Login login = Begin("alice");
  const SigningKey forger = MakeKey("forger", "RS256");
  ServeToken(first_key_.Sign(Claims(login.nonce, "alice"), &forger.pair));
  auto refused = Callback(login);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 502);
  EXPECT_THAT(refused->body, HasSubstr(R"({"error":"The sign-in could not be verified: )"));
  auto status = service_->CheckStatus(login.uuid);
  ASSERT_TRUE(status) << status.error().message;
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
  ServeKeys({&first_key_, &rotated});
  const Login second = Begin("alice");
  ServeToken(rotated.Sign(Claims(second.nonce, "alice")));
  auto after_rotation = Callback(second);
  ASSERT_TRUE(after_rotation) << after_rotation.error().message;
  EXPECT_EQ(after_rotation->status, 200) << after_rotation->body;
  ExpectJson(service_->CheckStatus(second.uuid), 200,
             fmt::format(R"({{"authenticated":true,"subject":"{}","user":"alice"}})", kSubject),
             "status");
  EXPECT_EQ(RequestsTo(kJwksPath), 2u);
  EXPECT_EQ(RequestsTo(kDiscoveryPath), 1u);
}

TEST_F(IdentityTest, DiscoveryOfAnIssuerWithAFinalSlashRefusesCallbacksAndSaysSo) {
  ServeDiscovery(Issuer() + "/");
  StartVerifying();
  const Login login = Begin();
  ServeToken(first_key_.Sign(Claims(login.nonce, "alice")));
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
  EXPECT_EQ(RequestsTo(kJwksPath), 0u);
  auto log = service_->SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_THAT(*log, HasSubstr("Identity verification cannot start, discovery failed: " + slash +
                              " (" + Issuer() + "/.well-known/openid-configuration)\n"));
}

}  // namespace
}  // namespace quenlith::e2e
