// What only the Redis store does, against a real redis-server: a local socket, instances sharing
// the limit, the lifetime carried by Redis's expiry, outages and recovery, signing in. What every
// store does is in tests/support/store_contract.cpp.
#include "redis/redis_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/process_logger.h"
#include "records/record_codec.h"
#include "redis/redis_peek.h"
#include "support/captured_log.h"
#include "support/redis_server.h"
#include "support/store_contract.h"

namespace quenlith::redis {
namespace {

using std::chrono::milliseconds;

// Only a bound against a hang; no test expects to come near it.
constexpr milliseconds kSafetyBound{30000};
// Pace of retrying while waiting for an expiry or a reconnection; only bounds how soon it is
// noticed.
constexpr milliseconds kPollInterval{50};
// Both prefixes stop before the address, so counting them works whichever port the server was
// given.
constexpr std::string_view kUnavailableLine = "Record store unavailable: Redis at ";
constexpr std::string_view kBackLine = "Record store available again: Redis at ";

using records::StoreFailure;
using records::contract::Record;
using records::contract::Retrieve;
using records::contract::Save;

// Gives each test a fresh redis-server and captures the process log in `sink_`. The logger is
// handed a pointer to `sink_`, so TearDown detaches it before the member is destroyed.
class RedisStoreRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetProcessLoggerOutput(&sink_, logging::Layout::kEarly);
    auto server = support::RedisServer::Start();
    ASSERT_TRUE(server) << server.error().message;
    server_.emplace(std::move(*server));
  }
  void TearDown() override { logging::SetProcessLoggerOutput(nullptr, logging::Layout::kEarly); }

  RedisStoreSettings Settings(std::int64_t lifetime_seconds, std::int64_t max_records) {
    return {.address = {.host = "127.0.0.1", .port = server_->port()},
            .memory_timeout_seconds = lifetime_seconds,
            .max_records = max_records};
  }

  // A failed opening is recorded as a test failure and comes back as null, so a test has to assert
  // on the pointer before using it.
  std::unique_ptr<records::Store> Open(std::int64_t lifetime_seconds, std::int64_t max_records) {
    auto store = OpenRedisStore(Settings(lifetime_seconds, max_records));
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }

  // Saves until a save succeeds (the store has reconnected) or the bound passes.
  records::SaveResult SaveOnceBack(records::Store& store, const records::OidcRequest& request) {
    // The clock is read only after a failed save, so at least one save is tried and one under way
    // is not cut short. When the bound passes, the last failure is returned and the caller can
    // print its message.
    const auto give_up = std::chrono::steady_clock::now() + kSafetyBound;
    while (true) {
      auto saved = Save(store, request);
      if (saved || std::chrono::steady_clock::now() > give_up) return saved;
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  support::CapturedLog sink_;
  std::optional<support::RedisServer> server_;
};

TEST_F(RedisStoreRealTest, ALocalSocketServesAsWellAsTcp) {
  RedisStoreSettings settings = Settings(60, 10);
  // Assigning a whole new address discards the host and port that Settings filled in, which leaves
  // the socket path as the only one given here.
  settings.address = {.socket_path = server_->SocketPath()};
  auto store = OpenRedisStore(settings);
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE(Save(**store, Record("s1")));
  auto found = Retrieve(**store, "s1");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, Record("s1"));
}

// Two stores are two instances: each has its own connection, and the limit is Redis's.
TEST_F(RedisStoreRealTest, TheLimitHoldsExactlyWhenTwoInstancesRace) {
  // Two stores with 4 threads of 40 keys each make 320 saves of distinct records. With a limit of
  // 25, exactly 25 must be stored and 295 refused.
  constexpr std::int64_t kLimit = 25;
  constexpr int kThreadsPerStore = 4;
  constexpr int kKeysPerThread = 40;
  auto first = Open(60, kLimit);
  auto second = Open(60, kLimit);
  ASSERT_TRUE(first && second);
  std::atomic<int> saved{0};
  std::atomic<int> refused{0};
  // Counts answers of either kind, so the wait ends even when saves fail. The callbacks hold
  // references to the latch and both counters, so none of these may leave scope before the last
  // answer.
  std::latch answered(2 * kThreadsPerStore * kKeysPerThread);
  {
    // The jthreads join at the end of this block. That proves only that the saves were issued;
    // their answers may still be on the way, hence the separate wait on the latch.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2 * kThreadsPerStore; ++t) {
      records::Store& store = t % 2 == 0 ? *first : *second;
      // Every save of a thread is in flight at once, pipelined on its store's connection.
      threads.emplace_back([&, t] {
        for (int k = 0; k < kKeysPerThread; ++k) {
          store.SaveRecord(Record("t" + std::to_string(t) + "-k" + std::to_string(k)),
                           [&](records::SaveResult key) {
                             if (key) {
                               ++saved;
                             } else if (key.error().kind == StoreFailure::Kind::kFull) {
                               ++refused;
                             }
                             answered.count_down();
                           });
        }
      });
    }
  }
  answered.wait();
  EXPECT_EQ(saved.load(), kLimit);
  EXPECT_EQ(refused.load(), 2 * kThreadsPerStore * kKeysPerThread - kLimit);
  // Asks Redis itself, since the counters only tell what the stores reported. The index must hold
  // one entry for each accepted save.
  RedisPeek redis(server_->port());
  EXPECT_EQ(redis.Command({"ZCARD", "quenlith:records"}), std::to_string(kLimit));
}

