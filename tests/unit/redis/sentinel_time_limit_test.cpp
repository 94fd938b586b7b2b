// Asking sentinels on loopback stand-ins, one of which answers a byte at a time: its whole
// exchange has one time limit, after which the next sentinel is asked, and a stop ends an
// exchange in progress at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "redis/sentinel_discovery.h"
#include "redis/sentinel_watch.h"
#include "support/fake_resp_peer.h"

namespace quenlith::redis {
namespace {

using std::chrono::milliseconds;
using support::FakeRespPeer;
using support::RespArray;
using support::RespBulk;

// Goes into the settings and the expected errors. The announcement in StartSentinel spells the
// same name out, and the two must agree for the watch to accept it.
constexpr std::string_view kName = "quenlith";
// Short enough to run out during a test; the expected messages repeat it as "300 ms".
constexpr milliseconds kShortLimit{300};
// Far beyond kBound: only a stop ends such an exchange in time.
constexpr milliseconds kLongLimit{30000};
// Only a bound against a hang.
constexpr milliseconds kBound{10000};

// Records a failure and returns null if the peer cannot start. EXPECT is used because ASSERT's
// bare return does not compile in a function that returns a value.
std::unique_ptr<FakeRespPeer> Start(FakeRespPeer::Answering answering) {
  auto peer = FakeRespPeer::Start(std::move(answering));
  EXPECT_TRUE(peer) << peer.error().message;
  return peer ? std::move(*peer) : nullptr;
}

// A sentinel naming 127.0.0.1:`primary_port`, which announces a failover to it on SUBSCRIBE.
std::unique_ptr<FakeRespPeer> StartSentinel(std::uint16_t primary_port) {
  // Captured by value below, since the handler goes on answering after this function has returned.
  const std::string port = std::to_string(primary_port);
  return Start([port](const std::vector<std::string>& command) {
    if (command.front() == "SUBSCRIBE") {
      return FakeRespPeer::Answer{support::RespSubscribed("+switch-master") +
                                  RespArray({RespBulk("message"), RespBulk("+switch-master"),
                                             RespBulk("quenlith 127.0.0.1 1 127.0.0.1 " + port)})};
    }
    return FakeRespPeer::Answer{RespArray({RespBulk("127.0.0.1"), RespBulk(port)})};
  });
}

// Answers every command with the shape of a primary's ROLE reply: "master", the integer 0 and an
// empty array.
std::unique_ptr<FakeRespPeer> StartPrimary() {
  return Start([](const std::vector<std::string>&) {
    return FakeRespPeer::Answer{RespArray({RespBulk("master"), ":0\r\n", "*0\r\n"})};
  });
}

// Keeps the given order, which the tests rely on to have the slow sentinel asked first. Only the
// port is copied, so the peers must stay alive while the setting is in use.
RedisAddress Setting(const std::vector<const FakeRespPeer*>& sentinels) {
  RedisAddress setting{.primary_name = std::string(kName)};
  for (const FakeRespPeer* sentinel : sentinels) {
    setting.sentinels.push_back({.host = "127.0.0.1", .port = sentinel->port()});
  }
  return setting;
}

std::string At(const FakeRespPeer& peer) { return "127.0.0.1:" + std::to_string(peer.port()); }

TEST(SentinelTimeLimitTest, ASlowSentinelIsLeftForTheNext) {
  auto slow = Start(&FakeRespPeer::Endless);
  auto primary = StartPrimary();
  auto sentinel = StartSentinel(primary->port());
  // The slow sentinel comes first, so a result shows that the search moved on once the 300 ms had
  // run out.
  SentinelDiscovery discovery(Setting({slow.get(), sentinel.get()}), kShortLimit);
  auto found = discovery.FindPrimary();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->Describe(), At(*primary));
}

TEST(SentinelTimeLimitTest, ASlowSentinelOrPrimaryFailsAfterTheLimit) {
  auto slow = Start(&FakeRespPeer::Endless);
  // This sentinel answers promptly but names the slow peer as the primary, so the time runs out
  // while the primary is being checked. The second reason therefore holds two addresses: the
  // sentinel's, then that of the primary it named.
  auto sentinel = StartSentinel(slow->port());
  struct Case {
    std::vector<const FakeRespPeer*> sentinels;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{slow.get()}, At(*slow) + ": no answer within 300 ms"},
      {{sentinel.get()}, At(*sentinel) + ": " + At(*slow) + " no answer within 300 ms"},
  };
  for (const Case& c : cases) {
    SentinelDiscovery discovery(Setting(c.sentinels), kShortLimit);
    auto found = discovery.FindPrimary();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message,
              "no sentinel gives a usable primary quenlith (" + c.reason + ")");
  }
}

TEST(SentinelTimeLimitTest, StopEndsASearchInProgress) {
  auto slow = Start(&FakeRespPeer::Endless);
  SentinelDiscovery discovery(Setting({slow.get()}), kLongLimit);
  auto found = std::async(std::launch::async, [&discovery] { return discovery.FindPrimary(); });
  // Makes sure the exchange is under way, so that Stop() interrupts it and does not merely come
  // before it.
  ASSERT_TRUE(slow->WaitUntilTrickling(kBound));
  discovery.Stop();
  // kBound is 10 s and the exchange limit 30 s, so a result within the bound comes from the stop
  // and not from the limit.
  ASSERT_EQ(found.wait_for(kBound), std::future_status::ready);
  auto ended = found.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message,
            "no sentinel gives a usable primary quenlith (" + At(*slow) + ": stopped)");
  // A stop is lasting: a search begun afterwards fails with the same message.
  auto later = discovery.FindPrimary();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, ended.error().message);
}

TEST(SentinelTimeLimitTest, TheWatchLeavesASlowSentinelForTheNext) {
  auto slow = Start(&FakeRespPeer::Endless);
  auto sentinel = StartSentinel(6380);
  // Declared before the watch, so it is destroyed after it; the callback holds a reference to it.
  std::promise<std::string> announced;
  SentinelWatch watch(Setting({slow.get(), sentinel.get()}), kShortLimit,
                      [&announced, told = false](const SentinelAddress& primary) mutable {
                        // Setting a promise twice throws, and the callback may run again. exchange
                        // returns the old value, false on the first call and true from then on, so
                        // only the first announcement is passed on.
                        if (!std::exchange(told, true)) announced.set_value(primary.Describe());
                      });
  auto primary = announced.get_future();
  ASSERT_EQ(primary.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(primary.get(), "127.0.0.1:6380");
}

TEST(SentinelTimeLimitTest, StopEndsTheWatchWhileASlowSentinelAnswers) {
  auto slow = Start(&FakeRespPeer::Endless);
  SentinelWatch watch(Setting({slow.get()}), kLongLimit, [](const SentinelAddress&) {});
  ASSERT_TRUE(slow->WaitUntilTrickling(kBound));
  // Stop() runs on another thread so that the test can measure whether it returns within kBound,
  // well before the 30 s limit.
  auto stopped = std::async(std::launch::async, [&watch] { watch.Stop(); });
  EXPECT_EQ(stopped.wait_for(kBound), std::future_status::ready);
}

}  // namespace
}  // namespace quenlith::redis
