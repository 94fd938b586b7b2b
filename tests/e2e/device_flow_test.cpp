// Device sign-ins (RFC 8628): the real binary with OIDC_ISSUER set, against a provider on
// loopback whose device and token endpoints answer as the test scripts them.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/provider_signing_key.h"
#include "support/fake_token_endpoint.h"
#include "support/login_helpers.h"

namespace quenlith::e2e {
namespace {

using support::FakeTokenEndpoint;
using support::HttpResponse;
using support::LoginService;
using support::Reply;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kAppId = "radius-app";
constexpr std::string_view kSite = "/site1";
constexpr std::string_view kDiscoveryPath = "/site1/.well-known/openid-configuration";
constexpr std::string_view kJwksPath = "/site1/jwks";
constexpr std::string_view kDevicePath = "/site1/device";
constexpr std::string_view kTokenPath = "/site1/token";
constexpr std::string_view kDeviceCode = "device-code-5e1f0c";
constexpr std::string_view kUserCode = "WDJB-MJHT";
constexpr std::string_view kSubject = "248289761001";
constexpr std::string_view kAccessToken = "access-token-9b1c";

// Only a bound against a hang; no test expects to come near it.
constexpr auto kSafetyBound = std::chrono::seconds(60);

Reply OAuthError(std::string_view error) {
  return Reply::Status("400 Bad Request", fmt::format(R"({{"error":"{}"}})", error));
}

class DeviceFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto endpoint = FakeTokenEndpoint::Start();
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    idp_ = std::move(*endpoint);
    ServeDiscovery(true);
    idp_->SetReply(std::string(kJwksPath),
                   Reply::Status("200 OK", R"({"keys":[)" + key_.Jwk() + "]}"));
    ServeGrant(600, 1);
  }

  void StartService(std::vector<std::pair<std::string, std::string>> environment = {}) {
    environment.emplace_back("OIDC_ISSUER", Issuer());
    auto started = LoginService::Start(QUENLITH_BINARY, {.environment = std::move(environment)});
    ASSERT_TRUE(started) << started.error().message;
    service_ = std::move(*started);
  }

  std::string Issuer() const { return idp_->Url(kSite); }

  void ServeDiscovery(bool with_device_endpoint) {
    const std::string device =
        with_device_endpoint
            ? fmt::format(R"("device_authorization_endpoint":"{}",)", idp_->Url(kDevicePath))
            : "";
    idp_->SetReply(std::string(kDiscoveryPath),
                   Reply::Status("200 OK", fmt::format(R"({{"issuer":"{}","jwks_uri":"{}",{})"
                                                       R"("token_endpoint":"{}"}})",
                                                       Issuer(), idp_->Url(kJwksPath), device,
                                                       idp_->Url(kTokenPath))));
  }

  void ServeGrant(int expires_in, int interval) {
    ServeGrant(expires_in, std::to_string(interval));
  }

  // The provider names `interval` as the JSON number written there.
  void ServeGrant(int expires_in, std::string_view interval) {
    idp_->SetReply(std::string(kDevicePath),
                   Reply::Status("200 OK", fmt::format(R"({{"device_code":"{}","user_code":"{}",)"
                                                       R"("verification_uri":"{}",)"
                                                       R"("expires_in":{},"interval":{}}})",
                                                       kDeviceCode, kUserCode, VerificationUri(),
                                                       expires_in, interval)));
  }

  std::string VerificationUri() const { return idp_->Url("/site1/device/verify"); }

  // A token answer whose ID token names `user`, without a nonce, as a device grant's has none.
  Reply TokenAnswer(std::string_view user) const {
    const std::int64_t now = UnixNow();
    const std::string id_token =
        key_.Sign(fmt::format(R"({{"iss":"{}","aud":"{}","sub":"{}","iat":{},"exp":{},)"
                              R"("preferred_username":"{}"}})",
                              Issuer(), kAppId, kSubject, now, now + 300, user));
    return Reply::Status("200 OK", fmt::format(R"({{"access_token":"{}","token_type":"Bearer",)"
                                               R"("id_token":"{}"}})",
                                               kAccessToken, id_token));
  }