TEST_F(RedisStoreRealTest, AnotherInstanceSeesTheLimitAndReplacesAHeldRecord) {
  auto first = Open(60, 2);
  auto second = Open(60, 2);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(Save(*first, Record("a")));
  ASSERT_TRUE(Save(*first, Record("b")));
  // The second store has saved nothing itself, so it can refuse only by the count kept in Redis,
  // where "a" and "b" already fill both places.
  auto refused = Save(*second, Record("c"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreFailure::Kind::kFull);
  EXPECT_EQ(refused.error().message, records::kCapacityMessage);

  // Saving under a state that is already held takes no new place, so it must succeed even with the
  // limit reached. Reading it back through the first store shows that the change is shared.
  records::OidcRequest done = Record("a");
  done.Authenticated = true;
  auto replaced = Save(*second, done);
  ASSERT_TRUE(replaced) << replaced.error().message;
  auto found = Retrieve(*first, "a");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_TRUE(found->Authenticated);
  // The refused save must not have left a record behind.
  EXPECT_FALSE(Retrieve(*first, "c"));
}

TEST_F(RedisStoreRealTest, TheLifetimeIsRedisExpiryRenewedByEachSave) {
  auto store = Open(60, 10);
  ASSERT_TRUE(store);
  RedisPeek redis(server_->port());
  ASSERT_TRUE(Save(*store, Record("s1")));
  // PTTL answers in milliseconds, so 60 seconds can read as 60000 at most. A key without expiry
  // gives -1 and a missing key -2, and both fail the lower bound.
  const int ttl = std::stoi(redis.Command({"PTTL", "quenlith:record:s1"}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60000);
  EXPECT_EQ(redis.Command({"GET", "quenlith:record:s1"}), records::EncodeRecord(Record("s1")));

  // Right after a save the remaining time is near 60000 anyway, so a second save would prove
  // nothing. Cutting it to 5000 first means that a later reading above 5000 can come only from a
  // renewal.
  constexpr int kShortened = 5000;
  ASSERT_EQ(redis.Command({"PEXPIRE", "quenlith:record:s1", std::to_string(kShortened)}), "1");
  ASSERT_TRUE(Save(*store, Record("s1")));
  EXPECT_GT(std::stoi(redis.Command({"PTTL", "quenlith:record:s1"})), kShortened)
      << "the save gave the record its whole lifetime again";
}

TEST_F(RedisStoreRealTest, ALifetimeOfZeroOrLessNeverExpires) {
  // INT64_MAX seconds does not fit in a 64-bit count of milliseconds. It is expected to act like
  // zero and negative lifetimes, as no expiry at all, and not to wrap round to a short one.
  for (const std::int64_t lifetime : {std::int64_t{0}, std::int64_t{-5}, INT64_MAX}) {
    auto store = Open(lifetime, 10);
    ASSERT_TRUE(store);
    const std::string state = "forever" + std::to_string(lifetime);
    ASSERT_TRUE(Save(*store, Record(state)));
    RedisPeek redis(server_->port());
    // -1 means that the key exists without expiry, whereas a record that was never stored would
    // give -2. The index entry has to agree with the key, with an infinite score.
    EXPECT_EQ(redis.Command({"PTTL", "quenlith:record:" + state}), "-1") << lifetime;
    EXPECT_EQ(redis.Command({"ZSCORE", "quenlith:records", "quenlith:record:" + state}), "inf")
        << lifetime;
  }
}

// An expired record frees its place at once: no clean-up pass is needed.
TEST_F(RedisStoreRealTest, AnExpiredRecordIsMissingAndFreesItsPlace) {
  // One second and one place: the refused save below has to come while "short" is still alive, and
  // the last save can succeed only once its place is free.
  auto store = Open(1, 1);
  ASSERT_TRUE(store);
  ASSERT_TRUE(Save(*store, Record("short")));
  ASSERT_FALSE(Save(*store, Record("other"))) << "the limit of one is taken";
  const auto give_up = std::chrono::steady_clock::now() + kSafetyBound;
  records::RetrieveResult found = Retrieve(*store, "short");
  // Polling works because a look-up does not renew the lifetime. If it did, asking every 50 ms
  // would keep a one-second record alive until the safety bound.
  while (found && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(kPollInterval);
    found = Retrieve(*store, "short");
  }
  ASSERT_FALSE(found) << "still there after the safety bound";
  EXPECT_EQ(found.error().kind, StoreFailure::Kind::kNotFound);
  EXPECT_TRUE(Save(*store, Record("other")));
}

TEST_F(RedisStoreRealTest, AnOutageFailsEveryCallWithOneLineAndTheStoreRecovers) {
  auto store = Open(60, 10);
  ASSERT_TRUE(store);
  ASSERT_TRUE(Save(*store, Record("before")));
  ASSERT_TRUE(server_->Stop());
  // Three rounds of a save and a look-up make six failed calls, yet the log must have one line for
  // the whole outage. Both kinds of call must report the store as unavailable, so that a caller
  // can tell an outage from a missing record.
  for (int i = 0; i < 3; ++i) {
    auto saved = Save(*store, Record("during"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, StoreFailure::Kind::kUnavailable);
    EXPECT_EQ(saved.error().message, records::kStoreUnavailable);
    auto found = Retrieve(*store, "before");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, StoreFailure::Kind::kUnavailable)
        << "never the 404 of a missing one";
    EXPECT_EQ(found.error().message, records::kStoreUnavailable);
  }
  EXPECT_EQ(sink_.Count(kUnavailableLine), 1) << sink_.Text();
  EXPECT_THAT(sink_.Text(), ::testing::Not(::testing::HasSubstr("not found in cache")));

  ASSERT_TRUE(server_->Restart());
  // The store may still be reconnecting after the restart, so the first saves are allowed to fail.
  // The count of unavailable lines below stays at one, so these retries must not log the outage
  // again.
  auto saved = SaveOnceBack(*store, Record("after"));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(Retrieve(*store, "after"));
  EXPECT_EQ(sink_.Count(kUnavailableLine), 1) << sink_.Text();
  EXPECT_EQ(sink_.Count(kBackLine), 1) << sink_.Text();
}

// A server that stops answering (stopped, not gone) costs each call at most the time limit.
TEST_F(RedisStoreRealTest, AServerThatStopsAnsweringCountsAsAnOutage) {
  RedisStoreSettings settings = Settings(60, 10);
  settings.command_time_limit = milliseconds(300);
  auto store = OpenRedisStore(settings);
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE(Save(**store, Record("before")));
  // SIGSTOP leaves the connection open, so no disconnection is reported and only the command's
  // time limit can end the look-up.
  ASSERT_TRUE(server_->Signal(SIGSTOP));
  auto found = Retrieve(**store, "before");
  // The server is resumed before the result is checked, because a fatal assertion leaves the test
  // at once and would leave the process stopped.
  ASSERT_TRUE(server_->Signal(SIGCONT));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, StoreFailure::Kind::kUnavailable);
  EXPECT_EQ(found.error().message, records::kStoreUnavailable);
  EXPECT_THAT(sink_.Text(), ::testing::HasSubstr("no answer within 300 ms"));
  auto saved = SaveOnceBack(**store, Record("after"));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(sink_.Count(kUnavailableLine), 1) << sink_.Text();
  EXPECT_EQ(sink_.Count(kBackLine), 1) << sink_.Text();
}

// Right after start-up a command still has its own limit, not the longer one of the start-up
// steps: with a start-up limit far past the safety bound, only the command's limit can end the
// look-up in time.
TEST_F(RedisStoreRealTest, AnOutageRightAfterStartUpTakesOnlyTheCommandLimit) {
  RedisStoreSettings settings = Settings(60, 10);
  settings.command_time_limit = milliseconds(300);
  // Four times the safety bound is 120 seconds. If the look-up were still under this limit it
  // would wait that long, while the 300 ms in the logged text shows which limit ended it.
  settings.connect_time_limit = kSafetyBound * 4;
  auto store = OpenRedisStore(settings);
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE(server_->Signal(SIGSTOP));
  // No save comes first, so this is the first command the test sends after start-up. The record
  // does not exist, but a silent server must give the unavailable message and not a plain "not
  // found".
  auto found = Retrieve(**store, "any");
  ASSERT_TRUE(server_->Signal(SIGCONT));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, records::kStoreUnavailable);
  EXPECT_THAT(sink_.Text(), ::testing::HasSubstr("no answer within 300 ms"));
}

