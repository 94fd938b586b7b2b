// FreeRADIUS in front of a service that checks who signed in (OIDC_ISSUER): the provider also
// publishes its discovery document and key set, and answers the code exchange with an ID token
// signed for the attempt.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "real/radius_expectations.h"
#include "real/radius_login_fixture.h"
#include "support/login_helpers.h"
#include "support/test_signer.h"
#include "text/base64url.h"

namespace quenlith::real {
namespace {

using support::TestKeyPair;
using ::testing::IsEmpty;

// Stands in both the published key and the token header; the two must agree for the service to
// pick the right key.
constexpr std::string_view kKeyId = "radius-test-key";
// Lies outside /site1, which works because the discovery document gives the key set's full URL.
constexpr std::string_view kJwksPath = "/jwks";
constexpr unsigned kRsaBits = 2048;
constexpr std::chrono::seconds kTokenLifetime{300};

// Views the text as bytes without copying it; the span is used only during the call, so a
// temporary string may be passed.
std::string Base64Url(std::string_view bytes) {
  return text::Base64UrlEncode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The service as the guide sets it up: OIDC_ISSUER and the two gates, nothing else.
class RadiusIdentityTest : public RadiusLoginTest {
 protected:
  // The issuer appears twice: as the provider whose tokens are checked, and as the one entry of
  // the provider gate. Both come from Issuer(), so they cannot drift apart.
  std::vector<std::pair<std::string, std::string>> ServiceEnvironment() const override {
    return {{"OIDC_ISSUER", Issuer()},
            {"ALLOWED_CALLERS", "127.0.0.1/32"},
            {"ALLOWED_PROVIDERS", Issuer()}};
  }

  // Has to run before IssueCode(), which dereferences key_. The ASSERT macros return early on
  // failure, which is why this returns void and leaves the replies unset when no key could be
  // made.
  void PrepareProvider() override {
    auto key = TestKeyPair::Rsa(kRsaBits);
    ASSERT_TRUE(key) << key.error().message;
    key_.emplace(std::move(*key));
    // The pair holds the modulus first and the exponent second, published below as "n" and "e".
    auto numbers = key_->PublicNumbers();
    ASSERT_TRUE(numbers) << numbers.error().message;
    idp().SetReply("/site1/.well-known/openid-configuration",
                   JsonAnswer("200 OK", R"({"issuer":")" + Issuer() + R"(","jwks_uri":")" +
                                            idp().Url(kJwksPath) + R"("})"));
    idp().SetReply(std::string(kJwksPath),
                   JsonAnswer("200 OK", R"({"keys":[{"kty":"RSA","kid":")" + std::string(kKeyId) +
                                            R"(","n":")" + text::Base64UrlEncode(numbers->first) +
                                            R"(","e":")" + text::Base64UrlEncode(numbers->second) +
                                            R"("}]})"));
  }

  // The provider signs the user in as `signed_in_as_` and answers the exchange with a token for
  // the attempt's nonce.
  Result<void> IssueCode(
      const std::vector<std::pair<std::string, std::string>>& authorization) override {
    // The nonce differs from attempt to attempt, so the token cannot be prepared in
    // PrepareProvider() and is built here, once the authorization request is known.
    const auto nonce = support::FormValue(authorization, "nonce");
    if (!nonce) {
      return Fail("the authorization request carries no nonce");
    }
    // OIDC_ISSUER alone asks for the scope of the default claim, preferred_username.
    if (const auto scope = support::FormValue(authorization, "scope");
        scope != "openid read write profile") {
      // A missing scope ends here too, because an empty optional compares unequal to any string;
      // the message then says "(none)".
      return Fail("the authorization request asks for the scope " + scope.value_or("(none)"));
    }
    // JWT times are whole seconds since the Unix epoch.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string header =
        Base64Url(R"({"alg":"RS256","kid":")" + std::string(kKeyId) + R"(","typ":"JWT"})");
    // The claims are joined as plain text, with more_claims_ between two members. For "alice" and
    // one group the middle reads
    // "sub":"sub-alice","groups":["staff"],"preferred_username":"alice". Without its trailing
    // comma the JSON would be invalid.
    const std::string claims = Base64Url(
        R"({"iss":")" + Issuer() + R"(","aud":")" + std::string(kAppId) + R"(","sub":"sub-)" +
        signed_in_as_ + R"(",)" + more_claims_ + R"("preferred_username":")" + signed_in_as_ +
        R"(","nonce":")" + *nonce + R"(","iat":)" + std::to_string(now) + R"(,"exp":)" +
        std::to_string(now + kTokenLifetime.count()) + "}");
    // RS256 is RSA PKCS#1 v1.5 with SHA-256 over the two encoded parts joined by a dot. The token
    // below has to repeat exactly these bytes, or the signature no longer fits.
    auto signature = key_->Sign(crypto::SignatureScheme::kRsaPkcs1, crypto::Digest::kSha256,
                                header + "." + claims);
    if (!signature) {
      return std::unexpected(signature.error());
    }
    // Overrides the token endpoint's reply with one made for this attempt; a second login needs
    // its own call, since its nonce differs.
    idp().SetReply(std::string(kTokenPath),
                   JsonAnswer("200 OK", R"({"access_token":"opaque","token_type":"Bearer",)"
                                        R"("id_token":")" +
                                            header + "." + claims + "." +
                                            text::Base64UrlEncode(*signature) + R"("})"));
    return {};
  }

  std::string Issuer() const { return IdpUrl("/site1"); }

  // Read when IssueCode() runs, so a test sets it before signing in. It goes into the JSON
  // unescaped and must not contain quotes or backslashes.
  std::string signed_in_as_;
  /// Further claims of the ID token: JSON members, each followed by a comma.
  std::string more_claims_;

 private:
  // Empty until PrepareProvider() has generated the key pair.
  std::optional<TestKeyPair> key_;
};