  // Starts a device sign-in and returns its uuid, after checking the whole answer.
  std::string Begin(int expires_in, int interval) {
    auto answer =
        service_->Get("/requestOIDC?flow=device&appid=" + std::string(kAppId) + "&user=alice");
    EXPECT_TRUE(answer) << answer.error().message;
    if (!answer) return {};
    EXPECT_EQ(answer->status, 200) << answer->body;
    static const std::regex kUuid(R"re(^\{"uuid":"([A-Za-z0-9_-]{28})",)re");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(answer->body, match, kUuid)) << answer->body;
    const std::string uuid = match.size() > 1 ? match[1].str() : "";
    EXPECT_EQ(answer->body, fmt::format(R"({{"uuid":"{}","user_code":"{}","verification_uri":"{}",)"
                                        R"("expires_in":{},"interval":{}}})",
                                        uuid, kUserCode, VerificationUri(), expires_in, interval));
    return uuid;
  }

  std::vector<support::ReceivedRequest> TokenRequests() const {
    std::vector<support::ReceivedRequest> found;
    for (auto& request : idp_->Requests()) {
      if (request.path == kTokenPath) found.push_back(request);
    }
    return found;
  }

  // Waits for the line that ends the attempt `uuid`; returns the log then.
  std::string AwaitLine(const std::string& line) {
    auto log = service_->WaitForLog(line);
    EXPECT_TRUE(log) << log.error().message;
    return log.value_or("");
  }

  void ExpectStatus(const std::string& uuid, int status, std::string_view body) {
    auto answer = service_->CheckStatus(uuid);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, status) << uuid;
    EXPECT_EQ(answer->body, body) << uuid;
  }

  std::unique_ptr<FakeTokenEndpoint> idp_;
  std::unique_ptr<LoginService> service_;
  SigningKey key_ = MakeKey("key-1", "RS256");
};

TEST_F(DeviceFlowTest, SlowDownLengthensTheIntervalAndASignInIsJudgedAsAtTheCallback) {
  ServeGrant(600, 1);
  idp_->SetReplies(std::string(kTokenPath), {OAuthError("authorization_pending"),
                                             OAuthError("slow_down"), TokenAnswer("alice")});
  StartService();
  const std::string uuid = Begin(600, 1);
  ExpectStatus(uuid, 200, R"({"authenticated":false})");
  AwaitLine("Authenticated following UUID: " + uuid);
  ExpectStatus(uuid, 200,
               fmt::format(R"({{"authenticated":true,"subject":"{}","user":"alice"}})", kSubject));

  // Each request waited the interval in force: 1 s, then 1 s, then 1 + 5 s after slow_down.
  const auto requests = idp_->Requests();
  const auto started =
      std::ranges::find(requests, std::string(kDevicePath), &support::ReceivedRequest::path);
  ASSERT_NE(started, requests.end());
  const auto polls = TokenRequests();
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_GE(polls[0].received_at - started->received_at, std::chrono::seconds(1));
  EXPECT_GE(polls[1].received_at - polls[0].received_at, std::chrono::seconds(1));
  EXPECT_GE(polls[2].received_at - polls[1].received_at, std::chrono::seconds(6));
  for (const auto& poll : polls) {
    auto form = support::DecodeForm(poll.body);
    ASSERT_TRUE(form) << poll.body;
    EXPECT_EQ(support::FormValue(*form, "grant_type"),
              "urn:ietf:params:oauth:grant-type:device_code");
    EXPECT_EQ(support::FormValue(*form, "device_code"), std::string(kDeviceCode));
    EXPECT_EQ(support::FormValue(*form, "client_id"), std::string(kAppId));
  }
  auto form = support::DecodeForm(started->body);
  ASSERT_TRUE(form) << started->body;
  EXPECT_EQ(support::FormValue(*form, "client_id"), std::string(kAppId));
  EXPECT_EQ(support::FormValue(*form, "scope"), "openid read write profile");

  // The browser's routes know nothing of a device attempt.
  for (const std::string& target :
       {"/oidc?uuid=" + uuid, "/callback?code=c&state=" + uuid, std::string("/oidc?uuid=x")}) {
    auto answer = service_->Get(target);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 500) << target;
    EXPECT_EQ(answer->body, R"({"error":"Failed to retrieve URL"})") << target;
  }
  EXPECT_EQ(TokenRequests().size(), 3u) << "no exchange for the callback";

  auto log = service_->SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  std::vector<std::string> about_attempt;
  for (const std::string& message : support::LogMessages(*log)) {
    if (message.find(uuid) != std::string::npos) about_attempt.push_back(message);
  }
  EXPECT_THAT(about_attempt,
              ::testing::ElementsAre(
                  fmt::format("Device sign-in started for UUID: {} (client {})", uuid, kAppId),
                  "Authenticated following UUID: " + uuid,
                  fmt::format("Signed in as \"alice\" (sub \"{}\") for UUID: {}", kSubject, uuid),
                  "Received UUID: " + uuid, "UUID " + uuid + " not found in cache",
                  "Callback on state: " + uuid, "UUID " + uuid + " not found in cache"));
  EXPECT_THAT(service_->AllOutput(), Not(HasSubstr(kDeviceCode)));
  EXPECT_THAT(service_->AllOutput(), Not(HasSubstr(kAccessToken)));
}