// Two instances updating one record at once: each write is conditional on the value its change
// was made from, so one that lost the race reads again, and no increment is lost.
TEST_F(RedisStoreRealTest, UpdatesFromTwoInstancesLoseNone) {
  constexpr int kRounds = 60;
  auto first = Open(60, 10);
  auto second = Open(60, 10);
  ASSERT_TRUE(first && second);
  records::OidcRequest counter = Record("count");
  // ClientID is a text field, so the count is kept in it as decimal digits.
  counter.ClientID = "0";
  ASSERT_TRUE(Save(*first, counter));
  std::atomic<int> failed{0};
  std::latch answered(2 * kRounds);
  // Works only from the value it is given and keeps no state, because it can run again for the
  // same update after a lost race. Were it to remember an earlier value, a repeated run could
  // write a stale count.
  const records::RecordChangeFn increment = [](const std::optional<records::OidcRequest>& current)
      -> std::optional<records::OidcRequest> {
    if (!current) return std::nullopt;
    records::OidcRequest next = *current;
    next.ClientID = std::to_string(std::stoi(current->ClientID) + 1);
    return next;
  };
  // The updates are issued without waiting for answers, alternating between the stores, so that
  // they overlap on the one record.
  for (int round = 0; round < kRounds; ++round) {
    for (records::Store* store : {first.get(), second.get()}) {
      store->UpdateRecord("count", increment, [&](records::UpdateResult updated) {
        if (!updated || *updated != records::Updated::kStored) ++failed;
        answered.count_down();
      });
    }
  }
  answered.wait();
  EXPECT_EQ(failed.load(), 0);
  auto found = Retrieve(*first, "count");
  ASSERT_TRUE(found) << found.error().message;
  // Starting from 0, two stores with 60 rounds must reach 120. An overwritten increment would
  // leave the count lower even though every update reported success.
  EXPECT_EQ(found->ClientID, std::to_string(2 * kRounds));
}

