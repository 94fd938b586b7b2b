/*
 * Feeds hand-built hiredis replies and announcement texts to the functions that interpret what
 * sentinels and data servers say, without a connection. Replies owns the storage behind the reply
 * trees, and the table-driven tests pass those trees to ReadPrimaryAddress and CheckPrimaryRole.
 * The remaining tests cover the order in which sentinels are asked and the parsing of a failover
 * announcement, which need no reply objects.
 */
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "redis/sentinel_discovery.h"
#include "redis/sentinel_watch.h"

namespace quenlith::redis {
namespace {

// Answers built by hand, as hiredis would hand them over.
class Replies {
 public:
  redisReply* Nil() { return &Add(REDIS_REPLY_NIL); }
  // The type can be overridden because hiredis uses the same str and len fields for other
  // text-like replies, such as statuses and errors.
  redisReply* Text(const std::string& text, int type = REDIS_REPLY_STRING) {
    texts_.push_back(text);
    redisReply& reply = Add(type);
    // Points into the stored copy, not the argument, which may be a temporary that is gone after
    // the call.
    reply.str = texts_.back().data();
    reply.len = texts_.back().size();
    return &reply;
  }
  redisReply* Array(std::vector<redisReply*> elements) {
    // The list is moved into lists_ first, so that reply.element points at a buffer that lives as
    // long as this object.
    lists_.push_back(std::move(elements));
    redisReply& reply = Add(REDIS_REPLY_ARRAY);
    reply.elements = lists_.back().size();
    reply.element = lists_.back().data();
    return &reply;
  }

 private:
  redisReply& Add(int type) {
    // Value-initialised, so the fields a caller does not set are zero or null, as in a nil reply.
    replies_.push_back(redisReply{});
    replies_.back().type = type;
    return replies_.back();
  }
  // Deques, because push_back on a deque leaves references to existing elements valid. With
  // vectors, a reallocation would leave earlier redisReply pointers dangling, and also the str
  // pointers of short strings stored inside their std::string.
  std::deque<redisReply> replies_;
  std::deque<std::string> texts_;
  std::deque<std::vector<redisReply*>> lists_;
};

TEST(SentinelRepliesTest, AsksFromTheLastUsefulSentinelRoundTheList) {
  EXPECT_EQ(AskingOrder(0, 3), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(AskingOrder(1, 3), (std::vector<std::size_t>{1, 2, 0}));
  // Starts at index 2 and wraps: 2, then 0, then 1, so each of the three is asked once.
  EXPECT_EQ(AskingOrder(2, 3), (std::vector<std::size_t>{2, 0, 1}));
  EXPECT_EQ(AskingOrder(0, 1), (std::vector<std::size_t>{0}));
}

TEST(SentinelRepliesTest, ReadsThePrimaryAddress) {
  Replies r;
  auto found = ReadPrimaryAddress(*r.Array({r.Text("127.0.0.1"), r.Text("6380")}));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->Describe(), "127.0.0.1:6380");

  struct Case {
    redisReply* reply;
    std::string message;
  };
  const std::string unexpected = "unexpected answer to SENTINEL get-master-addr-by-name";
  // Only a nil reply means an unknown name. A wrong element count, port 0, a port that is not a
  // number, an empty host, a nil element and a reply that is no array all count as malformed. The
  // pointers belong to r, which must outlive this table.
  const std::vector<Case> cases = {
      {r.Nil(), "knows no primary of that name"},
      {r.Array({r.Text("h")}), unexpected},
      {r.Array({r.Text("h"), r.Text("0")}), unexpected},
      {r.Array({r.Text("h"), r.Text("port")}), unexpected},
      {r.Array({r.Text(""), r.Text("1")}), unexpected},
      {r.Array({r.Text("h"), r.Nil()}), unexpected},
      {r.Text("h:1"), unexpected},
  };
  for (const Case& c : cases) {
    auto read = ReadPrimaryAddress(*c.reply);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.message);
  }
}

TEST(SentinelRepliesTest, OnlyAPrimaryRoleIsUsable) {
  Replies r;
  EXPECT_TRUE(CheckPrimaryRole(*r.Array({r.Text("master"), r.Text("0")})));
  struct Case {
    redisReply* reply;
    std::string message;
  };
  // The role alone decides, so the one-element "sentinel" array is still read and its role named
  // in the message; an empty array has no role to name.
  const std::vector<Case> cases = {
      {r.Array({r.Text("slave"), r.Text("127.0.0.1")}), "is a slave, not the primary"},
      {r.Array({r.Text("sentinel")}), "is a sentinel, not the primary"},
      {r.Array({}), "unexpected answer to ROLE"},
      {r.Nil(), "unexpected answer to ROLE"},
  };
  for (const Case& c : cases) {
    auto checked = CheckPrimaryRole(*c.reply);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.message);
  }
}

TEST(SentinelRepliesTest, ReadsTheNewPrimaryOfASwitchAnnouncement) {
  struct Case {
    std::string payload;
    std::optional<std::string> primary;
  };
  const std::vector<Case> cases = {
      {"main 127.0.0.1 6379 127.0.0.1 6380", "127.0.0.1:6380"},
      {"main 10.0.0.1 1 ::1 2", "[::1]:2"},
      {"other 127.0.0.1 6379 127.0.0.1 6380", std::nullopt},
      {"main 127.0.0.1 6379 127.0.0.1", std::nullopt},
      {"main 127.0.0.1 6379 127.0.0.1 0", std::nullopt},
      {"main 127.0.0.1 6379 127.0.0.1 6380 extra", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto primary = ReadSwitchMaster(c.payload, "main");
    EXPECT_EQ(primary ? std::optional(primary->Describe()) : std::nullopt, c.primary) << c.payload;
  }
}

}  // namespace
}  // namespace quenlith::redis
