#include "records/memory_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/process_logger.h"
#include "support/captured_log.h"

namespace quenlith::records {
namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

constexpr std::string_view kCapacityMessage =
    "maximum number of records reached. Increase the maximum or decrease cleanupInterval";
// Only a bound against a hang; no test expects to come near it.
constexpr auto kSafetyBound = std::chrono::seconds(30);
// No clean-up thread: passes run only when a test calls RemoveExpired.
constexpr std::int64_t kNoCleanup = 0;

class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start) : now_(start.time_since_epoch().count()) {}
  TimePoint Now() const override { return TimePoint(TimePoint::duration(now_.load())); }
  void Advance(TimePoint::duration by) { now_ += by.count(); }

 private:
  std::atomic<TimePoint::duration::rep> now_;
};

OidcRequest Record(std::string state) {
  return NewOidcRequest("https://idp.example.com/site1/Tarvesk.aspx?state=" + state, state,
                        "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "app");
}

class RecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::SetProcessLoggerOutput(&sink_, logging::Layout::kEarly); }
  void TearDown() override { logging::SetProcessLoggerOutput(nullptr, logging::Layout::kEarly); }

  std::unique_ptr<RecordStore> Open(std::int64_t lifetime_seconds, std::int64_t max_records) {
    return OpenDB(lifetime_seconds, kNoCleanup, max_records, clock_);
  }

  const TimePoint start_ = TimePoint(seconds(1'700'000'000));
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(start_);
  support::CapturedLog sink_;
};

TEST_F(RecordStoreTest, SavedRecordComesBackAsACopy) {
  auto store = Open(60, 10);
  OidcRequest request = Record("s1");
  auto key = store->SaveRecord(request);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  EXPECT_EQ(*key, "s1");

  request.Authenticated = true;  // a change to the caller's copy does not reach the store
  auto found = store->RetrieveRecord("s1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, Record("s1"));
  EXPECT_TRUE(sink_.Lines().empty());
}

TEST_F(RecordStoreTest, RecordsWithEmptyAndOddTextsComeBackWhole) {
  auto store = Open(60, 10);
  const OidcRequest cases[] = {
      NewOidcRequest("u", "k1", "v", ""),
      NewOidcRequest("u", "k2", "v", "client with \xc3\xa9 and \n"),
      NewOidcRequest(std::string(2000, 'x'), "k3", "v", "c"),
      NewOidcRequest("u", std::string("k\0z", 3), "v", "c"),
  };
  for (const OidcRequest& request : cases) {
    ASSERT_TRUE(store->SaveRecord(request).has_value()) << FormatRecord(request);
  }
  for (const OidcRequest& request : cases) {
    auto found = store->RetrieveRecord(request.State);
    ASSERT_TRUE(found.has_value()) << FormatRecord(request);
    EXPECT_EQ(*found, request) << FormatRecord(request);
  }
}

TEST_F(RecordStoreTest, TheIdentityFieldsComeBackWhole) {
  auto store = Open(60, 10);
  OidcRequest verified = NewOidcRequest("u", "k1", "v", "c");
  verified.Nonce = "nonce-1";
  verified.RequestedUser = "alice";
  verified.Authenticated = true;
  verified.Subject = "248289761001";
  verified.IdentityUser = "Alice";
  OidcRequest refused = NewOidcRequest("u", "k2", "v", "c");
  refused.Nonce = "nonce-2";
  refused.Refused = "signed in as a different user";
  OidcRequest only_last = NewOidcRequest("u", "k3", "v", "");
  only_last.IdentityUser = "x";
  for (const OidcRequest& request : {verified, refused, only_last}) {
    ASSERT_TRUE(store->SaveRecord(request).has_value());
    auto found = store->RetrieveRecord(request.State);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, request) << request.State;
  }
}

TEST_F(RecordStoreTest, MissingKeyIsLoggedAndReported) {
  auto store = Open(60, 10);
  const struct {
    std::string key;
    const char* line_end;
  } cases[] = {
      {"nope", "UUID nope not found in cache\n"},
      {"", "UUID  not found in cache\n"},
      {"a\nUUID forged", "UUID a\\nUUID forged not found in cache\n"},
  };
  for (const auto& c : cases) {
    const std::size_t before = sink_.Lines().size();
    auto found = store->RetrieveRecord(c.key);
    ASSERT_FALSE(found.has_value()) << "key: " << c.key;
    EXPECT_EQ(found.error().message, "record not found");
    const auto lines = sink_.Lines();
    ASSERT_EQ(lines.size(), before + 1) << "key: " << c.key;
    EXPECT_TRUE(lines.back().ends_with(c.line_end)) << lines.back();
  }
}

TEST_F(RecordStoreTest, ExpiresOnlyAfterItsInstant) {
  auto store = Open(60, 10);
  ASSERT_TRUE(store->SaveRecord(Record("s1")).has_value());

  clock_->Advance(seconds(60));
  EXPECT_TRUE(store->RetrieveRecord("s1").has_value()) << "still found at the expiry instant";
  store->RemoveExpired();
  EXPECT_EQ(store->Count(), 1u) << "a pass at the expiry instant keeps it";

  clock_->Advance(std::chrono::nanoseconds(1));
  auto found = store->RetrieveRecord("s1");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message, "record not found");
  ASSERT_EQ(sink_.Lines().size(), 1u);
  EXPECT_EQ(store->Count(), 1u) << "expired but not yet removed";

  store->RemoveExpired();
  EXPECT_EQ(store->Count(), 0u);
}