// Walks through the whole login and times its parts: the challenge, the sign-in in the browser and
// the final accept.
TEST_F(RadiusIdentityTest, SignedInAsTheAskingUserIsAccepted) {
  signed_in_as_ = kUser;
  LoginTimer timer;
  auto challenge = StartLogin();
  ASSERT_TRUE(challenge) << challenge.error().message;
  timer.Lap("challenge");
  auto signed_in = SignIn(challenge->link);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  ASSERT_EQ(*signed_in, kOk) << service().AllOutput();
  timer.Lap("sign-in");
  auto status = service().CheckStatus(challenge->uuid);
  ASSERT_TRUE(status) << status.error().message;
  // Compares the whole body: "subject" comes from the token's sub claim and "user" from
  // preferred_username, which has to equal the RADIUS User-Name.
  EXPECT_EQ(status->body, R"({"authenticated":true,"subject":"sub-alice","user":"alice"})");

  // Restarted after the status query, so that the extra request is not counted in the accept lap.
  timer.Restart();
  auto answer = Answer(*challenge);
  timer.Lap("accept");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kAccept) << Describe(*answer);
  EXPECT_THAT(radius().RejectLog(), IsEmpty());
  timer.Report("RADIUS login with identity verification", "radius_verified_login_ms");
}

// The token is valid in signature, audience and nonce; it just names "mallory" while the RADIUS
// request came from kUser. The mismatch alone has to cause the refusal.
TEST_F(RadiusIdentityTest, SignedInAsAnotherUserIsRejectedWithTheServicesReason) {
  signed_in_as_ = "mallory";
  auto challenge = StartLogin();
  ASSERT_TRUE(challenge) << challenge.error().message;
  auto signed_in = SignIn(challenge->link);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  // The browser learns of the refusal at once; the RADIUS side learns of it when the challenge is
  // answered below.
  EXPECT_EQ(*signed_in, kForbidden) << service().AllOutput();

  auto answer = Answer(*challenge);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kReject) << Describe(*answer);
  ExpectOneRejectLine(radius(), 0, kUser,
                      "sign-in refused by the service: signed in as a different user");
}

// The provider sent the browser back with an error instead of a code: the service refuses the
// attempt and FreeRADIUS rejects it with the provider's error, without waiting for the expiry.
TEST_F(RadiusIdentityTest, ProviderErrorReachesTheRejectReason) {
  auto challenge = StartLogin();
  ASSERT_TRUE(challenge) << challenge.error().message;
  auto authorization = OpenLink(challenge->link);
  ASSERT_TRUE(authorization) << authorization.error().message;
  // The state ties the callback to this attempt; without it the service could not tell which login
  // the error belongs to.
  const std::string state = support::FormValue(*authorization, "state").value_or("");
  // Both values are escaped because they travel in a query string, and the description contains
  // spaces.
  auto callback = service().Get(
      "/callback?error=access_denied&error_description=" + support::FormEscape("The user said no") +
      "&state=" + support::FormEscape(state));
  ASSERT_TRUE(callback) << callback.error().message;
  EXPECT_EQ(callback->status, kForbidden) << callback->body;

  auto answer = Answer(*challenge);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kReject) << Describe(*answer);
  // The expected reason has the provider's error code, not the longer description sent along with
  // it.
  ExpectOneRejectLine(radius(), 0, kUser,
                      "sign-in refused by the service: provider error: access_denied");
}

