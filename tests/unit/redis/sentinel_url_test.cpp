#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "redis/redis_url.h"

namespace quenlith::redis {
namespace {

TEST(SentinelUrlTest, ReadsTheSentinelsThePrimaryNameAndTheDataServersSignIn) {
  struct Case {
    std::string url;
    std::vector<std::string> sentinels;  // as described
    std::string primary_name;
    std::string user;
    // Belongs to the data servers' sign-in; the sentinels' own password is a separate setting,
    // REDIS_SENTINEL_PASSWORD.
    std::optional<std::string> password;
    std::int64_t database;
  };
  const std::vector<Case> cases = {
      {"redis-sentinel://s1/mymaster", {"s1:26379"}, "mymaster", "", std::nullopt, 0},
      {"REDIS-SENTINEL://s1:1,s2,s3:3/main/4",
       {"s1:1", "s2:26379", "s3:3"},
       "main",
       "",
       std::nullopt,
       4},
      {"redis-sentinel://:s3cret@10.0.0.1:26380,[::1]/p/",
       {"10.0.0.1:26380", "[::1]:26379"},
       "p",
       "",
       "s3cret",
       0},
      {"redis-sentinel://svc:p%40ss%2Cword@h1,h2:7/primary-1/15",
       {"h1:26379", "h2:7"},
       "primary-1",
       "svc",
       "p@ss,word",
       15},
      {"redis-sentinel://svc@h/p", {"h:26379"}, "p", "svc", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto address = ParseRedisUrl(c.url);
    ASSERT_TRUE(address) << c.url << ": " << address.error().message;
    ASSERT_TRUE(address->ViaSentinels()) << c.url;
    std::vector<std::string> described;
    for (const SentinelAddress& sentinel : address->sentinels) {
      described.push_back(sentinel.Describe());
    }
    EXPECT_EQ(described, c.sentinels) << c.url;
    EXPECT_EQ(address->primary_name, c.primary_name) << c.url;
    EXPECT_EQ(address->user, c.user) << c.url;
    EXPECT_EQ(address->password, c.password) << c.url;
    EXPECT_EQ(address->database, c.database) << c.url;
    // Parsing contacts no sentinel, so the primary's host is still unknown and must stay empty.
    EXPECT_TRUE(address->host.empty()) << c.url;
  }
}

TEST(SentinelUrlTest, DescribesThePrimaryByNameUntilItIsFound) {
  auto address = ParseRedisUrl("redis-sentinel://:hunter2@a:1,[::1]:2/main");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->Describe(), "primary main via sentinels a:1,[::1]:2");
  // Once a host is filled in, Describe() switches from the name and the sentinel list to the plain
  // address.
  address->host = "10.0.0.5";
  address->port = 6380;
  EXPECT_EQ(address->Describe(), "10.0.0.5:6380");
}

TEST(SentinelUrlTest, RefusesWhatItCannotUseWithoutRepeatingThePassword) {
  struct Case {
    std::string url;
    std::string message;
  };
  // One bad entry refuses the whole list: "a,,b" and "a," contain an empty sentinel, and in
  // "a,b:65536" the valid first entry does not help. "%zz" is no percent escape, so that URL fails
  // as a whole, and without "//" the scheme is not recognised.
  const std::vector<Case> cases = {
      {"redis-sentinel://:hunter2@h",
       "REDIS_URL: a sentinel URL names the primary: "
       "redis-sentinel://host/<name>"},
      {"redis-sentinel://:hunter2@h/",
       "REDIS_URL: a sentinel URL names the primary: "
       "redis-sentinel://host/<name>"},
      {"redis-sentinel://:hunter2@/p",
       "REDIS_URL: each sentinel is host[:port], separated by "
       "commas"},
      {"redis-sentinel://:hunter2@a,,b/p",
       "REDIS_URL: each sentinel is host[:port], separated "
       "by commas"},
      {"redis-sentinel://:hunter2@a,/p",
       "REDIS_URL: each sentinel is host[:port], separated by "
       "commas"},
      {"redis-sentinel://:hunter2@[::1/p",
       "REDIS_URL: each sentinel is host[:port], separated "
       "by commas"},
      {"redis-sentinel://:hunter2@a:0/p", "REDIS_URL: the port must be 1 to 65535"},
      {"redis-sentinel://:hunter2@a,b:65536/p", "REDIS_URL: the port must be 1 to 65535"},
      {"redis-sentinel://:hunter2@a:x/p", "REDIS_URL: the port must be 1 to 65535"},
      {"redis-sentinel://:hunter2@a/p/db", "REDIS_URL: the database must be a number"},
      {"redis-sentinel://:hunter2@a/p/-1", "REDIS_URL: the database must be a number"},
      {"redis-sentinel://:hunter2@a/p/1/2", "REDIS_URL: the database must be a number"},
      {"redis-sentinel://:hunter2@a/p?db=1", "REDIS_URL takes no query or fragment"},
      {"redis-sentinel://:hunter2@a/p#x", "REDIS_URL takes no query or fragment"},
      {"redis-sentinel://:hunter2%zz@a/p", "REDIS_URL is not a valid URL"},
      {"redis-sentinel:a/p", "REDIS_URL must start with redis:// or unix://"},
  };
  for (const Case& c : cases) {
    auto address = ParseRedisUrl(c.url);
    ASSERT_FALSE(address) << c.url;
    EXPECT_EQ(address.error().message, c.message) << c.url;
    // The comparison above already fixes the text; this check would still catch a password if an
    // expected message were edited to include one.
    EXPECT_EQ(address.error().message.find("hunter2"), std::string::npos);
  }
}

TEST(SentinelUrlTest, TheSentinelPasswordIsMaskedWhole) {
  EXPECT_EQ(kRedisSentinelPassword.name, "REDIS_SENTINEL_PASSWORD");
  // The whole value is replaced, unlike the URL below, where only the password part is masked.
  EXPECT_EQ(kRedisSentinelPassword.show("hunter2"), "****");
  const config::FeatureSettings settings = OptionalSettings();
  // The size is asserted first because the lines below index the list, and the order of the two
  // entries is part of what is checked.
  ASSERT_EQ(settings.size(), 2U);
  EXPECT_EQ(settings[0].name, "REDIS_URL");
  EXPECT_EQ(settings[1].name, "REDIS_SENTINEL_PASSWORD");
  // User, sentinels and primary name stay readable; a comma-separated host list must not keep the
  // password from being found.
  EXPECT_EQ(kRedisUrl.show("redis-sentinel://u:hunter2@a,b:2/p"),
            "redis-sentinel://u:****@a,b:2/p");
}

}  // namespace
}  // namespace quenlith::redis
