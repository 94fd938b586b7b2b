// The service binary with a sentinel that answers one byte every 250 ms beside real ones: each
// sentinel's exchange has one time limit, so the service starts through the next sentinel, and
// an interrupt ends the process while the slow one is being asked.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/service_fixture.h"
#include "redis/redis_peek.h"
#include "redis/sentinel_set.h"
#include "support/fake_resp_peer.h"
#include "support/login_helpers.h"

namespace quenlith::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using redis::SentinelSet;
using support::FakeRespPeer;

// Never asked: starting a login only stores its record.
constexpr std::string_view kProviderPage = "http://127.0.0.1:9/site1";

// The service's stop bound (5 s) with room for a loaded machine.
constexpr std::chrono::milliseconds kStopBound{15000};

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

class SlowSentinelTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto set = SentinelSet::Start(std::nullopt);
    ASSERT_TRUE(set) << set.error().message;
    set_ = std::move(*set);
    auto slow = FakeRespPeer::Start(&FakeRespPeer::Endless);
    ASSERT_TRUE(slow) << slow.error().message;
    slow_ = std::move(*slow);
  }

  // REDIS_URL naming the sentinels on `ports`, in that order.
  static std::string Url(const std::vector<std::uint16_t>& ports) {
    std::string url = "redis-sentinel://";
    for (const std::uint16_t port : ports) {
      url += (url.ends_with('/') ? "127.0.0.1:" : ",127.0.0.1:") + std::to_string(port);
    }
    return url + "/" + std::string(SentinelSet::kPrimaryName);
  }

  std::unique_ptr<SentinelSet> set_;
  std::unique_ptr<FakeRespPeer> slow_;
};

TEST_F(SlowSentinelTest, TheStartGoesOnToTheNextSentinel) {
  const auto began = Clock::now();
  auto running = support::StartServing(
      directory(), {.environment = {{"REDIS_URL", Url({slow_->port(), set_->sentinel_port(0)})}}});
  ASSERT_TRUE(running) << running.error().message;
  std::cout << "serving past a slow sentinel after " << Seconds(Clock::now() - began) << " s"
            << std::endl;
  auto login = support::HttpGet(
      running->port,
      support::RequestOidcTarget(kProviderPage, "radius-app",
                                 "http://127.0.0.1:" + std::to_string(running->port)));
  ASSERT_TRUE(login) << login.error().message;
  EXPECT_EQ(login->status, 200) << login->body << running->process.Stdout();
  auto stopped = running->process.InterruptAndWait(kStopBound);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->exit_code, 0) << stopped->Describe();
}

// The sound sentinel goes and the connection to the primary is cut: both the failover watch and
// the search for the primary turn to the slow sentinel, and the interrupt comes while it trickles.
TEST_F(SlowSentinelTest, AnInterruptEndsTheServiceWhileTheSlowSentinelIsAsked) {
  auto running = support::StartServing(
      directory(), {.environment = {{"REDIS_URL", Url({set_->sentinel_port(0), slow_->port()})}}});
  ASSERT_TRUE(running) << running.error().message;
  ASSERT_TRUE(set_->Signal(2, SIGKILL));
  redis::RedisPeek primary(set_->primary_port());
  EXPECT_NE(primary.Command({"CLIENT", "KILL", "TYPE", "normal"}), "(no answer)");
  ASSERT_TRUE(slow_->WaitUntilTrickling(support::kServiceBound)) << "the slow one was not asked";

  const auto interrupted = Clock::now();
  auto stopped = running->process.InterruptAndWait(kStopBound);
  ASSERT_TRUE(stopped) << stopped.error().message;
  std::cout << "ended " << Seconds(Clock::now() - interrupted) << " s after the interrupt"
            << std::endl;
  EXPECT_EQ(stopped->exit_code, 0) << stopped->Describe() << running->process.Stdout();
}

}  // namespace
}  // namespace quenlith::e2e
