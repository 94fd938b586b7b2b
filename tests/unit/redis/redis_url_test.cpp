/*
 * Runs ParseRedisUrl over tables of accepted and refused URLs. For an accepted URL each field of
 * the address is compared, together with the text Describe() makes from it; for a refused one the
 * error must name the setting and keep the password out.
 */
#include "redis/redis_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenlith::redis {
namespace {

TEST(RedisUrlTest, ReadsEachPartOfTheUrl) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string socket_path;
    std::string user;
    std::optional<std::string> password;
    std::int64_t database;
    std::string described;
  };
  // Escapes are decoded after the URL is split: in "svc:p%40ss%3Aword@h:1/15" the encoded '@' and
  // ':' end up in the password "p@ss:word" and do not move the host or the port. A missing port
  // becomes 6379 and a missing database 0. For a socket the host stays empty and the port 0, and
  // the database comes from ?db= because the path is taken up by the socket.
  const std::vector<Case> cases = {
      {"redis://127.0.0.1", "127.0.0.1", 6379, "", "", std::nullopt, 0, "127.0.0.1:6379"},
      {"redis://cache.internal:7000/3", "cache.internal", 7000, "", "", std::nullopt, 3,
       "cache.internal:7000"},
      {"REDIS://h/", "h", 6379, "", "", std::nullopt, 0, "h:6379"},
      {"redis://:s3cret@h", "h", 6379, "", "", "s3cret", 0, "h:6379"},
      {"redis://svc:p%40ss%3Aword@h:1/15", "h", 1, "", "svc", "p@ss:word", 15, "h:1"},
      {"redis://svc@h", "h", 6379, "", "svc", std::nullopt, 0, "h:6379"},
      {"redis://:@h", "h", 6379, "", "", "", 0, "h:6379"},
      {"redis://[::1]:6380", "::1", 6380, "", "", std::nullopt, 0, "[::1]:6380"},
      {"unix:///run/redis/redis.sock", "", 0, "/run/redis/redis.sock", "", std::nullopt, 0,
       "unix:/run/redis/redis.sock"},
      {"unix://:pw@/run/r.sock?db=2", "", 0, "/run/r.sock", "", "pw", 2, "unix:/run/r.sock"},
  };
  for (const Case& c : cases) {
    auto address = ParseRedisUrl(c.url);
    ASSERT_TRUE(address) << c.url << ": " << address.error().message;
    EXPECT_EQ(address->host, c.host) << c.url;
    EXPECT_EQ(address->port, c.port) << c.url;
    EXPECT_EQ(address->socket_path, c.socket_path) << c.url;
    EXPECT_EQ(address->user, c.user) << c.url;
    EXPECT_EQ(address->password, c.password) << c.url;
    EXPECT_EQ(address->database, c.database) << c.url;
    EXPECT_EQ(address->Describe(), c.described) << c.url;
  }
}

TEST(RedisUrlTest, RefusesWhatItCannotUseWithoutRepeatingThePassword) {
  const std::vector<std::string> urls = {
      "",
      "127.0.0.1:6379",
      "http://:hunter2@h",
      "rediss://:hunter2@h",
      "redis://:hunter2@",
      "redis://:hunter2@h:0",
      "redis://:hunter2@h:65536",
      "redis://:hunter2@h:port",
      "redis://:hunter2@h/db",
      "redis://:hunter2@h/-1",
      "redis://:hunter2@h/1/2",
      "redis://:hunter2@h?db=1",
      "redis://:hunter2@h#x",
      "unix://:hunter2@/run/r.sock?timeout=1",
      "unix://:hunter2@/run/r.sock?db=x",
      "unix://host/run/r.sock",
      "unix:relative.sock",
  };
  for (const std::string& url : urls) {
    auto address = ParseRedisUrl(url);
    ASSERT_FALSE(address) << url;
    EXPECT_TRUE(address.error().message.starts_with("REDIS_URL")) << address.error().message;
    EXPECT_EQ(address.error().message.find("hunter2"), std::string::npos)
        << address.error().message;
  }
}

}  // namespace
}  // namespace quenlith::redis