TEST_F(RecordStoreTest, SavingAgainReplacesWholeAndRestartsTheLifetime) {
  auto store = Open(60, 10);
  ASSERT_TRUE(store->SaveRecord(Record("s1")).has_value());
  clock_->Advance(seconds(50));
  OidcRequest done = Record("s1");
  done.Authenticated = true;
  done.ClientID = "other";
  ASSERT_TRUE(store->SaveRecord(done).has_value());

  clock_->Advance(seconds(50));  // 100 s after the first save, 50 s after the second
  auto found = store->RetrieveRecord("s1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, done);
  EXPECT_EQ(store->Count(), 1u);
}

TEST_F(RecordStoreTest, ExpiredKeyIsStoredAgainWithAFreshLifetime) {
  auto store = Open(60, 10);
  ASSERT_TRUE(store->SaveRecord(Record("s1")).has_value());
  clock_->Advance(seconds(61));
  ASSERT_FALSE(store->RetrieveRecord("s1").has_value());
  ASSERT_TRUE(store->SaveRecord(Record("s1")).has_value());
  EXPECT_TRUE(store->RetrieveRecord("s1").has_value());
}

TEST_F(RecordStoreTest, LifetimeOfZeroOrLessNeverExpires) {
  for (const std::int64_t lifetime : {std::int64_t{0}, std::int64_t{-5}}) {
    auto store = Open(lifetime, 10);
    ASSERT_TRUE(store->SaveRecord(Record("s1")).has_value());
    clock_->Advance(std::chrono::hours(24 * 365 * 50));
    EXPECT_TRUE(store->RetrieveRecord("s1").has_value()) << "lifetime " << lifetime;
    store->RemoveExpired();
    EXPECT_EQ(store->Count(), 1u) << "lifetime " << lifetime;
  }
}

TEST_F(RecordStoreTest, LifetimeTooLongToRepresentNeverExpires) {
  auto store = Open(INT64_MAX, 10);
  ASSERT_TRUE(store->SaveRecord(Record("s1")).has_value());
  clock_->Advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_TRUE(store->RetrieveRecord("s1").has_value());
}

TEST_F(RecordStoreTest, NewKeyIsRefusedAtTheLimit) {
  auto store = Open(60, 2);
  ASSERT_TRUE(store->SaveRecord(Record("a")).has_value());
  ASSERT_TRUE(store->SaveRecord(Record("b")).has_value());
  auto refused = store->SaveRecord(Record("c"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kCapacityMessage);
  EXPECT_EQ(store->Count(), 2u);
  EXPECT_FALSE(store->RetrieveRecord("c").has_value());
}

TEST_F(RecordStoreTest, ReplacingAtTheLimitIsNotRefused) {
  auto store = Open(60, 2);
  ASSERT_TRUE(store->SaveRecord(Record("a")).has_value());
  ASSERT_TRUE(store->SaveRecord(Record("b")).has_value());
  OidcRequest done = Record("a");
  done.Authenticated = true;
  auto key = store->SaveRecord(done);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  auto found = store->RetrieveRecord("a");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->Authenticated);
  EXPECT_EQ(store->Count(), 2u);
}

TEST_F(RecordStoreTest, ExpiredEntriesHoldTheirPlaceUntilRemoved) {
  auto store = Open(60, 2);
  ASSERT_TRUE(store->SaveRecord(Record("a")).has_value());
  ASSERT_TRUE(store->SaveRecord(Record("b")).has_value());
  clock_->Advance(seconds(61));
  EXPECT_FALSE(store->SaveRecord(Record("c")).has_value());
  store->RemoveExpired();
  EXPECT_TRUE(store->SaveRecord(Record("c")).has_value());
}

TEST_F(RecordStoreTest, LimitOfZeroOrLessRefusesEveryRecord) {
  for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
    auto store = Open(60, limit);
    auto refused = store->SaveRecord(Record("a"));
    ASSERT_FALSE(refused.has_value()) << "limit " << limit;
    EXPECT_EQ(refused.error().message, kCapacityMessage) << "limit " << limit;
    EXPECT_EQ(store->Count(), 0u);
  }
}

