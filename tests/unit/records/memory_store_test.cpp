// What only the memory store does: expiry by its clock, expired entries holding their place
// until a clean-up pass, and the clean-up thread. What every store does is in
// tests/support/store_contract.cpp.
#include "records/memory_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/process_logger.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/store_contract.h"

namespace quenlith::records {
namespace {

using contract::Record;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// Only a bound against a hang; no test expects to come near it.
constexpr auto kSafetyBound = std::chrono::seconds(30);
// No clean-up thread: passes run only when a test calls RemoveExpired.
constexpr std::int64_t kNoCleanup = 0;

using support::FakeClock;

// Every test here drives expiry by hand: the store reads the same fake clock that the test
// advances, so an expiry instant can be hit exactly and no test has to sleep for it. The two
// clean-up thread tests call OpenDB themselves, because Open turns the thread off.
class RecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::SetProcessLoggerOutput(&sink_, logging::Layout::kEarly); }
  // The process logger is given a bare pointer to sink_, a member that is destroyed after
  // TearDown, so the pointer has to be cleared here.
  void TearDown() override { logging::SetProcessLoggerOutput(nullptr, logging::Layout::kEarly); }

  std::unique_ptr<RecordStore> Open(std::int64_t lifetime_seconds, std::int64_t max_records) {
    return OpenDB(lifetime_seconds, kNoCleanup, max_records, clock_);
  }

  const TimePoint start_ = TimePoint(seconds(1'700'000'000));
  // Shared with each store opened on it, so an Advance in the test is seen by the store at its
  // next reading.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(start_);
  support::CapturedLog sink_;
};

TEST_F(RecordStoreTest, ExpiresOnlyAfterItsInstant) {
  auto store = Open(60, 10);
  ASSERT_TRUE(store->SaveRecord(Record("s1")).has_value());

  // The record was saved at the start with 60 seconds to live, so this is its exact expiry
  // instant. The comparison is strict: the record counts as expired only once the clock is past
  // that instant, for look-ups and passes alike.
  clock_->Advance(seconds(60));
  EXPECT_TRUE(store->RetrieveRecord("s1").has_value()) << "still found at the expiry instant";
  store->RemoveExpired();
  EXPECT_EQ(store->Count(), 1u) << "a pass at the expiry instant keeps it";

  clock_->Advance(std::chrono::nanoseconds(1));
  auto found = store->RetrieveRecord("s1");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind, StoreFailure::Kind::kNotFound);
  EXPECT_EQ(found.error().message, "record not found");
  // One save, two look-ups and one pass have run by now, and together they have logged a single
  // line.
  ASSERT_EQ(sink_.Lines().size(), 1u);
  // A look-up that finds an expired entry reports it as not found but does not erase it, and Count
  // still includes it.
  EXPECT_EQ(store->Count(), 1u) << "expired but not yet removed";

  store->RemoveExpired();
  EXPECT_EQ(store->Count(), 0u);
}

TEST_F(RecordStoreTest, SavingAgainRestartsTheLifetime) {
  auto store = Open(60, 10);
  ASSERT_TRUE(store->SaveRecord(Record("s1")).has_value());
  clock_->Advance(seconds(50));
  OidcRequest done = Record("s1");
  done.Authenticated = true;
  done.ClientID = "other";
  ASSERT_TRUE(store->SaveRecord(done).has_value());

  // The second save moved the expiry from 60 to 110 seconds after the start, so a record still
  // bound to its first save would be gone at 100.
  clock_->Advance(seconds(50));  // 100 s after the first save, 50 s after the second
  auto found = store->RetrieveRecord("s1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, done);
  // Saving under a key already held replaces the entry and takes no second place.
  EXPECT_EQ(store->Count(), 1u);
}

// A device attempt lives as long as its code, then its final save takes the store's lifetime.
TEST_F(RecordStoreTest, ARecordsOwnLifetimeHoldsForThatSaveOnly) {
  auto store = Open(60, 10);
  OidcRequest device = Record("s1");
  // A record's own lifetime overrides the store's 60 seconds.
  device.LifetimeSeconds = 600;
  ASSERT_TRUE(store->SaveRecord(device).has_value());
  clock_->Advance(seconds(600));
  EXPECT_TRUE(store->RetrieveRecord("s1").has_value()) << "still found at its own expiry";
  // Zero means no lifetime of its own. This save happens 600 seconds in and takes the store's 60,
  // so the record is found at 660 and gone at 661.
  device.LifetimeSeconds = 0;
  device.Refused = "code expired";
  ASSERT_TRUE(store->SaveRecord(device).has_value());
  clock_->Advance(seconds(60));
  auto found = store->RetrieveRecord("s1");
  ASSERT_TRUE(found.has_value()) << "the store's lifetime after the final save";
  EXPECT_EQ(*found, device);
  clock_->Advance(seconds(1));
  EXPECT_FALSE(store->RetrieveRecord("s1").has_value());
}

// No pass runs between the expiry and the second save, so the save has to overwrite an expired
// entry that is still held, and must not leave it with the old expiry.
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
    // The clock is shared by both rounds and is not reset, so the second store opens 50 years
    // after the first.
    clock_->Advance(std::chrono::hours(24 * 365 * 50));
    EXPECT_TRUE(store->RetrieveRecord("s1").has_value()) << "lifetime " << lifetime;
    store->RemoveExpired();
    EXPECT_EQ(store->Count(), 1u) << "lifetime " << lifetime;
  }
}

