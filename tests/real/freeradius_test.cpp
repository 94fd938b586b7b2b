// FreeRADIUS in front of the service: the example configuration of examples/freeradius/ in
// Debian's FreeRADIUS, driven with radclient, against the real service without identity checks,
// with its gates, and without a service at all.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "real/freeradius_server.h"
#include "real/radius_expectations.h"
#include "real/radius_login_fixture.h"
#include "support/http_client.h"
#include "support/login_helpers.h"

namespace quenlith::real {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int kNotFound = 404;
// The attempt lifetime of the expiry test, as MEMORY_TIMEOUT gives it.
constexpr std::string_view kShortLifetimeSeconds = "1";
// Safety bound for an attempt with that lifetime to disappear, and the pace of looking.
constexpr milliseconds kExpiryBound{30000};
constexpr milliseconds kExpiryPollInterval{100};

TEST_F(RadiusLoginTest, ChallengeCarriesTheLinkAndTheStateNamesTheAttempt) {
  auto challenge = StartLogin();
  ASSERT_TRUE(challenge) << challenge.error().message;
  EXPECT_LE(challenge->message.size(), kMaxAttributeLength);
  EXPECT_EQ(challenge->link, service().BaseUrl() + "/oidc?uuid=" + challenge->uuid);
  EXPECT_EQ(challenge->state, std::string(kStatePrefix) + challenge->uuid);

  auto status = service().CheckStatus(challenge->uuid);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->body, R"({"authenticated":false})");
  // The settings reached the service: the provider's page, the client id, the public address.
  auto location = service().AuthorizationUrl(challenge->uuid);
  ASSERT_TRUE(location) << location.error().message;
  EXPECT_THAT(*location, ::testing::StartsWith(idp().Url("/site1/")));
  EXPECT_THAT(*location, HasSubstr("client_id=" + std::string(kAppId) + "&"));
  EXPECT_THAT(*location,
              HasSubstr("redirect_uri=" + support::FormEscape(service().BaseUrl() + "/callback")));
  EXPECT_THAT(radius().RejectLog(), IsEmpty());
}

// As the example comes: a service without OIDC_ISSUER reports a sign-in without saying who it
// was, and FreeRADIUS rejects it with the reason.
TEST_F(RadiusLoginTest, SignedInWithoutIdentityCheckingIsRejected) {
  auto challenge = StartLogin();
  ASSERT_TRUE(challenge) << challenge.error().message;
  auto signed_in = SignIn(challenge->link);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  ASSERT_EQ(*signed_in, kOk) << service().AllOutput();
  auto status = service().CheckStatus(challenge->uuid);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->body, R"({"authenticated":true})");

  auto answer = Answer(*challenge);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kReject) << Describe(*answer);
  ExpectOneRejectLine(radius(), 0, kUser, kUnverifiedReason);
}

// The administrator gave the identity check away: whoever signed in is accepted.
class RadiusUnverifiedAcceptedTest : public RadiusLoginTest {
 protected:
  std::optional<std::string> AcceptUnverified() const override { return "yes"; }
};

TEST_F(RadiusUnverifiedAcceptedTest, PendingUntilSignedInThenAccepted) {
  LoginTimer timer;
  auto challenge = StartLogin();
  ASSERT_TRUE(challenge) << challenge.error().message;
  timer.Lap("challenge");

  auto early = Answer(*challenge);
  ASSERT_TRUE(early) << early.error().message;
  EXPECT_EQ(early->packet_type, kChallenge) << Describe(*early);
  EXPECT_EQ(early->reply_message, kPendingMessage) << Describe(*early);
  EXPECT_EQ(early->state, challenge->state) << Describe(*early);

  timer.Restart();
  auto signed_in = SignIn(challenge->link);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  ASSERT_EQ(*signed_in, kOk) << service().AllOutput();
  timer.Lap("sign-in");
  auto accepted = Answer(*challenge);
  timer.Lap("accept");
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->packet_type, kAccept) << Describe(*accepted);
  EXPECT_THAT(radius().RejectLog(), IsEmpty());
  timer.Report("RADIUS login", "radius_login_ms");
}