// A server that lost its scripts (a restart, SCRIPT FLUSH) still takes saves.
TEST_F(RedisStoreRealTest, SavesGoOnAfterTheServerForgetsTheScript) {
  auto store = Open(60, 10);
  ASSERT_TRUE(store);
  RedisPeek redis(server_->port());
  // The flush comes after opening, so a script loaded during start-up is gone when the save runs.
  // The save must still succeed at the first try, and the log must not call it an outage.
  EXPECT_EQ(redis.Command({"SCRIPT", "FLUSH"}), "OK");
  auto saved = Save(*store, Record("s1"));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(Retrieve(*store, "s1"));
  EXPECT_EQ(sink_.Count(kUnavailableLine), 0) << sink_.Text();
}

// Starts a server that demands a password. It captures no log, as its test checks the messages
// returned by opening the store.
class RedisPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = support::RedisServer::Start("correct-horse");
    ASSERT_TRUE(server) << server.error().message;
    server_.emplace(std::move(*server));
  }
  std::optional<support::RedisServer> server_;
};

TEST_F(RedisPasswordTest, TheRightPasswordSignsInAndAWrongOneFailsWithoutShowingIt) {
  RedisStoreSettings settings{.address = {.host = "127.0.0.1", .port = server_->port()},
                              .memory_timeout_seconds = 60,
                              .max_records = 10};
  settings.address.password = "correct-horse";
  auto store = OpenRedisStore(settings);
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE(Save(**store, Record("s1")));

  const std::string address = "Cannot use Redis at 127.0.0.1:" + std::to_string(server_->port());
  // Tries a wrong password and then none at all. Either must fail when the store is opened, not at
  // the first command, and name the address so that an operator knows which server refused.
  for (std::optional<std::string> password :
       {std::optional<std::string>("battery-staple"), std::optional<std::string>()}) {
    settings.address.password = password;
    auto refused = OpenRedisStore(settings);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with(address + ": ")) << refused.error().message;
    // "battery" is part of the wrong password, so finding it would mean that the message repeats
    // what was sent.
    EXPECT_THAT(refused.error().message, ::testing::Not(::testing::HasSubstr("battery")));
  }
}

}  // namespace
}  // namespace quenlith::redis
