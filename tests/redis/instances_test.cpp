// Two instances of the service binary sharing one redis-server: a login started on one
// completes on the other, the limit counts both (and a refusal is counted where it happened), and
// an outage answers 500, never 404.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/captured_log.h"
#include "support/fake_token_endpoint.h"
#include "support/login_helpers.h"
#include "support/metrics_scrape.h"
#include "support/redis_server.h"

namespace quenlith::e2e {
namespace {

using std::chrono::milliseconds;
using support::FakeTokenEndpoint;
using support::HttpResponse;
using support::LoginService;
using support::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kAppId = "radius-app";
constexpr std::string_view kTokenPath = "/site1/OidcToken.aspx";
// Both lines stop before the port, so they match whichever port the test's Redis has.
constexpr std::string_view kUnavailableLine = "Record store unavailable: Redis at 127.0.0.1:";
constexpr std::string_view kBackLine = "Record store available again: Redis at 127.0.0.1:";
// Only a bound against a hang; no test expects to come near it.
constexpr milliseconds kSafetyBound{30000};
// Pace of polling while waiting for an expiry; only bounds how soon it is noticed.
constexpr milliseconds kPollInterval{100};

// The body is compared whole, so an extra field fails too. A failed ASSERT leaves only this
// helper: the calling test goes on, and `context` tells which of its requests went wrong.
void ExpectAnswer(const Result<HttpResponse>& answer, int status, std::string_view body,
                  std::string_view context) {
  ASSERT_TRUE(answer) << context << ": " << answer.error().message;
  EXPECT_EQ(answer->status, status) << context << "\n" << answer->raw_head << answer->body;
  EXPECT_EQ(answer->body, body) << context;
}

class InstancesTest : public ::testing::Test {
 protected:
  // No instance starts here, because the settings differ from test to test and one test needs a
  // single instance only.
  void SetUp() override {
    auto redis = support::RedisServer::Start();
    ASSERT_TRUE(redis) << redis.error().message;
    redis_.emplace(std::move(*redis));
    auto endpoint = FakeTokenEndpoint::Start();
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    idp_ = std::move(*endpoint);
    idp_->SetReply(std::string(kTokenPath), Reply::Status("200 OK"));
  }

  // Starts instances A and B on the test's Redis with the settings given.
  void StartInstances(std::vector<std::pair<std::string, std::string>> settings = {}) {
    // Both instances get the same REDIS_URL, which is what makes them share their records.
    settings.emplace_back("REDIS_URL", redis_->Url());
    for (auto* instance : {&a_, &b_}) {
      // `settings` is copied for each start, not moved, since the second instance needs it too.
      auto started = LoginService::Start(QUENLITH_BINARY, {.environment = settings});
      // On failure this leaves a_ or b_ null, so tests check HasFatalFailure before they use
      // either.
      ASSERT_TRUE(started) << started.error().message;
      *instance = std::move(*started);
    }
  }

  // kTokenPath lies below this base, so the code exchange of an attempt begun with it meets the
  // reply set in SetUp.
  std::string IdpBase() const { return idp_->Url("/site1"); }

