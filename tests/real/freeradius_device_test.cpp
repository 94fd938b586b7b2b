// FreeRADIUS with the example's flow set to "device": the challenge names the provider's page
// and the code, the service asks the provider's token endpoint meanwhile, and the answer to the
// challenge after the sign-in is accepted.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/provider_signing_key.h"
#include "real/radius_expectations.h"
#include "real/radius_login_fixture.h"

namespace quenlith::real {
namespace {

using ::testing::IsEmpty;

// The prefix has to match the "/site1" in Issuer(), since discovery is looked up at the issuer URL
// plus /.well-known/openid-configuration. The other three paths reach the service as full URLs
// inside that document.
constexpr std::string_view kDiscoveryPath = "/site1/.well-known/openid-configuration";
constexpr std::string_view kJwksPath = "/site1/jwks";
constexpr std::string_view kDevicePath = "/site1/device";
constexpr std::string_view kDeviceTokenPath = "/site1/token";
constexpr std::string_view kUserCode = "WDJB-MJHT";

// Plays the provider with canned replies. The token endpoint starts out pending, and
// SignInAtTheProvider() later swaps in a signed token, so a test decides when the user has signed
// in.
class RadiusDeviceTest : public RadiusLoginTest {
 protected:
  // A /32 fixes all 32 bits, so the caller gate admits exactly one address, the loopback one.
  std::vector<std::pair<std::string, std::string>> ServiceEnvironment() const override {
    return {{"OIDC_ISSUER", Issuer()}, {"ALLOWED_CALLERS", "127.0.0.1/32"}};
  }
  std::optional<std::string> Flow() const override { return "device"; }

  void PrepareProvider() override {
    // The text is a fmt format string, so a literal JSON brace is doubled: "{{" comes out as "{".
    idp().SetReply(
        std::string(kDiscoveryPath),
        JsonAnswer("200 OK", fmt::format(R"({{"issuer":"{}","jwks_uri":"{}",)"
                                         R"("device_authorization_endpoint":"{}",)"
                                         R"("token_endpoint":"{}"}})",
                                         Issuer(), IdpUrl(kJwksPath), IdpUrl(kDevicePath),
                                         IdpUrl(kDeviceTokenPath))));
    idp().SetReply(std::string(kJwksPath),
                   JsonAnswer("200 OK", R"({"keys":[)" + key_.Jwk() + "]}"));
    // An interval of 1 lets the service poll about once a second, so a sign-in is noticed quickly,
    // while 600 seconds keep the code valid for the whole test. The test expects the same user
    // code and page in the Reply-Message.
    idp().SetReply(std::string(kDevicePath),
                   JsonAnswer("200 OK", fmt::format(R"({{"device_code":"dc-1","user_code":"{}",)"
                                                    R"("verification_uri":"{}","expires_in":600,)"
                                                    R"("interval":1}})",
                                                    kUserCode, VerificationUri())));
    // In the device grant this error means "keep polling", not failure, so the attempt stays open
    // until the reply is replaced.
    idp().SetReply(std::string(kDeviceTokenPath),
                   JsonAnswer("400 Bad Request", R"({"error":"authorization_pending"})"));
  }

  // The user signs in as `user` at the provider: its token endpoint answers the next request.
  void SignInAtTheProvider(std::string_view user) {
    const std::int64_t now = e2e::UnixNow();
    // No nonce here, unlike the code flow's token: the device flow has no authorization request
    // that could carry one. For "alice" the subject becomes "sub-alice", and the token lasts 300
    // seconds.
    const std::string id_token = key_.Sign(fmt::format(
        R"({{"iss":"{}","aud":"{}","sub":"sub-{}","preferred_username":"{}","iat":{},"exp":{}}})",
        Issuer(), kAppId, user, user, now, now + 300));
    idp().SetReply(std::string(kDeviceTokenPath),
                   JsonAnswer("200 OK", R"({"access_token":"opaque","token_type":"Bearer",)"
                                        R"("id_token":")" +
                                            id_token + R"("})"));
  }

  std::string Issuer() const { return IdpUrl("/site1"); }
  std::string VerificationUri() const { return IdpUrl("/site1/device/verify"); }

 private:
  // One key both publishes the JWK and signs the token, so the signature verifies against the
  // served key set.
  e2e::SigningKey key_ = e2e::MakeKey("radius-device-key", "RS256");
};

TEST_F(RadiusDeviceTest, TheChallengeNamesThePageAndCodeAndTheSignInIsAccepted) {
  auto challenge = radius().Send({.user_name = std::string(kUser)});
  ASSERT_TRUE(challenge) << challenge.error().message;
  ASSERT_EQ(challenge->packet_type, kChallenge) << Describe(*challenge);
  ASSERT_TRUE(challenge->reply_message && challenge->state) << Describe(*challenge);
  EXPECT_EQ(*challenge->reply_message, fmt::format("Open {} and enter {}, then answer this prompt.",
                                                   VerificationUri(), kUserCode));
  // regex_match has to cover the whole State: the prefix and then exactly 28 base64url characters,
  // captured as the attempt's UUID.
  static const std::regex kState("quenlith:([A-Za-z0-9_-]{28})");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*challenge->state, match, kState)) << *challenge->state;
  const std::string uuid = match[1];

  // Answered before the sign-in: challenged again, with the same State.
  auto early = radius().Send({.user_name = std::string(kUser), .state = challenge->state});
  ASSERT_TRUE(early) << early.error().message;
  EXPECT_EQ(early->packet_type, kChallenge) << Describe(*early);
  EXPECT_EQ(early->state, challenge->state);

  // The order matters: the service learns of the sign-in only at its next poll. Answering before
  // its log line appears could bring another challenge instead of the accept.
  SignInAtTheProvider(kUser);
  auto signed_in = service().WaitForLog("Authenticated following UUID: " + uuid);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  auto answer = radius().Send({.user_name = std::string(kUser), .state = challenge->state});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kAccept) << Describe(*answer);
  // RejectLog() also returns an empty list when the log file does not exist, which is fine for a
  // login that was never rejected.
  EXPECT_THAT(radius().RejectLog(), IsEmpty());
}

}  // namespace
}  // namespace quenlith::real
