#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/optional_settings.h"
#include "text/url_password.h"

namespace quenlith::redis {

/// A sentinel's TCP address.
struct SentinelAddress {
  std::string host;  ///< name or address, without brackets
  std::uint16_t port = 0;

  /// "host:port" or "[v6]:port".
  std::string Describe() const;
};

/// Where a Redis server listens and how to sign in to it, from REDIS_URL. With sentinels, the
/// host and port are those of the primary they name, found after start.
struct RedisAddress {
  std::string host = {};         ///< name or address, without brackets; empty for a local socket
  std::uint16_t port = 0;        ///< TCP port; 0 for a local socket
  std::string socket_path = {};  ///< path of a local (unix) socket; empty for TCP
  std::string user = {};         ///< empty: the default user
  std::optional<std::string> password = {};     ///< none: no AUTH is sent
  std::int64_t database = 0;                    ///< SELECTed after connecting when not 0
  std::vector<SentinelAddress> sentinels = {};  ///< not empty: ask these where the primary is
  std::string primary_name = {};                ///< the name the sentinels know the primary by
  std::optional<std::string> sentinel_password = {};  ///< none: no AUTH to the sentinels

  /// True when the sentinels say where the primary is.
  bool ViaSentinels() const { return !sentinels.empty(); }

  /// "host:port", "[v6]:port" or "unix:<path>": the address for log lines; never the password.
  /// Via sentinels before the primary is known: "primary <name> via sentinels <a>,<b>".
  std::string Describe() const;
};

/// The port a redis:// URL without one means.
inline constexpr std::uint16_t kDefaultRedisPort = 6379;

/// The port of a sentinel named without one.
inline constexpr std::uint16_t kDefaultSentinelPort = 26379;

/// Parses `redis://[[user]:password@]host[:port][/db]`, `unix://[[user]:password@]/path[?db=N]`
/// or `redis-sentinel://[[user]:password@]host1[:port1][,host2[:port2]...]/<primary name>[/db]`
/// (user and password percent-decoded). Fails with a message that never repeats the password.
[[nodiscard]] Result<RedisAddress> ParseRedisUrl(std::string_view url);

/// REDIS_URL: the Redis server whose store several instances share, instead of the memory store.
/// Its password is masked in the start-up line.
inline constexpr config::ParsedSetting<RedisAddress> kRedisUrl{
    {.name = "REDIS_URL", .show = &text::MaskUrlPassword}, &ParseRedisUrl};

/// Shows a secret setting as "****".
std::string MaskWhole(std::string_view value);

/// REDIS_SENTINEL_PASSWORD: what the sentinels named in REDIS_URL ask for, when they ask.
/// Masked in the start-up line.
inline constexpr config::OptionalSetting kRedisSentinelPassword{.name = "REDIS_SENTINEL_PASSWORD",
                                                                .show = &MaskWhole};

/// The Redis store's optional settings: REDIS_URL, REDIS_SENTINEL_PASSWORD.
config::FeatureSettings OptionalSettings();

}  // namespace quenlith::redis
