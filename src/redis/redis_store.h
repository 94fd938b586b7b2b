#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "records/store.h"
#include "redis/redis_url.h"

namespace quenlith::redis {

/// How long one command may wait for its answer before the connection counts as lost.
inline constexpr std::chrono::milliseconds kCommandTimeLimit{2000};

/// How long connecting, signing in and loading the script may take at start-up.
inline constexpr std::chrono::milliseconds kConnectTimeLimit{5000};

/// What the Redis store needs.
struct RedisStoreSettings {
  RedisAddress address;
  std::int64_t memory_timeout_seconds =
      0;                         ///< a record lives this long after each save; <= 0: forever
  std::int64_t max_records = 0;  ///< live records of every instance together
  std::chrono::milliseconds command_time_limit = kCommandTimeLimit;
  std::chrono::milliseconds connect_time_limit = kConnectTimeLimit;
};

/// Connects to Redis, signs in, selects the database and loads the save script, waiting at most
/// `connect_time_limit`, and returns the store, which then keeps its connection up by itself.
/// Fails with "Cannot use Redis at <address>: <reason>" (the reason escaped for the log; never
/// with the password). Platforms without a Redis client fail with a line saying so.
[[nodiscard]] Result<std::unique_ptr<records::Store>> OpenRedisStore(
    const RedisStoreSettings& settings);

}  // namespace quenlith::redis
