/*
 * Checks the decisions behind polling a token endpoint during a device sign-in, without a network
 * or a real clock. PollInterval bounds the interval the provider gave, NextPollAt turns it into a
 * time, DecidePoll reads a verdict from the answer, and NextInterval lets that verdict lengthen
 * the wait. The last test fixes the JSON text sent when a sign-in starts or fails.
 */
#include "endpoints/device_poll.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace quenlith::endpoints {
namespace {

using std::chrono::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// The status line is just the number as text, such as "400", because the cases differ in status
// and body alone.
token_exchange::TokenResult Answer(int status, std::string body) {
  return token_exchange::TokenResponse{
      .status = status, .status_line = std::to_string(status), .body = std::move(body)};
}

// The verdict needs both a fitting status and a JSON error member. The same authorization_pending
// means kPending with 400 or 401 but kFailed with 503, and as bare text without JSON it is kFailed
// too.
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
  // Far above the intervals used here, so the upper bound plays no part in these results.
  constexpr seconds kLongest{600};
  const struct {
    PollVerdict verdict;
    seconds want;
  } cases[] = {
      {PollVerdict::kPending, seconds(5)},
      {PollVerdict::kSlowDown, seconds(10)},
      {PollVerdict::kFailed, seconds(5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextInterval(seconds(5), c.verdict, kLongest), c.want) << static_cast<int>(c.verdict);
  }
  // Each slow_down adds again, for the rest of the attempt.
  EXPECT_EQ(NextInterval(NextInterval(seconds(5), PollVerdict::kSlowDown, kLongest),
                         PollVerdict::kSlowDown, kLongest),
            seconds(15));
}

// The result is held between one second and the code's lifetime: 600 passes unchanged with a
// lifetime of 600, 601 becomes 600, and 0 becomes 1, so polling never runs without a pause.
TEST(DevicePollTest, TheIntervalStaysWithinASecondAndTheCodesLife) {
  // The given value is a raw 64-bit number, so it has to be bounded before any conversion to a
  // finer unit. 18446744074 seconds is 18446744074000000000 nanoseconds, just above 2^64, and
  // would wrap to about 0.29 seconds.
  const struct {
    const char* name;
    std::int64_t given;
    seconds lifetime;
    seconds want;
  } cases[] = {
      {"as given", 5, seconds(600), seconds(5)},
      {"the code's life", 600, seconds(600), seconds(600)},
      {"past the code's life", 601, seconds(600), seconds(600)},
      {"the largest number", std::numeric_limits<std::int64_t>::max(), seconds(900), seconds(900)},
      {"past 2^64 nanoseconds", 18446744074, seconds(900), seconds(900)},
      {"zero", 0, seconds(600), seconds(1)},
      {"negative", std::numeric_limits<std::int64_t>::min(), seconds(600), seconds(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PollInterval(c.given, c.lifetime), c.want) << c.name;
  }
}

TEST(DevicePollTest, SlowDownNeverLengthensPastTheLongestInterval) {
  const seconds longest{600};
  // Five seconds more would be 602, so the result stops at 600.
  EXPECT_EQ(NextInterval(seconds(597), PollVerdict::kSlowDown, longest), longest);
  EXPECT_EQ(NextInterval(longest, PollVerdict::kSlowDown, longest), longest);
  // An interval already above the longest is returned as it is, neither cut to 600 nor increased,
  // since adding to seconds::max() would overflow.
  EXPECT_EQ(NextInterval(seconds::max(), PollVerdict::kSlowDown, longest), seconds::max());
}

// The result is the earlier of now plus the interval and the deadline, but not before now. With an
// interval of 5, a deadline 3 seconds away gives now + 3, and one already passed gives now.
TEST(DevicePollTest, TheNextRequestWaitsTheIntervalButNeverPastTheDeadline) {
  // A fixed time away from the clock's zero leaves room for deadlines on both sides and keeps the
  // results exact.
  const SteadyTime now{seconds(1000)};
  // The deadline 5.5 seconds away guards against rounding: counting the remaining time in whole
  // seconds must still give now + 5, not the deadline.
  const struct {
    const char* name;
    seconds interval;
    SteadyTime deadline;
    SteadyTime want;
  } cases[] = {
      {"well before", seconds(5), now + seconds(600), now + seconds(5)},
      {"deadline first", seconds(5), now + seconds(3), now + seconds(3)},
      {"deadline at the interval", seconds(5), now + seconds(5), now + seconds(5)},
      {"deadline within a second past the interval", seconds(5),
       now + std::chrono::milliseconds(5500), now + seconds(5)},
      {"deadline passed", seconds(5), now - seconds(1), now},
      // In the clock's nanoseconds these would overflow and wrap to a time soon after now.
      {"the largest interval", seconds::max(), now + seconds(900), now + seconds(900)},
      {"an interval past 2^64 nanoseconds", seconds(18446744074), now + seconds(900),
       now + seconds(900)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextPollAt(now, c.interval, c.deadline), c.want) << c.name;
  }
}

// The answers are compared as text, so the order of members counts as well as their values.
TEST(DevicePollTest, TheStartAnswerKeepsItsMembersInOrder) {
  // The device code is given here but is missing from both expected answers: it must not reach
  // whoever started the sign-in. The empty verification_uri_complete makes the answer leave that
  // member out.
  identity::DeviceAuthorization grant{.device_code = "secret",
                                      .user_code = "WDJB-MJHT",
                                      .verification_uri = "https://id.example.com/device",
                                      .verification_uri_complete = "",
                                      .expires_in = 600,
                                      .interval = 5};
  EXPECT_EQ(DeviceStartAnswer("u1", grant),
            R"({"uuid":"u1","user_code":"WDJB-MJHT","verification_uri":)"
            R"("https://id.example.com/device","expires_in":600,"interval":5})");
  // Once set, the member appears between verification_uri and expires_in.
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