  // Destruction runs in reverse order: both instances end before the provider and the Redis they
  // use.
  std::optional<support::RedisServer> redis_;
  std::unique_ptr<FakeTokenEndpoint> idp_;
  std::unique_ptr<LoginService> a_;
  std::unique_ptr<LoginService> b_;
};

TEST_F(InstancesTest, ALoginStartedOnOneInstanceCompletesOnTheOther) {
  StartInstances();
  if (HasFatalFailure()) return;
  // The attempt keeps the authorization URL and the challenge as A made them, to compare with what
  // B does later.
  auto attempt = support::BeginAttempt(*a_, IdpBase(), kAppId, a_->BaseUrl());
  ASSERT_TRUE(attempt) << attempt.error().message;
  ExpectAnswer(a_->CheckStatus(attempt->uuid), 200, R"({"authenticated":false})", "pending on A");

  auto location = b_->AuthorizationUrl(attempt->uuid);
  // B never saw this attempt's start, so it can build the same URL only from the record in Redis.
  ASSERT_TRUE(location) << location.error().message;
  EXPECT_EQ(*location, attempt->authorization_url) << "B sends the browser where A would";
  auto callback = b_->Callback("code-on-b", attempt->uuid);
  ExpectAnswer(callback, 200, support::kSuccessPage, "callback on B");
  // front() on an empty list is undefined, so the test first makes sure that the exchange has
  // reached the provider.
  ASSERT_TRUE(idp_->WaitForRequests(1, kSafetyBound));
  const auto form = support::DecodeForm(idp_->Requests().front().body);
  ASSERT_TRUE(form) << form.error().message;
  // The authorization URL carries only the hash of the verifier, so B must have read the verifier
  // itself from the shared record. A missing field becomes "", whose hash doesn't match, and the
  // test fails without a bad access.
  EXPECT_EQ(support::S256Challenge(support::FormValue(*form, "code_verifier").value_or("")),
            attempt->challenge)
      << "B posts the verifier A made";

  // A took no part in the callback, so its answer shows that B's save reached Redis and that A
  // doesn't rely on an older state of its own.
  ExpectAnswer(a_->CheckStatus(attempt->uuid), 200, R"({"authenticated":true})", "done on A");
  ExpectAnswer(b_->CheckStatus(attempt->uuid), 200, R"({"authenticated":true})", "done on B");
}

TEST_F(InstancesTest, AnAttemptExpiresAfterTheMemoryTimeoutOnEveryInstance) {
  StartInstances({{"MEMORY_TIMEOUT", "1"}});
  if (HasFatalFailure()) return;
  auto start = a_->StartLogin(IdpBase(), kAppId, a_->BaseUrl());
  ASSERT_TRUE(start) << start.error().message;
  const auto give_up = std::chrono::steady_clock::now() + kSafetyBound;
  auto status = b_->CheckStatus(start->uuid);
  // The loop ends when the status is no longer 200, when a request fails or when the bound has
  // passed. The check after it tells these apart, as only the 404 with its exact body passes.
  while (status && status->status == 200 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(kPollInterval);
    status = b_->CheckStatus(start->uuid);
  }
  ExpectAnswer(status, 404, R"({"error":"Record missing"})", "expired, asked on B");
  // A is asked as well because it started the login: it must not go on answering from something it
  // kept itself.
  ExpectAnswer(a_->CheckStatus(start->uuid), 404, R"({"error":"Record missing"})",
               "expired, asked on A");
}

TEST_F(InstancesTest, BothInstancesRacingForTheLastPlacesHoldTheLimitExactly) {
  // 2 * 8 clients with 4 attempts each make 64 attempts for 12 places, so 52 have to be refused.
  constexpr int kLimit = 12;
  constexpr int kClientsPerInstance = 8;
  constexpr int kAttemptsPerClient = 4;
  StartInstances({{"MAX_RECORDS", std::to_string(kLimit)}});
  if (HasFatalFailure()) return;
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  {
    // The jthreads join when this block ends, so the counters are final when they are read below.
    // The counters are declared outside the block and so outlive the threads.
    std::vector<std::jthread> clients;
    for (int c = 0; c < 2 * kClientsPerInstance; ++c) {
      // Even clients go to A and odd ones to B, eight each, so the race is between the instances
      // and not only within one.
      const LoginService& instance = c % 2 == 0 ? *a_ : *b_;
      // `instance` is a new reference in each round of the loop; the init-capture binds straight
      // to the service object, which outlives the threads.
      clients.emplace_back([&, &instance = instance] {
        for (int i = 0; i < kAttemptsPerClient; ++i) {
          auto answer = instance.RequestOidc(IdpBase(), kAppId, instance.BaseUrl());
          if (answer && answer->status == 200) {
            ++accepted;
          } else if (answer && answer->status == 500 &&
                     answer->body == R"({"error":"Failed to save record"})") {
            ++refused;
          } else {
            // A lost connection or a 500 with another body lands here and not among the refusals,
            // so it can't pass for the limit at work.
            ++other;
          }
        }
      });
    }
  }
  // More than 12 would mean that two saves took the same last place, fewer that a place was lost
  // on a refused save.
  EXPECT_EQ(accepted.load(), kLimit);
  EXPECT_EQ(refused.load(), 2 * kClientsPerInstance * kAttemptsPerClient - kLimit);
  EXPECT_EQ(other.load(), 0);
}

// Replacing a held record needs no place: the callback's save at the limit goes through.
TEST_F(InstancesTest, AReplacingSaveAtTheLimitIsAccepted) {
  StartInstances({{"MAX_RECORDS", "1"}});
  if (HasFatalFailure()) return;
  auto attempt = support::BeginAttempt(*a_, IdpBase(), kAppId, a_->BaseUrl());
  ASSERT_TRUE(attempt) << attempt.error().message;
  // This refusal shows that the only place is taken before the callback comes, so the callback's
  // save does happen at the limit.
  ExpectAnswer(b_->RequestOidc(IdpBase(), kAppId, b_->BaseUrl()), 500,
               R"({"error":"Failed to save record"})", "a second attempt on B");
  ExpectAnswer(b_->Callback("code-at-limit", attempt->uuid), 200, support::kSuccessPage,
               "callback on B at the limit");
  ExpectAnswer(a_->CheckStatus(attempt->uuid), 200, R"({"authenticated":true})", "done on A");
}

// The instance whose save was refused counts the refusal, once; a replacing save is not one.
TEST_F(InstancesTest, ARefusalAtTheLimitIsCountedByTheInstanceThatSaved) {
  auto metrics_port = support::ReservedPort::Open();
  ASSERT_TRUE(metrics_port) << metrics_port.error().message;
  // Only A is started, and by hand: StartInstances would hand both instances the same
  // METRICS_ADDRESS, and two processes can't normally listen on one port.
  auto started = LoginService::Start(
      QUENLITH_BINARY,
      {.environment = {{"REDIS_URL", redis_->Url()},
                       {"MAX_RECORDS", "1"},
                       {"METRICS_ADDRESS", "127.0.0.1:" + std::to_string(metrics_port->port())}}});
  ASSERT_TRUE(started) << started.error().message;
  a_ = std::move(*started);
  auto attempt = support::BeginAttempt(*a_, IdpBase(), kAppId, a_->BaseUrl());
  ASSERT_TRUE(attempt) << attempt.error().message;
  ExpectAnswer(a_->RequestOidc(IdpBase(), kAppId, a_->BaseUrl()), 500,
               R"({"error":"Failed to save record"})", "a second attempt at the limit");
  ExpectAnswer(a_->Callback("code-at-limit", attempt->uuid), 200, support::kSuccessPage,
               "callback at the limit");

  auto scraped = support::ScrapeMetrics(metrics_port->port());
  ASSERT_TRUE(scraped) << scraped.error().message;
  // Two attempts were made and one was refused, so only one counts as started. The callback saved
  // at the limit as well, yet the refusals stay at 1.
  const std::pair<std::string_view, double> expected[] = {
      {"quenlith_store_capacity_refusals_total", 1},
      {"quenlith_login_attempts_started_total", 1},
      {"quenlith_login_attempts_authenticated_total", 1},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(support::SampleValue(*scraped, series), value) << series << "\n" << *scraped;
  }
}

TEST_F(InstancesTest, AnOutageAnswers500WithOneLineAndTheServiceRecoversWithoutARestart) {
  StartInstances();
  if (HasFatalFailure()) return;
  auto attempt = support::BeginAttempt(*a_, IdpBase(), kAppId, a_->BaseUrl());
  ASSERT_TRUE(attempt) << attempt.error().message;
  // Stopped only after the attempt has begun, so the requests below ask for a login that was
  // really saved.
  ASSERT_TRUE(redis_->Stop());

  // Three rounds of four requests give twelve failures, enough to tell one log line per outage
  // from one per request.
  constexpr int kRounds = 3;
  for (int i = 0; i < kRounds; ++i) {
    ExpectAnswer(a_->CheckStatus(attempt->uuid), 500, R"({"error":"Failed to retrieve URL"})",
                 "status during the outage: not the 404 of an expired login");
    ExpectAnswer(a_->RequestOidc(IdpBase(), kAppId, a_->BaseUrl()), 500,
                 R"({"error":"Failed to save record"})", "new attempt during the outage");
    auto redirect = a_->Get("/oidc?uuid=" + attempt->uuid);
    ExpectAnswer(redirect, 500, R"({"error":"Failed to retrieve URL"})", "/oidc");
    ExpectAnswer(a_->Callback("code", attempt->uuid), 500, R"({"error":"Failed to retrieve URL"})",
                 "callback during the outage");
  }
  auto log = a_->SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_EQ(support::CountOf(*log, kUnavailableLine), 1) << *log;
  // An attempt that can't be read must not be logged as one that doesn't exist.
  EXPECT_THAT(*log, Not(HasSubstr("not found in cache")));
  // Each round's callback brought a code, but the verifier to post with it is in the record that
  // can't be read.
  EXPECT_EQ(idp_->Requests().size(), 0u) << "no exchange without the record";

  ASSERT_TRUE(redis_->Restart());
  // Both logs are awaited because B is asked next and might still answer 500. B got no request
  // during the outage, so its line also shows that it notices the loss and the return without one.
  for (auto* instance : {&a_, &b_}) {
    auto back = (*instance)->WaitForLog(kBackLine);
    ASSERT_TRUE(back) << back.error().message;
  }
  // A new login is used, so the test doesn't depend on whether the earlier record outlives the
  // restart.
  auto start = a_->StartLogin(IdpBase(), kAppId, a_->BaseUrl());
  ASSERT_TRUE(start) << start.error().message;
  ExpectAnswer(b_->CheckStatus(start->uuid), 200, R"({"authenticated":false})",
               "after the recovery, on B");
  // Read again to show that the recovery added its one line and no second report of the outage.
  log = a_->SettledLog();
  ASSERT_TRUE(log) << log.error().message;
  EXPECT_EQ(support::CountOf(*log, kUnavailableLine), 1) << *log;
  EXPECT_EQ(support::CountOf(*log, kBackLine), 1) << *log;
}

// These starts are meant to fail, so the tests launch the process themselves and look at its exit
// code and output.
class InstanceStartTest : public ServiceTest {
 protected:
  // Starts the service with `url` and waits for its end; returns the whole output.
  std::string StartAndExpectFailure(const std::string& url) {
    auto reservation = support::ReservedPort::Open();
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_TRUE(reservation) << reservation.error().message;
    auto process = Launch(
        {.environment = {{"REDIS_URL", url}, {"PORT", std::to_string(reservation->port())}}});
    EXPECT_TRUE(process) << process.error().message;
    if (!process) return {};
    auto ended = process->WaitForExit();
    EXPECT_TRUE(ended) << ended.error().message;
    if (ended) {
      EXPECT_EQ(ended->exit_code, 1) << ended->Describe();
    }
    // Both streams are joined, so callers needn't know which one carries the message, and a
    // password shown in either is found.
    return process->Stdout() + process->Stderr();
  }
};

TEST_F(InstanceStartTest, AnUnreachableServerEndsTheStartWithOneLineNamingTheAddress) {
  // `closed` lives until the test ends, which keeps the port reserved while the service tries to
  // connect to it.
  auto closed = support::ReservedPort::Open();
  ASSERT_TRUE(closed) << closed.error().message;
  const std::string address = "127.0.0.1:" + std::to_string(closed->port());
  const std::string output = StartAndExpectFailure("redis://:hunter2@" + address);
  // The line break is part of the match, so nothing may follow the reason on that line.
  EXPECT_EQ(support::CountOf(output, "Cannot use Redis at " + address + ": Connection refused\n"),
            1)
      << output;
  EXPECT_THAT(output, Not(HasSubstr("hunter2")));
}

// Here the server is up and answers, so the start fails at the login and not at the connection.
TEST_F(InstanceStartTest, AWrongPasswordEndsTheStartWithoutShowingIt) {
  auto redis = support::RedisServer::Start("right-password");
  ASSERT_TRUE(redis) << redis.error().message;
  const std::string address = "127.0.0.1:" + std::to_string(redis->port());
  const std::string output = StartAndExpectFailure("redis://:hunter2@" + address);
  // WRONGPASS is the code that opens Redis's own error; the match stops there and leaves the
  // server's wording open.
  EXPECT_EQ(support::CountOf(output, "Cannot use Redis at " + address + ": WRONGPASS"), 1)
      << output;
  EXPECT_THAT(output, Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace quenlith::e2e
