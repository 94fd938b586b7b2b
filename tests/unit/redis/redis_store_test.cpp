// The Redis store without a server: start-up fails fast and names the address. The tests with a
// real redis-server are in tests/real/.
#include "redis/redis_store.h"

#include <gtest/gtest.h>

#include "support/http_client.h"

namespace quenlith::redis {
namespace {

TEST(RedisStoreTest, StartFailsNamingTheAddressWhenNothingListens) {
  auto closed = support::ReservedPort::Open();  // bound, not listening: connections are refused
  ASSERT_TRUE(closed) << closed.error().message;
  RedisStoreSettings settings;
  settings.address = {.host = "127.0.0.1", .port = closed->port(), .password = "hunter2"};
  auto store = OpenRedisStore(settings);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "Cannot use Redis at 127.0.0.1:" +
                                       std::to_string(closed->port()) + ": Connection refused");
}

// A server that takes the connection and never answers: the start-up gives up at its limit.
TEST(RedisStoreTest, StartFailsAtItsTimeLimitWhenNothingAnswers) {
  auto silent = support::ListeningSocket::Open();  // listens, accepts nothing, says nothing
  ASSERT_TRUE(silent) << silent.error().message;
  RedisStoreSettings settings;
  settings.address = {.host = "127.0.0.1", .port = silent->port()};
  settings.connect_time_limit = std::chrono::milliseconds(200);
  auto store = OpenRedisStore(settings);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message,
            "Cannot use Redis at 127.0.0.1:" + std::to_string(silent->port()) +
                ": no answer within 200 ms");
}

}  // namespace
}  // namespace quenlith::redis
