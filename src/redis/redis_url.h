#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/optional_settings.h"

namespace quenlith::redis {

/// Where a Redis server listens and how to sign in to it, from REDIS_URL.
struct RedisAddress {
  std::string host = {};         ///< name or address, without brackets; empty for a local socket
  std::uint16_t port = 0;        ///< TCP port; 0 for a local socket
  std::string socket_path = {};  ///< path of a local (unix) socket; empty for TCP
  std::string user = {};         ///< empty: the default user
  std::optional<std::string> password = {};  ///< none: no AUTH is sent
  std::int64_t database = 0;                 ///< SELECTed after connecting when not 0

  /// "host:port", "[v6]:port" or "unix:<path>": the address for log lines; never the password.
  std::string Describe() const;
};

/// The port a redis:// URL without one means.
inline constexpr std::uint16_t kDefaultRedisPort = 6379;

/// Parses `redis://[[user]:password@]host[:port][/db]` or `unix://[[user]:password@]/path[?db=N]`
/// (user and password percent-decoded). Fails with a message that never repeats the password.
[[nodiscard]] Result<RedisAddress> ParseRedisUrl(std::string_view url);

/// REDIS_URL: the Redis server whose store several instances share, instead of the memory store.
/// Its password is masked in the start-up line.
inline constexpr config::ParsedSetting<RedisAddress> kRedisUrl{
    {.name = "REDIS_URL", .show = &config::MaskUrlPassword}, &ParseRedisUrl};

/// The Redis store's optional settings: REDIS_URL.
config::FeatureSettings OptionalSettings();

}  // namespace quenlith::redis