TEST_F(RecordStoreTest, ValidityIsTestedBeforeCapacity) {
  auto store = Open(60, 0);
  auto refused = store->SaveRecord(NewOidcRequest("", "abc", "verifier", "x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "Invalid record: {Url: State:abc ClientID:x Authenticated:false}");
}

TEST_F(RecordStoreTest, InvalidRecordIsNotStored) {
  auto store = Open(60, 10);
  const OidcRequest cases[] = {
      NewOidcRequest("", "s", "v", "c"),
      NewOidcRequest("u", "", "v", "c"),
      NewOidcRequest("u", "s", "", "c"),
  };
  for (const OidcRequest& request : cases) {
    auto refused = store->SaveRecord(request);
    ASSERT_FALSE(refused.has_value()) << FormatRecord(request);
    EXPECT_EQ(refused.error().message, "Invalid record: " + FormatRecord(request));
  }
  EXPECT_EQ(store->Count(), 0u);
}

TEST_F(RecordStoreTest, ConcurrentSavesNeverPassTheLimit) {
  constexpr std::int64_t kLimit = 50;
  constexpr int kThreads = 8;
  constexpr int kKeysPerThread = 100;
  auto store = Open(60, kLimit);
  std::atomic<int> saved{0};
  std::atomic<bool> done{false};
  {
    std::vector<std::jthread> threads;
    // Readers and clean-up passes run beside the writers, as in service.
    threads.emplace_back([&] {
      while (!done.load()) {
        (void)store->Count();
        store->RemoveExpired();
        (void)store->RetrieveRecord("t0-k0");
      }
    });
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int k = 0; k < kKeysPerThread; ++k) {
          if (store->SaveRecord(Record("t" + std::to_string(t) + "-k" + std::to_string(k)))) {
            ++saved;
          }
        }
      });
    }
    writers.clear();  // joins the writers
    done = true;
  }
  EXPECT_EQ(saved.load(), kLimit);
  EXPECT_EQ(store->Count(), static_cast<std::size_t>(kLimit));
}

TEST_F(RecordStoreTest, ConcurrentReplacementsAtTheLimitAllSucceed) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  auto store = Open(60, kThreads);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(store->SaveRecord(Record("k" + std::to_string(t))).has_value());
  }
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        OidcRequest request = Record("k" + std::to_string(t));
        for (int round = 0; round < kRounds; ++round) {
          request.Authenticated = round % 2 == 0;
          if (!store->SaveRecord(request)) {
            ++refused;
          }
          (void)store->RetrieveRecord(request.State);
        }
      });
    }
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(store->Count(), static_cast<std::size_t>(kThreads));
}

TEST_F(RecordStoreTest, CleanupThreadStopsAtOnceWhenTheStoreGoes) {
  auto store = OpenDB(60, 3600, 10, clock_);
  auto destroyed = std::async(std::launch::async, [&store] { store.reset(); });
  if (destroyed.wait_for(kSafetyBound) != std::future_status::ready) {
    ADD_FAILURE() << "the clean-up thread did not stop";
    std::_Exit(1);
  }
}

TEST_F(RecordStoreTest, CleanupThreadRemovesExpiredRecords) {
  // The interval is real time (one second); the expiry is decided by the fake clock.
  auto store = OpenDB(60, 1, 10, clock_);
  ASSERT_TRUE(store->SaveRecord(Record("s1")).has_value());
  clock_->Advance(seconds(61));
  const auto give_up = std::chrono::steady_clock::now() + kSafetyBound;
  while (store->Count() != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(store->Count(), 0u);
}

}  // namespace
}  // namespace quenlith::records