// The service lists the user's groups and requires one of two.
class RadiusGroupsTest : public RadiusIdentityTest {
 protected:
  // Extends the parent's settings instead of replacing them, so the issuer and both gates still
  // apply. The required groups are separated by a space, and belonging to one is enough.
  std::vector<std::pair<std::string, std::string>> ServiceEnvironment() const override {
    auto environment = RadiusIdentityTest::ServiceEnvironment();
    environment.emplace_back("OIDC_GROUPS_CLAIM", "groups");
    environment.emplace_back("OIDC_REQUIRED_GROUPS", "vpn-users radius-admins");
    return environment;
  }
};

TEST_F(RadiusGroupsTest, TheAcceptCarriesOneClassPerGroup) {
  signed_in_as_ = kUser;
  // Inside the raw string, a\"b is JSON's escape for a"b. "vpn-users" meets the requirement; the
  // other names are there to test how commas, quotes and "&" survive the way into Class.
  more_claims_ = R"("groups":["staff","vpn-users","Sales, EMEA","a\"b","R&D"],)";
  auto challenge = StartLogin();
  ASSERT_TRUE(challenge) << challenge.error().message;
  auto signed_in = SignIn(challenge->link);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  ASSERT_EQ(*signed_in, kOk) << service().AllOutput();

  auto answer = Answer(*challenge);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kAccept) << Describe(*answer);
  // A name with a comma stays whole, a quote arrives unescaped, a "&" as the JSON has it.
  EXPECT_EQ(answer->classes, (std::vector<std::string>{"staff", "vpn-users", "Sales, EMEA",
                                                       R"(a"b)", R"(R\u0026D)"}))
      << Describe(*answer);
  EXPECT_THAT(radius().RejectLog(), IsEmpty());
}

// "staff" is neither of the two required groups, so the right user with a valid token is still
// refused.
TEST_F(RadiusGroupsTest, AUserInNoRequiredGroupIsRejectedWithTheReason) {
  signed_in_as_ = kUser;
  more_claims_ = R"("groups":["staff"],)";
  auto challenge = StartLogin();
  ASSERT_TRUE(challenge) << challenge.error().message;
  auto signed_in = SignIn(challenge->link);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(*signed_in, kForbidden) << service().AllOutput();

  auto answer = Answer(*challenge);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kReject) << Describe(*answer);
  // A reject must not hand out group memberships.
  EXPECT_THAT(answer->classes, IsEmpty());
  ExpectOneRejectLine(radius(), 0, kUser,
                      "sign-in refused by the service: not in a required group");
}

// Blast-RADIUS: the client entry drops an Access-Request without Message-Authenticator unread.
TEST_F(RadiusIdentityTest, ARequestWithoutMessageAuthenticatorGetsNoAnswer) {
  // kOmitted makes Send() leave out the attribute and cuts radclient's wait from 10 to 2 seconds,
  // as no answer is due.
  auto answer = radius().Send(
      {.user_name = std::string(kUser), .message_authenticator = MessageAuthenticator::kOmitted});
  // Silence shows up as an error: ParseRadclient() finds no "Received Access-" line in the
  // transcript and fails.
  ASSERT_FALSE(answer) << Describe(*answer);
  EXPECT_THAT(answer.error().message, ::testing::HasSubstr("received no answer"));
  EXPECT_THAT(radius().Output(), ::testing::HasSubstr("Message-Authenticator"));
  // The drop has to happen before the service is asked, so no login attempt may have been created.
  EXPECT_THAT(service().AllOutput(), ::testing::Not(::testing::HasSubstr("OIDCRequest created")));
  // The same request signed is answered.
  auto signed_answer = radius().Send({.user_name = std::string(kUser)});
  // Proves that FreeRADIUS was up and willing to serve this user, so the silence above came from
  // the missing attribute.
  ASSERT_TRUE(signed_answer) << signed_answer.error().message;
  EXPECT_EQ(signed_answer->packet_type, "Access-Challenge") << Describe(*signed_answer);
}

}  // namespace
}  // namespace quenlith::real