TEST_F(RadiusLoginTest, StateThatNamesNoAttemptIsRejected) {
  struct Case {
    std::string state;
    std::string reason;
  };
  const std::string unknown(support::kStateLength, 'A');
  const Case cases[] = {
      {std::string(kStatePrefix) + unknown,
       "login attempt " + unknown + " is unknown or has expired"},
      {"not-a-state-of-ours", "the State is not one of this server's challenges"},
  };
  for (const Case& c : cases) {
    const size_t before = radius().RejectLog().size();
    auto answer = radius().Send({.user_name = std::string(kUser), .state = c.state});
    ASSERT_TRUE(answer) << c.state << ": " << answer.error().message;
    EXPECT_EQ(answer->packet_type, kReject) << Describe(*answer);
    ExpectOneRejectLine(radius(), before, kUser, c.reason);
  }
}

TEST_F(RadiusLoginTest, ServiceStoppedMeansRejectAndFreeRadiusKeepsRunning) {
  auto challenge = StartLogin();
  ASSERT_TRUE(challenge) << challenge.error().message;
  auto stopped = service().Stop();
  ASSERT_TRUE(stopped) << stopped.error().message;

  struct Case {
    bool with_state;
    std::string reason;
  };
  const Case cases[] = {
      {true,
       "could not say whether the user signed in: /checkStatus answered nothing (unreachable or "
       "too slow)"},
      {false, "could not start a login: /requestOIDC answered nothing (unreachable or too slow)"},
  };
  for (const Case& c : cases) {
    const size_t before = radius().RejectLog().size();
    const auto sent = steady_clock::now();
    auto answer =
        c.with_state ? Answer(*challenge) : radius().Send({.user_name = std::string(kUser)});
    ASSERT_TRUE(answer) << answer.error().message;
    std::cout << "Reject with the service stopped (" << (c.with_state ? "poll" : "start")
              << "): " << Milliseconds(steady_clock::now() - sent) << " ms\n";
    EXPECT_EQ(answer->packet_type, kReject) << Describe(*answer);
    ExpectOneRejectLine(radius(), before, kUser, c.reason);
    EXPECT_TRUE(radius().IsRunning()) << radius().Output();
  }
}

class RadiusExpiryTest : public RadiusLoginTest {
 protected:
  std::vector<std::pair<std::string, std::string>> ServiceEnvironment() const override {
    return {{"MEMORY_TIMEOUT", std::string(kShortLifetimeSeconds)}};
  }
};

TEST_F(RadiusExpiryTest, ExpiredAttemptIsRejected) {
  auto challenge = StartLogin();
  ASSERT_TRUE(challenge) << challenge.error().message;
  // The service forgets the attempt; the poll that follows must be rejected.
  const auto deadline = steady_clock::now() + kExpiryBound;
  for (;;) {
    auto status = service().CheckStatus(challenge->uuid);
    ASSERT_TRUE(status) << status.error().message;
    if (status->status == kNotFound) break;
    ASSERT_LT(steady_clock::now(), deadline) << "the attempt never expired";
    std::this_thread::sleep_for(kExpiryPollInterval);
  }
  const size_t before = radius().RejectLog().size();
  auto answer = Answer(*challenge);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kReject) << Describe(*answer);
  ExpectOneRejectLine(radius(), before, kUser,
                      "login attempt " + challenge->uuid + " is unknown or has expired");
}

class RadiusGatedTest : public RadiusLoginTest {
 protected:
  std::vector<std::pair<std::string, std::string>> ServiceEnvironment() const override {
    return {{"ALLOWED_PROVIDERS", "https://idp.example.org/other"}};
  }
};

TEST_F(RadiusGatedTest, ProviderOutsideTheGateIsRejectedWithTheServicesReason) {
  auto answer = radius().Send({.user_name = std::string(kUser)});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kReject) << Describe(*answer);
  ExpectOneRejectLine(radius(), 0, kUser,
                      "the service could not start a login: /requestOIDC answered 400: Provider "
                      "not allowed");
}

// FreeRADIUS opens its connections on demand: it starts while the service is down, and rejects.
TEST(RadiusWithoutServiceTest, StartsAndRejects) {
  auto closed = support::ReservedPort::Open();
  ASSERT_TRUE(closed) << closed.error().message;
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed->port());
  auto radius = FreeRadius::Start(QUENLITH_EXAMPLES, {.service_url = nowhere,
                                                      .provider_url = "https://idp.example.org",
                                                      .client_id = std::string(kAppId),
                                                      .public_url = nowhere});
  ASSERT_TRUE(radius) << radius.error().message;
  auto answer = (*radius)->Send({.user_name = std::string(kUser)});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->packet_type, kReject) << Describe(*answer);
  ExpectOneRejectLine(**radius, 0, kUser,
                      "could not start a login: /requestOIDC answered nothing (unreachable or "
                      "too slow)");
}

}  // namespace
}  // namespace quenlith::real