// Adding INT64_MAX seconds to the clock's time would overflow. Such a lifetime has to end as no
// expiry, since a wrapped sum could land in the past and expire the record at once.
TEST_F(RecordStoreTest, LifetimeTooLongToRepresentNeverExpires) {
  auto store = Open(INT64_MAX, 10);
  ASSERT_TRUE(store->SaveRecord(Record("s1")).has_value());
  clock_->Advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_TRUE(store->RetrieveRecord("s1").has_value());
}

TEST_F(RecordStoreTest, ExpiredEntriesHoldTheirPlaceUntilRemoved) {
  auto store = Open(60, 2);
  ASSERT_TRUE(store->SaveRecord(Record("a")).has_value());
  ASSERT_TRUE(store->SaveRecord(Record("b")).has_value());
  clock_->Advance(seconds(61));
  // Both places are taken by expired entries. A save under a new key does not evict them to make
  // room; it fails as full until a pass has removed them.
  auto refused = store->SaveRecord(Record("c"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StoreFailure::Kind::kFull);
  store->RemoveExpired();
  EXPECT_TRUE(store->SaveRecord(Record("c")).has_value());
}

// Clean-up passes, counts and look-ups take the lock beside the saves, as in service.
TEST_F(RecordStoreTest, ConcurrentSavesBesideCleanupPassesNeverPassTheLimit) {
  constexpr std::int64_t kLimit = 50;
  constexpr int kThreads = 8;
  constexpr int kKeysPerThread = 100;
  auto store = Open(60, kLimit);
  std::atomic<int> saved{0};
  std::atomic<bool> done{false};
  {
    // Declared before the writers and joined at the end of this block. Its loop watches only done,
    // so done must be set before the block ends or the join would never return.
    std::vector<std::jthread> threads;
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
    // Set only after the writers have joined, so that passes and look-ups run beside the saves
    // until the last one.
    done = true;
  }
  EXPECT_EQ(saved.load(), kLimit);
  EXPECT_EQ(store->Count(), static_cast<std::size_t>(kLimit));
}

TEST_F(RecordStoreTest, CleanupThreadStopsAtOnceWhenTheStoreGoes) {
  // With an hour between passes, the store can go within the bound only if its destructor wakes
  // the waiting thread instead of letting the interval run out.
  auto store = OpenDB(60, 3600, 10, clock_);
  auto destroyed = std::async(std::launch::async, [&store] { store.reset(); });
  if (destroyed.wait_for(kSafetyBound) != std::future_status::ready) {
    ADD_FAILURE() << "the clean-up thread did not stop";
    // A future from std::async blocks in its destructor until the task ends, so returning from the
    // test would hang as well. _Exit ends the process without running destructors.
    std::_Exit(1);
  }
}

TEST_F(RecordStoreTest, CleanupThreadRemovesExpiredRecords) {
  // The interval is real time (one second); the expiry is decided by the fake clock.
  auto store = OpenDB(60, 1, 10, clock_);
  ASSERT_TRUE(store->SaveRecord(Record("s1")).has_value());
  clock_->Advance(seconds(61));
  // The wait is measured on the steady clock because the fake one stands still. If the bound runs
  // out, the loop just ends and the count check below reports the failure.
  const auto give_up = std::chrono::steady_clock::now() + kSafetyBound;
  while (store->Count() != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(store->Count(), 0u);
}

}  // namespace
}  // namespace quenlith::records