TEST_F(DeviceFlowTest, EachFinalAnswerRefusesTheAttemptWithItsReason) {
  StartService();
  const struct {
    const char* name;
    Reply reply;
    std::string_view reason;
  } cases[] = {
      {"denied", OAuthError("access_denied"), "sign-in denied"},
      {"expired at the provider", OAuthError("expired_token"), "code expired"},
      {"another error", OAuthError("invalid_grant"), "token request failed"},
      {"another status", Reply::Status("503 Service Unavailable"), "token request failed"},
      {"a different user", TokenAnswer("mallory"), "signed in as a different user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    idp_->SetReply(std::string(kTokenPath), c.reply);
    const std::string uuid = Begin(600, 1);
    AwaitLine("Login refused for UUID: " + uuid);
    ExpectStatus(uuid, 200, fmt::format(R"({{"authenticated":false,"refused":"{}"}})", c.reason));
  }
}

TEST_F(DeviceFlowTest, ACodeLeftUnusedExpiresByTheServicesClockAndThenGoes) {
  ServeGrant(2, 1);
  idp_->SetReply(std::string(kTokenPath), OAuthError("authorization_pending"));
  StartService({{"MEMORY_TIMEOUT", "1"}, {"MEMORY_CLEANUP_INTERVAL", "1"}});
  const std::string uuid = Begin(2, 1);
  AwaitLine(fmt::format("Login refused for UUID: {}: code expired", uuid));
  const std::size_t polls = TokenRequests().size();
  ExpectStatus(uuid, 200, R"({"authenticated":false,"refused":"code expired"})");
  // Readable as refused for MEMORY_TIMEOUT, then gone.
  const auto bound = std::chrono::steady_clock::now() + kSafetyBound;
  int status = 200;
  while (status == 200 && std::chrono::steady_clock::now() < bound) {
    auto answer = service_->CheckStatus(uuid);
    ASSERT_TRUE(answer) << answer.error().message;
    status = answer->status;
    if (status == 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 404);
  EXPECT_EQ(TokenRequests().size(), polls) << "no request after the expiry";
}

// Intervals whose nanoseconds overflow the clock's arithmetic once polled in tight loops.
TEST_F(DeviceFlowTest, AnIntervalPastTheCodesLifeIsCutToItAndNeverPolledSooner) {
  idp_->SetReply(std::string(kTokenPath), OAuthError("authorization_pending"));
  StartService();
  for (const std::string_view interval : {"9223372036854775807", "18446744074", "3"}) {
    SCOPED_TRACE(interval);
    ServeGrant(2, interval);
    const std::size_t polls_before = TokenRequests().size();
    // The caller is told the interval the service keeps.
    const std::string uuid = Begin(2, 2);
    AwaitLine(fmt::format("Login refused for UUID: {}: code expired", uuid));
    EXPECT_EQ(TokenRequests().size(), polls_before) << "no poll before the interval passed";
  }
}

TEST_F(DeviceFlowTest, AProviderThatCannotStartOneAnswers502AndOtherFlows400) {
  idp_->SetReply(std::string(kDevicePath),
                 Reply::Status("400 Bad Request", R"({"error":"unauthorized_client"})"));
  StartService();
  const struct {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/requestOIDC?flow=device&appid=radius-app", 502,
       R"({"details":"400 Bad Request","error":"Device authorization failed"})"},
      {"/requestOIDC?flow=device", 400, R"({"error":"appid is required"})"},
      {"/requestOIDC?flow=browser&appid=radius-app&url=http://x", 400,
       R"({"error":"Unknown flow: only device is offered"})"},
  };
  for (const auto& c : cases) {
    auto answer = service_->Get(c.target);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, c.status) << c.target;
    EXPECT_EQ(answer->body, c.body) << c.target;
  }
  auto log = service_->SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_THAT(support::LogMessages(*log),
              Contains("Device authorization failed for client radius-app: 400 Bad Request"));
}

TEST_F(DeviceFlowTest, AProviderWithoutADeviceEndpointAnswers502) {
  ServeDiscovery(false);
  StartService();
  auto answer = service_->Get("/requestOIDC?flow=device&appid=radius-app");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 502);
  EXPECT_EQ(answer->body, R"({"details":"the provider names no device_authorization_endpoint",)"
                          R"("error":"Device authorization failed"})");
}

TEST(DeviceFlowWithoutIssuerTest, TheFlowParameterIsNotRead) {
  auto started = LoginService::Start(QUENLITH_BINARY, {});
  ASSERT_TRUE(started) << started.error().message;
  auto answer = (*started)->Get("/requestOIDC?flow=device&appid=radius-app");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, R"({"error":"url and appid are required"})");
}

}  // namespace
}  // namespace quenlith::e2e
