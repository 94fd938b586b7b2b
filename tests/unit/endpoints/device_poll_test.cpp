#include "endpoints/device_poll.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlith::endpoints {
namespace {

using std::chrono::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;

token_exchange::TokenResult Answer(int status, std::string body) {
  return token_exchange::TokenResponse{
      .status = status, .status_line = std::to_string(status), .body = std::move(body)};
}

TEST(DevicePollTest, EachAnswerOfTheTokenEndpointHasItsVerdict) {
  const struct {
    const char* name;
    token_exchange::TokenResult result;
    PollVerdict want;
  } cases[] = {
      {"pending", Answer(400, R"({"error":"authorization_pending"})"), PollVerdict::kPending},
      {"slow down", Answer(400, R"({"error":"slow_down","error_description":"x"})"),
       PollVerdict::kSlowDown},
      {"denied", Answer(400, R"({"error":"access_denied"})"), PollVerdict::kDenied},
      {"expired", Answer(400, R"({"error":"expired_token"})"), PollVerdict::kExpired},
      {"401 pending", Answer(401, R"({"error":"authorization_pending"})"), PollVerdict::kPending},
      {"other error", Answer(400, R"({"error":"invalid_grant"})"), PollVerdict::kFailed},
      {"no JSON", Answer(400, "authorization_pending"), PollVerdict::kFailed},
      {"another status", Answer(503, R"({"error":"authorization_pending"})"), PollVerdict::kFailed},
      {"token answer", Answer(200, R"({"id_token":"x"})"), PollVerdict::kTokenAnswer},
      {"no answer",
       std::unexpected(token_exchange::TokenFailure{token_exchange::TokenFailure::Kind::kSend,
                                                    "Post \"https://t\": refused"}),
       PollVerdict::kFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecidePoll(c.result), c.want) << c.name;
  }
}

TEST(DevicePollTest, OnlySlowDownLengthensTheInterval) {
  const struct {
    PollVerdict verdict;
    seconds want;
  } cases[] = {
      {PollVerdict::kPending, seconds(5)},
      {PollVerdict::kSlowDown, seconds(10)},
      {PollVerdict::kFailed, seconds(5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextInterval(seconds(5), c.verdict), c.want) << static_cast<int>(c.verdict);
  }
  // Each slow_down adds again, for the rest of the attempt.
  EXPECT_EQ(NextInterval(NextInterval(seconds(5), PollVerdict::kSlowDown), PollVerdict::kSlowDown),
            seconds(15));
}

TEST(DevicePollTest, TheNextRequestWaitsTheIntervalButNeverPastTheDeadline) {
  const SteadyTime now{seconds(1000)};
  const struct {
    const char* name;
    seconds interval;
    SteadyTime deadline;
    SteadyTime want;
  } cases[] = {
      {"well before", seconds(5), now + seconds(600), now + seconds(5)},
      {"deadline first", seconds(5), now + seconds(3), now + seconds(3)},
      {"deadline at the interval", seconds(5), now + seconds(5), now + seconds(5)},
      {"deadline passed", seconds(5), now - seconds(1), now},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextPollAt(now, c.interval, c.deadline), c.want) << c.name;
  }
}

TEST(DevicePollTest, TheStartAnswerKeepsItsMembersInOrder) {
  identity::DeviceAuthorization grant{.device_code = "secret",
                                      .user_code = "WDJB-MJHT",
                                      .verification_uri = "https://id.example.com/device",
                                      .verification_uri_complete = "",
                                      .expires_in = 600,
                                      .interval = 5};
  EXPECT_EQ(DeviceStartAnswer("u1", grant),
            R"({"uuid":"u1","user_code":"WDJB-MJHT","verification_uri":)"
            R"("https://id.example.com/device","expires_in":600,"interval":5})");
  grant.verification_uri_complete = "https://id.example.com/device?user_code=WDJB-MJHT";
  EXPECT_EQ(
      DeviceStartAnswer("u1", grant),
      R"({"uuid":"u1","user_code":"WDJB-MJHT","verification_uri":)"
      R"("https://id.example.com/device","verification_uri_complete":)"
      R"("https://id.example.com/device?user_code=WDJB-MJHT","expires_in":600,"interval":5})");
  EXPECT_EQ(DeviceFailureAnswer("404 Not Found"),
            R"({"details":"404 Not Found","error":"Device authorization failed"})");
}

}  // namespace
}  // namespace quenlith::endpoints
