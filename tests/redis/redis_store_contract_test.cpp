// The record store contract on the Redis store, each test with a redis-server of its own.
#include <memory>
#include <string>
#include <utility>

#include "redis/redis_peek.h"
#include "redis/redis_store.h"
#include "support/redis_server.h"
#include "support/store_contract.h"

namespace quenlith::records::contract {
namespace {

// The stores opened in one test share the server, as instances of the service do.
class RedisStorage final : public Storage {
 public:
  explicit RedisStorage(support::RedisServer server) : server_(std::move(server)) {}

  std::unique_ptr<Store> Open(std::int64_t lifetime_seconds, std::int64_t max_records) override {
    auto store = redis::OpenRedisStore({.address = {.host = "127.0.0.1", .port = server_.port()},
                                        .memory_timeout_seconds = lifetime_seconds,
                                        .max_records = max_records});
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }

  // The record keys themselves, not the index of them.
  std::size_t Held(Store& /*store*/) override {
    redis::RedisPeek redis(server_.port());
    return std::stoul(
        redis.Command({"EVAL", "return #redis.call('KEYS', ARGV[1])", "0", "quenlith:record:*"}));
  }

  bool Empty(Store& /*store*/) override {
    redis::RedisPeek redis(server_.port());
    return redis.Command({"DBSIZE"}) == "0";
  }

 private:
  support::RedisServer server_;
};

Result<std::unique_ptr<Storage>> StartRedis() {
  auto server = support::RedisServer::Start();
  if (!server) {
    return std::unexpected(server.error());
  }
  return std::make_unique<RedisStorage>(std::move(*server));
}

INSTANTIATE_TEST_SUITE_P(Redis, StoreContract, ::testing::Values(StoreKind{"Redis", StartRedis}),
                         KindName);

}  // namespace
}  // namespace quenlith::records::contract
