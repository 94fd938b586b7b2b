/*
 * Turns REDIS_URL into a RedisAddress and formats addresses for log lines. ParseRedisUrl sends a
 * sentinel URL to a parser of its own and reads the other forms through text::ParseUrl; both
 * routes take the credentials from the parsed URL first and then fill in where to connect. The
 * database number goes through the same strict check in every form. The first problem found ends
 * the parsing with a fixed message that repeats nothing of the URL, so a password in it can't
 * reach a log.
 */
#include "redis/redis_url.h"

#include <charconv>

#include "text/ascii.h"
#include "text/url.h"

namespace quenlith::redis {
namespace {

// A database number: decimal digits only, 0 or more.
std::optional<std::int64_t> ParseDatabase(std::string_view digits) {
  // from_chars alone would take "-1" and would stop quietly at the "x" of "12x". The first-digit
  // test rules out the sign and the comparison with the end rules out leftovers; a number too big
  // for 64 bits comes back as an error. The empty test must stay ahead of front().
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || !text::IsAsciiDigit(digits.front()) || error != std::errc() ||
      end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return number;
}

// On failure the address keeps the database it had.
Result<void> ReadDatabase(std::string_view digits, RedisAddress& address) {
  auto number = ParseDatabase(digits);
  if (!number) {
    return Fail("REDIS_URL: the database must be a number");
  }
  address.database = *number;
  return {};
}

// Hosts are stored without brackets, so a colon in one can only mean an IPv6 address: "::1"
// becomes "[::1]", which keeps the port that follows distinct.
std::string Bracketed(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// `redis-sentinel://[[user]:password@]host1[:port1][,host2[:port2]...]/<name>[/db]`: the
// sentinel list is cut out and the rest read as a redis:// URL, which decodes the user part.
// An address carrying the user and password of `url`'s user information, when it has them.
RedisAddress WithCredentials(const text::Url& url) {
  RedisAddress address;
  if (url.user) {
    address.user = url.user->username;
    // The password stays nullopt unless the URL has one, so an empty password and no password
    // remain different things.
    if (url.user->has_password) {
      address.password = url.user->password;
    }
  }
  return address;
}

Result<RedisAddress> ParseSentinelUrl(std::string_view url) {
  const std::string_view rest = url.substr(url.find("://") + 3);
  const std::size_t slash = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, slash);
  // The last @ ends the user part, and user_info keeps that @ so it can be put straight in front
  // of the substitute host.
  const std::size_t at = authority.rfind('@');
  const std::string_view user_info =
      at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
  const std::string_view hosts =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  auto parsed =
      text::ParseUrl("redis://" + std::string(user_info) + "sentinels" + std::string(path));
  if (!parsed) {
    return Fail("REDIS_URL is not a valid URL");
  }
  RedisAddress address = WithCredentials(*parsed);
  std::string_view list = hosts;
  while (true) {
    const std::size_t comma = list.find(',');
    const auto host = text::SplitUrlHost(list.substr(0, comma));
    if (!host || host->name.empty()) {
      return Fail("REDIS_URL: each sentinel is host[:port], separated by commas");
    }
    SentinelAddress sentinel{.host = host->name, .port = kDefaultSentinelPort};
    if (!host->port.empty()) {
      const auto port = text::ParseUrlPort(host->port);
      if (!port) {
        return Fail("REDIS_URL: the port must be 1 to 65535");
      }
      sentinel.port = *port;
    }
    address.sentinels.push_back(std::move(sentinel));
    // This must come before the prefix is removed: npos + 1 wraps to 0, so the last entry would be
    // read again without end.
    if (comma == std::string_view::npos) {
      break;
    }
    list.remove_prefix(comma + 1);
  }
  if (!parsed->raw_query.empty() || !parsed->fragment.empty()) {
    return Fail("REDIS_URL takes no query or fragment");
  }
  std::string_view names = parsed->path;
  if (!names.empty()) {
    names.remove_prefix(1);
  }
  // "main/2" gives the name "main" and database 2. "main" and "main/" both leave database 0, while
  // "main/2/3" fails because "2/3" is not a number.
  const std::size_t next = names.find('/');
  address.primary_name = std::string(names.substr(0, next));
  if (address.primary_name.empty()) {
    return Fail("REDIS_URL: a sentinel URL names the primary: redis-sentinel://host/<name>");
  }
  if (next != std::string_view::npos && next + 1 < names.size()) {
    if (auto read = ReadDatabase(names.substr(next + 1), address); !read) {
      return std::unexpected(read.error());
    }
  }
  return address;
}

}  // namespace

std::string SentinelAddress::Describe() const {
  return Bracketed(host) + ":" + std::to_string(port);
}

std::string RedisAddress::Describe() const {
  // Once discovery has filled in the host, an address found via sentinels is described by its own
  // host and port, like a plain one.
  if (ViaSentinels() && host.empty()) {
    std::string described = "primary " + primary_name + " via sentinels ";
    for (std::size_t i = 0; i < sentinels.size(); ++i) {
      described += (i == 0 ? "" : ",") + sentinels[i].Describe();
    }
    return described;
  }
  if (!socket_path.empty()) {
    return "unix:" + socket_path;
  }
  return Bracketed(host) + ":" + std::to_string(port);
}

Result<RedisAddress> ParseRedisUrl(std::string_view url) {
  // Without "://" the find gives npos, npos + 1 wraps to 0 and the prefix is empty, so such a URL
  // falls through to ParseUrl.
  if (text::AsciiLowered(url.substr(0, url.find("://") + 1)) == "redis-sentinel:" &&
      url.find("://") != std::string_view::npos) {
    return ParseSentinelUrl(url);
  }
  auto parsed = text::ParseUrl(url);
  if (!parsed) {
    return Fail("REDIS_URL is not a valid URL");
  }
  RedisAddress address = WithCredentials(*parsed);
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
  // An empty path and a lone "/" both mean database 0; "/2" selects 2.
  if (path.size() > 1) {
    if (auto read = ReadDatabase(path.substr(1), address); !read) {
      return std::unexpected(read.error());
    }
  }
  return address;
}

// The same four stars whatever the value, so not even its length shows.
std::string MaskWhole(std::string_view /*value*/) { return "****"; }

config::FeatureSettings OptionalSettings() {
  // Static, so that whatever refers to the array after the return still finds it.
  static constexpr config::OptionalSetting kSettings[] = {kRedisUrl, kRedisSentinelPassword};
  return kSettings;
}

}  // namespace quenlith::redis
