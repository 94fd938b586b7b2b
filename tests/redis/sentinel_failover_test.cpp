// Two instances of the service binary on a primary and a replica watched by three sentinels: the
// primary dies (or stops answering), the sentinels promote the replica, and both instances serve
// again by themselves; an attempt saved and replicated before the failover still finishes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/service_fixture.h"
#include "redis/sentinel_set.h"
#include "support/captured_log.h"
#include "support/fake_token_endpoint.h"
#include "support/login_helpers.h"

namespace quenlith::e2e {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using redis::SentinelSet;
using support::FakeTokenEndpoint;
using support::HttpResponse;
using support::LoginService;
using support::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kAppId = "radius-app";
constexpr std::string_view kTokenPath = "/site1/OidcToken.aspx";
// Ends in "hunter2", like the data password in the last test, so that one search there covers
// both.
constexpr std::string_view kPassword = "sentinel-hunter2";
// Only a bound against a hang; no test expects to come near it.
constexpr milliseconds kSafetyBound{60000};
// Pace of asking while waiting for the failover; only bounds how soon it is noticed.
constexpr milliseconds kPollInterval{20};

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Runs once for each signal sent to the primary. SetUp brings up the Redis set and the token
// endpoint, while the service instances start separately because they need the set's URL.
class SentinelFailoverTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    auto set = SentinelSet::Start(std::string(kPassword));
    ASSERT_TRUE(set) << set.error().message;
    set_ = std::move(*set);
    auto endpoint = FakeTokenEndpoint::Start();
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    idp_ = std::move(*endpoint);
    // The callback after the failover exchanges its code at this endpoint, so the endpoint must be
    // ready to answer with success.
    idp_->SetReply(std::string(kTokenPath), Reply::Status("200 OK"));
  }

  // A failed assertion in here returns from this helper alone, so the test has to check
  // HasFatalFailure before it touches `a_` or `b_`.
  void StartInstances() {
    for (auto* instance : {&a_, &b_}) {
      auto started = LoginService::Start(
          QUENLITH_BINARY, {.environment = {{"REDIS_URL", set_->Url()},
                                            {"REDIS_SENTINEL_PASSWORD", std::string(kPassword)}}});
      ASSERT_TRUE(started) << started.error().message;
      *instance = std::move(*started);
    }
  }

  std::string IdpBase() const { return idp_->Url("/site1"); }

  std::unique_ptr<SentinelSet> set_;
  std::unique_ptr<FakeTokenEndpoint> idp_;
  std::unique_ptr<LoginService> a_;
  std::unique_ptr<LoginService> b_;
};

TEST_P(SentinelFailoverTest, BothInstancesFollowTheFailoverAndAReplicatedAttemptFinishes) {
  StartInstances();
  if (HasFatalFailure()) return;
  auto attempt = support::BeginAttempt(*a_, IdpBase(), kAppId, a_->BaseUrl());
  ASSERT_TRUE(attempt) << attempt.error().message;
  // Redis answers a save before the replica has it. An attempt that existed only on the primary
  // would be lost with it, and the callback after the failover would find nothing.
  ASSERT_TRUE(set_->WaitReplicated());

  const auto died = Clock::now();
  // Process 0 is the primary, and the parameter is SIGKILL or SIGSTOP.
  ASSERT_TRUE(set_->Signal(0, GetParam()));
  std::optional<Clock::time_point> promoted;
  std::optional<Clock::time_point> served[2];
  const LoginService* instances[2] = {a_.get(), b_.get()};
  // Three events are awaited in one loop: a sentinel naming the replica as primary, and a first
  // success from each instance. They are timed separately, so the order in which they are noticed
  // does not matter.
  while ((!promoted || !served[0] || !served[1]) && Clock::now() - died < kSafetyBound) {
    if (!promoted && set_->PrimaryPortSaidBy(1) == set_->replica_port()) {
      promoted = Clock::now();
    }
    for (int i = 0; i < 2; ++i) {
      // An instance that has served is not asked again. Until then each answer must be either a
      // success or the 500 of a failed save, so the loop also checks how the outage looks to a
      // client.
      if (served[i]) continue;
      auto answer = instances[i]->RequestOidc(IdpBase(), kAppId, instances[i]->BaseUrl());
      ASSERT_TRUE(answer) << answer.error().message;
      if (answer->status == 200) {
        served[i] = Clock::now();
      } else {
        EXPECT_EQ(answer->status, 500) << "never the 404 of a missing record";
        EXPECT_EQ(answer->body, R"({"error":"Failed to save record"})");
      }
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  ASSERT_TRUE(promoted && served[0] && served[1]) << a_->AllOutput() << b_->AllOutput();
  // Figures for the record, not checked: each instance's wait, and the sentinels' share of it.
  std::cout << "failover signal=" << GetParam() << " promoted_after_s=" << Seconds(*promoted - died)
            << " a_served_after_s=" << Seconds(*served[0] - died)
            << " b_served_after_s=" << Seconds(*served[1] - died) << std::endl;

  // The attempt began on `a_`, its callback goes to `b_`, and its status is read from `a_` again.
  // This works only if both instances use the promoted replica and the record reached it.
  EXPECT_EQ(b_->Callback("code-after-failover", attempt->uuid)->status, 200);
  auto status = a_->CheckStatus(attempt->uuid);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->body, R"({"authenticated":true})");

  const std::string old_primary = "127.0.0.1:" + std::to_string(set_->primary_port());
  const std::string new_primary = "127.0.0.1:" + std::to_string(set_->replica_port());
  for (auto* instance : {&a_, &b_}) {
    auto log = (*instance)->SettledLog();
    ASSERT_TRUE(log) << log.error().message;
    // The first count ties the outage to the old primary and the second covers every address. Both
    // being one means that the instance logged no further outage, such as one for the new primary
    // during the switch.
    EXPECT_EQ(support::CountOf(*log, "Record store unavailable: Redis at " + old_primary), 1)
        << *log;
    EXPECT_EQ(support::CountOf(*log, "Record store unavailable: "), 1) << *log;
    // The newline ends the match right after the port. Without it, a line about port 40001 would
    // also count for port 4000.
    EXPECT_EQ(
        support::CountOf(*log, "Record store available again: Redis at " + new_primary + "\n"), 1)
        << *log;
    EXPECT_THAT((*instance)->AllOutput(), Not(HasSubstr(kPassword)));
  }
}

// A killed primary drops its connections, while a stopped one keeps them open and silent, so the
// two cases reach the instances in different ways. The lambda gives them readable names instead of
// signal numbers.
INSTANTIATE_TEST_SUITE_P(PrimaryKilledOrStopped, SentinelFailoverTest,
                         ::testing::Values(SIGKILL, SIGSTOP),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                           return param_info.param == SIGKILL ? std::string("Killed")
                                                              : std::string("Stopped");
                         });

