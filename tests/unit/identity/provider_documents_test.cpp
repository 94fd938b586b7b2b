/*
 * Exercises the readers of an identity provider's JSON answers: discovery, device authorization,
 * token and userinfo. They take raw text and return a value or an error with a message, so the
 * tests check the result first and read its fields afterwards. Discovery is also given the
 * configured issuer, and userinfo the expected subject, because a document about another issuer or
 * subject must be refused. Discovery and device authorization errors are compared word for word,
 * so rewording one means changing the tables here.
 */
#include "identity/provider_documents.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quenlith::identity {
namespace {

// Has no final slash, so the rows below can add one or two to it and get different refusals.
constexpr std::string_view kIssuer = "https://id.example.com/realms/a";

TEST(ProviderDocumentsTest, DiscoveryGivesTheKeysAndUserinfoAddresses) {
  auto discovery = ParseDiscovery(
      R"({"issuer":"https://id.example.com/realms/a","jwks_uri":"https://id.example.com/k",)"
      R"("userinfo_endpoint":"https://id.example.com/u","scopes_supported":["openid"]})",
      kIssuer);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(discovery) << discovery.error().message;
  EXPECT_EQ(discovery->jwks_uri, "https://id.example.com/k");
  EXPECT_EQ(discovery->userinfo_endpoint, "https://id.example.com/u");

  // userinfo_endpoint is optional: a document without it is still accepted and the field stays
  // empty, whereas a missing jwks_uri refuses the whole document.
  auto without_userinfo = ParseDiscovery(
      R"({"issuer":"https://id.example.com/realms/a","jwks_uri":"https://id.example.com/k"})",
      kIssuer);
  ASSERT_TRUE(without_userinfo) << without_userinfo.error().message;
  EXPECT_EQ(without_userinfo->userinfo_endpoint, "");
}

TEST(ProviderDocumentsTest, DiscoveryGivesTheDeviceAndTokenEndpointsWhenNamed) {
  auto discovery = ParseDiscovery(
      R"({"issuer":"https://id.example.com/realms/a","jwks_uri":"https://id.example.com/k",)"
      R"("device_authorization_endpoint":"https://id.example.com/d",)"
      R"("token_endpoint":"https://id.example.com/t"})",
      kIssuer);
  ASSERT_TRUE(discovery) << discovery.error().message;
  EXPECT_EQ(discovery->device_authorization_endpoint, "https://id.example.com/d");
  EXPECT_EQ(discovery->token_endpoint, "https://id.example.com/t");
}

// Rows with an empty failure are read and compared field by field; the others must be refused with
// exactly that message. In refused rows the last three columns are placeholders that are not
// compared. A bad interval falls back to 5, but a bad expires_in (0 or 1.5) refuses the answer,
// since no default stands in for a lifetime.
TEST(ProviderDocumentsTest, DeviceAuthorizationAnswers) {
  const struct {
    std::string answer;
    std::string failure;  // empty: read
    // Empty where the answer carries no verification_uri_complete, which is not an error.
    std::string complete;
    std::int64_t expires_in;
    std::int64_t interval;
  } cases[] = {
      {R"({"device_code":"d","user_code":"WDJB-MJHT","verification_uri":"https://v",)"
       R"("verification_uri_complete":"https://v?c=1","expires_in":600,"interval":7})",
       "", "https://v?c=1", 600, 7},
      // No interval, or one that is no positive integer: RFC 8628's 5 seconds.
      {R"({"device_code":"d","user_code":"u","verification_uri":"https://v","expires_in":30})", "",
       "", 30, 5},
      {R"({"device_code":"d","user_code":"u","verification_uri":"https://v","expires_in":30,)"
       R"("interval":0})",
       "", "", 30, 5},
      {R"({"device_code":"d","user_code":"u","verification_uri":"https://v","expires_in":30,)"
       R"("interval":"9"})",
       "", "", 30, 5},
      {"[]", "the device authorization answer is not a JSON object", "", 0, 0},
      {R"({"user_code":"u","verification_uri":"https://v","expires_in":30})",
       "the device authorization answer has no device_code", "", 0, 0},
      {R"({"device_code":"d","user_code":"","verification_uri":"https://v","expires_in":30})",
       "the device authorization answer has no user_code", "", 0, 0},
      {R"({"device_code":"d","user_code":"u","verification_url":"https://v","expires_in":30})",
       "the device authorization answer has no verification_uri", "", 0, 0},
      {R"({"device_code":"d","user_code":"u","verification_uri":"https://v","expires_in":0})",
       "the device authorization answer has no positive expires_in", "", 0, 0},
      {R"({"device_code":"d","user_code":"u","verification_uri":"https://v","expires_in":1.5})",
       "the device authorization answer has no positive expires_in", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto grant = ParseDeviceAuthorization(c.answer);
    if (!c.failure.empty()) {
      // ASSERT_FALSE leaves the whole test, not just this row, so rows after a wrongly accepted
      // answer are not run.
      ASSERT_FALSE(grant) << c.answer;
      EXPECT_EQ(grant.error().message, c.failure) << c.answer;
      continue;
    }
    ASSERT_TRUE(grant) << grant.error().message << " for " << c.answer;
    EXPECT_EQ(grant->device_code, "d") << c.answer;
    // The rows use different codes ("WDJB-MJHT" and "u"), so only presence is checked here.
    EXPECT_FALSE(grant->user_code.empty()) << c.answer;
    EXPECT_EQ(grant->verification_uri, "https://v") << c.answer;
    EXPECT_EQ(grant->verification_uri_complete, c.complete) << c.answer;
    EXPECT_EQ(grant->expires_in, c.expires_in) << c.answer;
    EXPECT_EQ(grant->interval, c.interval) << c.answer;
  }
}

// One final slash more than the setting gets its own message, because the two issuers look alike.
// Two slashes ("a//" against "a") count as a plain mismatch that quotes both values. A jwks_uri of
// the wrong type, such as 7, is reported just like an absent one.
TEST(ProviderDocumentsTest, DiscoveryThatCannotBeUsed) {
  const struct {
    std::string document;
    std::string message;
  } cases[] = {
      {"not json", "the discovery document is not a JSON object"},
      {"[1]", "the discovery document is not a JSON object"},
      {R"({"jwks_uri":"https://k"})", "the discovery document names no issuer"},
      // Compared exactly: a final "/" makes another issuer, and is named as the difference.
      {R"({"issuer":"https://id.example.com/realms/a/","jwks_uri":"https://k"})",
       "OIDC_ISSUER=https://id.example.com/realms/a differs from the provider's issuer "
       "https://id.example.com/realms/a/ only by a final slash"},
      {R"({"issuer":"https://id.example.com/realms/b","jwks_uri":"https://k"})",
       "the discovery document names the issuer \"https://id.example.com/realms/b\", not "
       "\"https://id.example.com/realms/a\""},
      {R"({"issuer":"https://id.example.com/realms/a//","jwks_uri":"https://k"})",
       "the discovery document names the issuer \"https://id.example.com/realms/a//\", not "
       "\"https://id.example.com/realms/a\""},
      {R"({"issuer":"https://id.example.com/realms/a"})",
       "the discovery document names no jwks_uri"},
      {R"({"issuer":"https://id.example.com/realms/a","jwks_uri":7})",
       "the discovery document names no jwks_uri"},
  };
  for (const auto& c : cases) {
    auto discovery = ParseDiscovery(c.document, kIssuer);
    ASSERT_FALSE(discovery) << c.document;
    EXPECT_EQ(discovery.error().message, c.message) << c.document;
  }
}

// The reverse of the slash row above: here the setting is the longer one. The message still puts
// the setting first and the provider's issuer second, each as written.
TEST(ProviderDocumentsTest, AFinalSlashOfTheSettingIsNamedToo) {
  auto discovery = ParseDiscovery(R"({"issuer":"https://id.example.com","jwks_uri":"https://k"})",
                                  "https://id.example.com/");
  ASSERT_FALSE(discovery);
  EXPECT_EQ(discovery.error().message,
            "OIDC_ISSUER=https://id.example.com/ differs from the provider's issuer "
            "https://id.example.com only by a final slash");
}

TEST(ProviderDocumentsTest, TokenAnswer) {
  auto answer = ParseTokenAnswer(
      R"({"access_token":"at","token_type":"Bearer","id_token":"h.p.s","expires_in":300})");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->id_token, "h.p.s");
  EXPECT_EQ(answer->access_token, "at");

  // Only id_token is required; without an access_token the answer is still read and that field is
  // empty.
  auto id_only = ParseTokenAnswer(R"({"id_token":"h.p.s"})");
  ASSERT_TRUE(id_only);
  EXPECT_EQ(id_only->access_token, "");

  // Covers text that is no JSON, a missing, empty or non-string id_token, and an array that merely
  // contains the word. All of them must fail rather than yield an empty token.
  for (const std::string_view refused :
       {"", "secret-looking text", R"({"access_token":"at"})", R"({"id_token":""})",
        R"({"id_token":{"a":1}})", R"(["id_token"])"}) {
    auto failed = ParseTokenAnswer(refused);
    ASSERT_FALSE(failed) << refused;
    // Token answers can carry credentials, so the error must not quote its input. The row
    // "secret-looking text" is the one that would reveal an echo.
    EXPECT_EQ(failed.error().message.find("secret"), std::string::npos);
  }
}

// The result has three outcomes: an error, success without a value, and success with the claim's
// text.
TEST(ProviderDocumentsTest, UserinfoClaimOfTheSameSubjectOnly) {
  auto claim = UserinfoClaim(R"({"sub":"s1","email":"a@example.com","age":3})", "s1", "email");
  ASSERT_TRUE(claim) << claim.error().message;
  EXPECT_EQ(*claim, "a@example.com");

  auto not_text = UserinfoClaim(R"({"sub":"s1","age":3})", "s1", "age");
  ASSERT_TRUE(not_text);
  // A claim that is not a string is no error: the number 3 gives nullopt and is not turned into
  // "3".
  EXPECT_EQ(*not_text, std::nullopt);

  // The subject is compared before the claim counts: "s2" against the expected "s1" fails although
  // the email is there, and so does an answer with no sub at all.
  EXPECT_FALSE(UserinfoClaim(R"({"sub":"s2","email":"a@example.com"})", "s1", "email"));
  EXPECT_FALSE(UserinfoClaim(R"({"email":"a@example.com"})", "s1", "email"));
  // A userinfo answer in the form of a signed JWT is not a JSON object, so it is refused rather
  // than decoded.
  EXPECT_FALSE(UserinfoClaim("eyJhbGciOi.signed.jwt", "s1", "email"));
}

}  // namespace
}  // namespace quenlith::identity
