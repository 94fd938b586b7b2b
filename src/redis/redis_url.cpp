#include "redis/redis_url.h"

#include <charconv>

#include "text/ascii.h"
#include "text/url.h"

namespace quenlith::redis {
namespace {

// A database number: decimal digits only, 0 or more.
std::optional<std::int64_t> ParseDatabase(std::string_view digits) {
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || !text::IsAsciiDigit(digits.front()) || error != std::errc() ||
      end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return number;
}

Result<void> ReadDatabase(std::string_view digits, RedisAddress& address) {
  auto number = ParseDatabase(digits);
  if (!number) {
    return Fail("REDIS_URL: the database must be a number");
  }
  address.database = *number;
  return {};
}

}  // namespace

std::string RedisAddress::Describe() const {
  if (!socket_path.empty()) {
    return "unix:" + socket_path;
  }
  const std::string name = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return name + ":" + std::to_string(port);
}

Result<RedisAddress> ParseRedisUrl(std::string_view url) {
  auto parsed = text::ParseUrl(url);
  if (!parsed) {
    return Fail("REDIS_URL is not a valid URL");
  }
  RedisAddress address;
  if (parsed->user) {
    address.user = parsed->user->username;
    if (parsed->user->has_password) {
      address.password = parsed->user->password;
    }
  }
  const std::string scheme = text::AsciiLowered(parsed->scheme);
  if (scheme == "unix") {
    if (!parsed->host.empty() || parsed->path.empty() || parsed->path.front() != '/') {
      return Fail("REDIS_URL: a unix socket URL is unix:///absolute/path");
    }
    address.socket_path = parsed->path;
    constexpr std::string_view kDatabase = "db=";
    if (!parsed->raw_query.empty()) {
      if (!parsed->raw_query.starts_with(kDatabase)) {
        return Fail("REDIS_URL: a unix socket URL takes no query but ?db=N");
      }
      if (auto read =
              ReadDatabase(std::string_view(parsed->raw_query).substr(kDatabase.size()), address);
          !read) {
        return std::unexpected(read.error());
      }
    }
    return address;
  }
  if (scheme == "rediss") {
    return Fail("REDIS_URL: TLS (rediss://) is not supported; use redis:// on a trusted network");
  }
  if (scheme != "redis") {
    return Fail("REDIS_URL must start with redis:// or unix://");
  }
  const auto host = text::SplitUrlHost(parsed->host);
  if (!host || host->name.empty()) {
    return Fail("REDIS_URL names no host");
  }
  address.host = host->name;
  address.port = kDefaultRedisPort;
  if (!host->port.empty()) {
    const auto port = text::ParseUrlPort(host->port);
    if (!port) {
      return Fail("REDIS_URL: the port must be 1 to 65535");
    }
    address.port = *port;
  }
  if (!parsed->raw_query.empty() || !parsed->fragment.empty()) {
    return Fail("REDIS_URL takes no query or fragment");
  }
  const std::string_view path = parsed->path;
  if (path.size() > 1) {
    if (auto read = ReadDatabase(path.substr(1), address); !read) {
      return std::unexpected(read.error());
    }
  }
  return address;
}

config::FeatureSettings OptionalSettings() {
  static constexpr config::OptionalSetting kSettings[] = {kRedisUrl};
  return kSettings;
}

}  // namespace quenlith::redis