TEST(SentinelStartTest, AStartWithOneSentinelDownServes) {
  auto set = SentinelSet::Start(std::string(kPassword));
  ASSERT_TRUE(set) << set.error().message;
  // Process 2 is the first sentinel and also the first one in the URL, so the service must get
  // past a dead entry to find the primary.
  ASSERT_TRUE((*set)->Signal(2, SIGKILL));
  auto idp = FakeTokenEndpoint::Start();
  ASSERT_TRUE(idp) << idp.error().message;
  auto service = LoginService::Start(
      QUENLITH_BINARY, {.environment = {{"REDIS_URL", (*set)->Url()},
                                        {"REDIS_SENTINEL_PASSWORD", std::string(kPassword)}}});
  ASSERT_TRUE(service) << service.error().message;
  auto start = (*service)->StartLogin((*idp)->Url("/site1"), kAppId, (*service)->BaseUrl());
  ASSERT_TRUE(start) << start.error().message;
  // Reading the new login back shows that the store works, not merely that the service started.
  auto status = (*service)->CheckStatus(start->uuid);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->body, R"({"authenticated":false})");
  const std::string output = (*service)->AllOutput();
  // The setting is still listed in the output, but with its value masked.
  EXPECT_THAT(output, HasSubstr("REDIS_SENTINEL_PASSWORD=****"));
  EXPECT_THAT(output, Not(HasSubstr(kPassword)));
}

class SentinelNoneAnswersTest : public ServiceTest {};

TEST_F(SentinelNoneAnswersTest, EndsTheStartWithOneLine) {
  std::vector<support::ReservedPort> closed;
  std::string url = "redis-sentinel://:data-hunter2@";
  for (int s = 0; s < 3; ++s) {
    auto port = support::ReservedPort::Open();
    ASSERT_TRUE(port) << port.error().message;
    url += (s == 0 ? "127.0.0.1:" : ",127.0.0.1:") + std::to_string(port->port());
    // Each reservation is moved into the vector and so lasts until the test ends. Dropping it here
    // would let another process take the port while the service is trying it.
    closed.push_back(std::move(*port));
  }
  url += "/quenlith";
  auto reservation = support::ReservedPort::Open();
  ASSERT_TRUE(reservation) << reservation.error().message;
  auto process = Launch({.environment = {{"REDIS_URL", url},
                                         {"REDIS_SENTINEL_PASSWORD", std::string(kPassword)},
                                         {"PORT", std::to_string(reservation->port())}}});
  ASSERT_TRUE(process) << process.error().message;
  auto ended = process->WaitForExit();
  ASSERT_TRUE(ended) << ended.error().message;
  // The service must give up by itself with exit code 1; WaitForExit comes first so that the
  // output read below is complete.
  EXPECT_EQ(ended->exit_code, 1) << ended->Describe();
  const std::string output = process->Stdout() + process->Stderr();
  EXPECT_EQ(
      support::CountOf(output, "Cannot use Redis at primary quenlith via sentinels 127.0.0.1:"), 1)
      << output;
  EXPECT_EQ(support::CountOf(output, "no sentinel gives a usable primary quenlith ("), 1) << output;
  // The URL holds "data-hunter2" and the environment "sentinel-hunter2", so this one search covers
  // both passwords.
  EXPECT_THAT(output, Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace quenlith::e2e
