// The cases every record store passes. Each store's tests instantiate them with its storage.
#include "support/store_contract.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenlith::records::contract {

// The state is both the record's key and part of its URL, and everything else is fixed. Calling
// this again with the same state therefore builds an equal record, which the cases use as the
// expected value.
OidcRequest Record(std::string state) {
  return NewOidcRequest("https://idp.example.com/site1/Tarvesk.aspx?state=" + state, state,
                        "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "app");
}

namespace {

// Turns a timed-out wait into an ordinary failure value, so a case reports it like one from the
// store: "the save" becomes "the save never completed".
StoreFailure NeverCompleted(std::string_view what) {
  return StoreFailure{.kind = StoreFailure::Kind::kUnavailable,
                      .message = std::string(what) + " never completed"};
}

}  // namespace

// Bridges the callback interface to a plain return value. The promise works whichever way the
// store completes: an inline store sets it before SaveRecord returns and the wait ends at once,
// while another sets it from its own thread. The callback may run only once, since a second
// set_value throws.
SaveResult Save(Store& store, const OidcRequest& request) {
  std::promise<SaveResult> done;
  auto result = done.get_future();
  store.SaveRecord(request, [&done](SaveResult key) { done.set_value(std::move(key)); });
  if (result.wait_for(kSafetyBound) != std::future_status::ready) {
    return std::unexpected(NeverCompleted("the save"));
  }
  return result.get();
}

// Waits in the same way as Save. A missing key is a completed look-up, so its kNotFound failure
// passes through unchanged.
RetrieveResult Retrieve(Store& store, std::string_view key) {
  std::promise<RetrieveResult> done;
  auto result = done.get_future();
  store.RetrieveRecord(key, [&done](RetrieveResult record) { done.set_value(std::move(record)); });
  if (result.wait_for(kSafetyBound) != std::future_status::ready) {
    return std::unexpected(NeverCompleted("the look-up"));
  }
  return result.get();
}

// The change is handed over to the store, which calls it with the record it holds, if there is
// one. The result tells whether something was stored, the record was left as is, or none was held.
UpdateResult Update(Store& store, std::string_view key, RecordChangeFn change) {
  std::promise<UpdateResult> done;
  auto result = done.get_future();
  store.UpdateRecord(key, std::move(change),
                     [&done](UpdateResult updated) { done.set_value(std::move(updated)); });
  if (result.wait_for(kSafetyBound) != std::future_status::ready) {
    return std::unexpected(NeverCompleted("the update"));
  }
  return result.get();
}

// The result carries no value, only success or failure. Removing a key that is not held must count
// as success.
StoreResult<void> Remove(Store& store, std::string_view key) {
  std::promise<StoreResult<void>> done;
  auto result = done.get_future();
  store.RemoveRecord(key, [&done](StoreResult<void> removed) { done.set_value(removed); });
  if (result.wait_for(kSafetyBound) != std::future_status::ready) {
    return std::unexpected(NeverCompleted("the removal"));
  }
  return result.get();
}

// The kind is printed as the number of its enumerator, so 0 stands for the first one if the enum
// sets no values of its own.
std::string Describe(const StoreFailure& failure) {
  return "kind " + std::to_string(static_cast<int>(failure.kind)) + ": " + failure.message;
}

// The log is redirected before the storage starts, so lines written while it starts are captured
// too. If starting fails, the assertion leaves storage_ null and GoogleTest skips the case's body
// but still runs TearDown.
void StoreContract::SetUp() {
  logging::SetProcessLoggerOutput(&sink_, logging::Layout::kEarly);
  auto storage = GetParam().start();
  ASSERT_TRUE(storage) << storage.error().message;
  storage_ = std::move(*storage);
}

// The logger belongs to the process and outlives the fixture, so it has to let go of sink_ before
// that member is destroyed.
void StoreContract::TearDown() {
  logging::SetProcessLoggerOutput(nullptr, logging::Layout::kEarly);
}

// A case may call this several times; the stores it gets all sit over the one storage made in
// SetUp.
std::unique_ptr<Store> StoreContract::Open(std::int64_t lifetime_seconds,
                                           std::int64_t max_records) {
  return storage_->Open(lifetime_seconds, max_records);
}

namespace {

using Kind = StoreFailure::Kind;

// In seconds. No case here waits for a record to expire, and the value is twice the 30 seconds a
// single wait may take.
constexpr std::int64_t kLifetime = 60;
// Enough for the cases where the limit is not the point; the largest of them saves five records.
constexpr std::int64_t kRoom = 10;

// Covers the plain path: the save answers with the record's state as its key, and the look-up
// returns an equal record that is independent of the caller's object.
TEST_P(StoreContract, ASavedRecordComesBackAsACopy) {
  auto store = Open(kLifetime, kRoom);
  ASSERT_TRUE(store);
  OidcRequest request = Record("s1");
  auto key = Save(*store, request);
  ASSERT_TRUE(key) << Describe(key.error());
  EXPECT_EQ(*key, "s1");

  request.Authenticated = true;  // a change to the caller's copy does not reach the store
  auto found = Retrieve(*store, "s1");
  ASSERT_TRUE(found) << Describe(found.error());
  EXPECT_EQ(*found, Record("s1"));
  EXPECT_EQ(Held(*store), 1u);
  // Successful saves and look-ups are silent; a look-up that finds nothing is what writes a line.
  EXPECT_TRUE(sink_.Lines().empty()) << sink_.Text();
}

TEST_P(StoreContract, RecordsWithEmptyAndOddTextsComeBackWhole) {
  auto store = Open(kLifetime, kRoom);
  ASSERT_TRUE(store);
  // The cases cover an empty client, non-ASCII bytes with a line break, a 2000-character URL and a
  // key with a zero byte inside. That key is built with its length of 3, because a plain literal
  // would end at the zero byte and give just "k".
  const OidcRequest cases[] = {
      NewOidcRequest("u", "k1", "v", ""),
      NewOidcRequest("u", "k2", "v", "client with \xc3\xa9 and \n"),
      NewOidcRequest(std::string(2000, 'x'), "k3", "v", "c"),
      NewOidcRequest("u", std::string("k\0z", 3), "v", "c"),
  };
  // All records are saved before the first is read back, so keys that a store confuses with one
  // another would show up as a wrong record.
  for (const OidcRequest& request : cases) {
    auto key = Save(*store, request);
    ASSERT_TRUE(key) << FormatRecord(request) << ": " << Describe(key.error());
  }
  for (const OidcRequest& request : cases) {
    auto found = Retrieve(*store, request.State);
    ASSERT_TRUE(found) << FormatRecord(request) << ": " << Describe(found.error());
    EXPECT_EQ(*found, request) << FormatRecord(request);
  }
}

TEST_P(StoreContract, TheIdentityFieldsComeBackWhole) {
  auto store = Open(kLifetime, kRoom);
  ASSERT_TRUE(store);
  OidcRequest verified = NewOidcRequest("u", "k1", "v", "c");
  verified.Nonce = "nonce-1";
  verified.RequestedUser = "alice";
  verified.Authenticated = true;
  verified.Subject = "248289761001";
  verified.IdentityUser = "Alice";
  OidcRequest refused = NewOidcRequest("u", "k2", "v", "c");
  refused.Nonce = "nonce-2";
  refused.Refused = "signed in as a different user";
  // One identity field is set while its neighbours and the client stay empty, so a store that
  // drops empty fields or shifts values between them fails the comparison.
  OidcRequest only_last = NewOidcRequest("u", "k3", "v", "");
  only_last.IdentityUser = "x";
  OidcRequest grouped = verified;
  grouped.State = "k4";
  grouped.GroupsReported = true;
  // An empty name in the middle and one holding a digit, a colon and a line break catch a store
  // that joins the groups with separators without escaping or measuring them.
  grouped.Groups = {"vpn", "", "3:x\n", "staff"};
  OidcRequest in_no_group = verified;
  in_no_group.State = "k5";
  // Groups that were reported but are empty must come back with the flag still set, not as though
  // none had been reported.
  in_no_group.GroupsReported = true;
  for (const OidcRequest& request : {verified, refused, only_last, grouped, in_no_group}) {
    ASSERT_TRUE(Save(*store, request)) << request.State;
    auto found = Retrieve(*store, request.State);
    ASSERT_TRUE(found) << request.State << ": " << Describe(found.error());
    EXPECT_EQ(*found, request) << request.State;
  }
}

TEST_P(StoreContract, AMissingKeyIsLoggedAndReportedAsNotFound) {
  auto store = Open(kLifetime, kRoom);
  ASSERT_TRUE(store);
  // With one record held, the look-ups below miss because of their keys and not because the store
  // is empty.
  ASSERT_TRUE(Save(*store, Record("s1")));
  // A line break in a key must be logged as a backslash and an n. Otherwise the last key would
  // produce a second line that looks like a log entry of its own.
  const struct {
    std::string key;
    const char* line_end;
  } cases[] = {
      {"nope", "UUID nope not found in cache\n"},
      {"", "UUID  not found in cache\n"},
      {"nope\n", "UUID nope\\n not found in cache\n"},
      {"a\nUUID forged", "UUID a\\nUUID forged not found in cache\n"},
  };
  for (const auto& c : cases) {
    // The sink keeps the lines of earlier cases, so each case compares against the count before
    // its own look-up and expects exactly one more.
    const std::size_t before = sink_.Lines().size();
    auto found = Retrieve(*store, c.key);
    ASSERT_FALSE(found) << "key: " << c.key;
    EXPECT_EQ(found.error().kind, Kind::kNotFound) << Describe(found.error());
    EXPECT_EQ(found.error().message, "record not found");
    const auto lines = sink_.Lines();
    ASSERT_EQ(lines.size(), before + 1) << "key: " << c.key << "\n" << sink_.Text();
    // Only the end is compared, which keeps the case independent of what the layout puts in front
    // of the message.
    EXPECT_TRUE(lines.back().ends_with(c.line_end)) << lines.back();
  }
}

TEST_P(StoreContract, SavingAgainReplacesTheWholeRecord) {
  auto store = Open(kLifetime, kRoom);
  ASSERT_TRUE(store);
  ASSERT_TRUE(Save(*store, Record("s1")));
  // Two fields differ from the first save, so a store that updates only the sign-in flag would
  // return a mixture and fail the comparison.
  OidcRequest done = Record("s1");
  done.Authenticated = true;
  done.ClientID = "other";
  auto key = Save(*store, done);
  ASSERT_TRUE(key) << Describe(key.error());
  EXPECT_EQ(*key, "s1");
  auto found = Retrieve(*store, "s1");
  ASSERT_TRUE(found) << Describe(found.error());
  EXPECT_EQ(*found, done);
  // Still one record: the second save took the place of the first instead of adding to it.
  EXPECT_EQ(Held(*store), 1u);
}

// With a limit of 2, "a" and "b" fill the store and "c" is refused. The refusal must leave no
// trace: the count stays at 2 and "c" cannot be found.
TEST_P(StoreContract, ANewKeyIsRefusedAtTheLimit) {
  auto store = Open(kLifetime, 2);
  ASSERT_TRUE(store);
  ASSERT_TRUE(Save(*store, Record("a")));
  ASSERT_TRUE(Save(*store, Record("b")));
  auto refused = Save(*store, Record("c"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::kFull) << Describe(refused.error());
  // The text is written out here, while other cases compare with kCapacityMessage, so changing the
  // constant's wording makes this case fail.
  EXPECT_EQ(refused.error().message,
            "maximum number of records reached. Increase the maximum or decrease cleanupInterval");
  EXPECT_EQ(Held(*store), 2u);
  auto found = Retrieve(*store, "c");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, Kind::kNotFound) << Describe(found.error());
}

// The limit applies to the number of keys held, not to the number of saves. A store that checks
// the count before looking for the key would refuse this third save.
TEST_P(StoreContract, ReplacingAHeldKeyAtTheLimitIsNotRefused) {
  auto store = Open(kLifetime, 2);
  ASSERT_TRUE(store);
  ASSERT_TRUE(Save(*store, Record("a")));
  ASSERT_TRUE(Save(*store, Record("b")));
  OidcRequest done = Record("a");
  done.Authenticated = true;
  auto key = Save(*store, done);
  ASSERT_TRUE(key) << Describe(key.error());
  auto found = Retrieve(*store, "a");
  ASSERT_TRUE(found) << Describe(found.error());
  EXPECT_TRUE(found->Authenticated);
  EXPECT_EQ(Held(*store), 2u);
}

TEST_P(StoreContract, ARemovedRecordIsGoneAndItsPlaceFreeAtOnce) {
  auto store = Open(kLifetime, 2);
  ASSERT_TRUE(store);
  ASSERT_TRUE(Save(*store, Record("a")));
  ASSERT_TRUE(Save(*store, Record("b")));
  auto removed = Remove(*store, "a");
  ASSERT_TRUE(removed) << Describe(removed.error());
  auto found = Retrieve(*store, "a");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, Kind::kNotFound) << Describe(found.error());
  // Two records fill the store, the removal leaves one, and this save brings it back to two. A
  // store that frees places only in a later clean-up would refuse it.
  EXPECT_TRUE(Save(*store, Record("c"))) << "the removed record's place is free";
  EXPECT_EQ(Held(*store), 2u);
  // Removing what is not held changes nothing.
  EXPECT_TRUE(Remove(*store, "a"));
  EXPECT_TRUE(Remove(*store, ""));
  EXPECT_TRUE(Retrieve(*store, "b"));
  EXPECT_EQ(Held(*store), 2u);
}

TEST_P(StoreContract, ALimitOfZeroOrLessRefusesEveryRecord) {
  // Negative limits catch a conversion to an unsigned type, where -1 would become a huge limit and
  // let every record in. INT64_MIN also catches arithmetic that overflows on the limit.
  for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
    auto store = Open(kLifetime, limit);
    ASSERT_TRUE(store) << "limit " << limit;
    auto refused = Save(*store, Record("a"));
    ASSERT_FALSE(refused) << "limit " << limit;
    EXPECT_EQ(refused.error().kind, Kind::kFull) << "limit " << limit;
    EXPECT_EQ(refused.error().message, kCapacityMessage) << "limit " << limit;
    EXPECT_EQ(Held(*store), 0u) << "limit " << limit;
  }
}

// The record has an empty URL and the store has no room, so both refusals would apply. The order
// of the checks decides which is reported, and it must be kInvalid.
TEST_P(StoreContract, ValidityIsCheckedBeforeCapacity) {
  auto store = Open(kLifetime, 0);
  ASSERT_TRUE(store);
  auto refused = Save(*store, NewOidcRequest("", "abc", "verifier", "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::kInvalid) << Describe(refused.error());
  // The message shows the URL, state, client and sign-in flag, but not the verifier that was
  // passed in.
  EXPECT_EQ(refused.error().message,
            "Invalid record: {Url: State:abc ClientID:x Authenticated:false}");
}

TEST_P(StoreContract, AnInvalidRecordIsRefusedBeforeAnythingIsWritten) {
  auto store = Open(kLifetime, kRoom);
  ASSERT_TRUE(store);
  // Each record lacks one required text: the URL, the state or the verifier. An empty client is
  // allowed, as an earlier case shows.
  const OidcRequest cases[] = {
      NewOidcRequest("", "s", "v", "c"),
      NewOidcRequest("u", "", "v", "c"),
      NewOidcRequest("u", "s", "", "c"),
  };
  for (const OidcRequest& request : cases) {
    auto refused = Save(*store, request);
    ASSERT_FALSE(refused) << FormatRecord(request);
    EXPECT_EQ(refused.error().kind, Kind::kInvalid) << Describe(refused.error());
    EXPECT_EQ(refused.error().message, "Invalid record: " + FormatRecord(request));
  }
  // Empty asks for more than a count of zero: not even an auxiliary entry may have been written
  // for a refused record.
  EXPECT_TRUE(Empty(*store));
}

// Every save of every thread is in flight at once where the store completes later.
TEST_P(StoreContract, ConcurrentSavesNeverPassTheLimit) {
  // The threads save 8 * 40 = 320 different keys, so exactly 25 must be stored and 295 refused. If
  // checking the count and adding the record were separate steps, two threads could both see 24
  // and both add.
  constexpr std::int64_t kLimit = 25;
  constexpr int kThreads = 8;
  constexpr int kKeysPerThread = 40;
  auto store = Open(kLifetime, kLimit);
  ASSERT_TRUE(store);
  std::atomic<int> saved{0};
  std::atomic<int> refused{0};
  std::latch answered(kThreads * kKeysPerThread);
  {
    // The threads are joined at the end of this block. By then every save has been issued, though
    // its callback may still be to come.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kKeysPerThread; ++k) {
          store->SaveRecord(Record("t" + std::to_string(t) + "-k" + std::to_string(k)),
                            [&](SaveResult key) {
                              if (key) {
                                // A failure of another kind is counted in neither total, so it
                                // makes the sums below fall short.
                                ++saved;
                              } else if (key.error().kind == Kind::kFull) {
                                ++refused;
                              }
                              answered.count_down();
                            });
        }
      });
    }
  }
  // Joining the threads is not enough for a store that completes later. The callbacks also refer
  // to local variables here, so the case must not go on until the last has answered.
  answered.wait();
  EXPECT_EQ(saved.load(), kLimit);
  EXPECT_EQ(refused.load(), kThreads * kKeysPerThread - kLimit);
  EXPECT_EQ(Held(*store), static_cast<std::size_t>(kLimit));
}

TEST_P(StoreContract, ConcurrentReplacementsAtTheLimitAllSucceed) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  auto store = Open(kLifetime, kThreads);
  ASSERT_TRUE(store);
  // Fills the store to its limit before the threads start, so each save below is a replacement in
  // a full store.
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(Save(*store, Record("k" + std::to_string(t))));
  }
  std::atomic<int> refused{0};
  std::atomic<int> missing{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        OidcRequest request = Record("k" + std::to_string(t));
        for (int round = 0; round < kRounds; ++round) {
          // Alternating the flag makes each save differ from the one before it, so the store has a
          // real change to write.
          request.Authenticated = round % 2 == 0;
          if (!Save(*store, request)) ++refused;
          // Each thread writes only its own key, so once its save has completed the record must be
          // found, whatever the other threads do.
          if (!Retrieve(*store, request.State)) ++missing;
        }
      });
    }
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(Held(*store), static_cast<std::size_t>(kThreads));
}

// The update's change sees the record as held and its result replaces it; a change that keeps
// the record, or finds none and makes none, writes nothing and logs nothing.
TEST_P(StoreContract, AnUpdateChangesTheHeldRecordOrNothing) {
  auto store = Open(kLifetime, kRoom);
  ASSERT_TRUE(store);
  ASSERT_TRUE(Save(*store, Record("s1")));
  const OidcRequest refused = [] {
    OidcRequest record = Record("s1");
    record.Refused = "provider error: x";
    return record;
  }();
  // Refuses only a record that is held and not yet signed in; otherwise it returns nothing, which
  // tells the store to leave things as they are.
  const auto refuse = [](const std::optional<OidcRequest>& current) -> std::optional<OidcRequest> {
    if (!current || current->Authenticated) return std::nullopt;
    OidcRequest changed = *current;
    changed.Refused = "provider error: x";
    return changed;
  };
  const auto keep = [](const std::optional<OidcRequest>&) -> std::optional<OidcRequest> {
    return std::nullopt;
  };
  // The cases run in order on one store, so the second expects the refusal stored by the first to
  // be still there.
  const struct {
    const char* name;
    std::string key;
    RecordChangeFn change;
    Updated updated;
    std::optional<OidcRequest> after;
  } cases[] = {
      {"a refusal of a pending record", "s1", refuse, Updated::kStored, refused},
      {"a change that keeps it", "s1", keep, Updated::kLeftAsIs, refused},
      {"a refusal of a missing record", "gone", refuse, Updated::kNoneHeld, std::nullopt},
      {"a change that keeps a missing record missing", "gone", keep, Updated::kNoneHeld,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const std::size_t lines = sink_.Lines().size();
    auto updated = Update(*store, c.key, c.change);
    ASSERT_TRUE(updated) << c.name << ": " << Describe(updated.error());
    EXPECT_EQ(*updated, c.updated) << c.name;
    // Checked before the look-up below, because looking up "gone" writes a line of its own.
    EXPECT_EQ(sink_.Lines().size(), lines) << c.name << "\n" << sink_.Text();
    auto found = Retrieve(*store, c.key);
    EXPECT_EQ(found ? std::optional(*found) : std::nullopt, c.after) << c.name;
  }
  EXPECT_EQ(Held(*store), 1u);
}

TEST_P(StoreContract, AnUpdateMayAddARecordButNotPastTheLimitNorUnderAnotherKey) {
  auto store = Open(kLifetime, 1);
  ASSERT_TRUE(store);
  // Builds a change that adds a record where none is held and hands back the held one unchanged
  // otherwise.
  const auto make = [](std::string state) {
    return [state](const std::optional<OidcRequest>& current) -> std::optional<OidcRequest> {
      if (current) return current;
      return Record(state);
    };
  };
  auto added = Update(*store, "a", make("a"));
  ASSERT_TRUE(added) << Describe(added.error());
  EXPECT_EQ(*added, Updated::kStored);
  auto found = Retrieve(*store, "a");
  ASSERT_TRUE(found) << Describe(found.error());
  EXPECT_EQ(*found, Record("a"));

  // The store's single place is taken by "a", so a record made by an update meets the same limit
  // as a saved one.
  auto full = Update(*store, "b", make("b"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, Kind::kFull) << Describe(full.error());
  EXPECT_EQ(full.error().message, kCapacityMessage);

  // Both records are made for the key "a". The first is valid but carries the state "other", which
  // would store it under a different key; the second has the right state but an empty URL.
  for (auto [key, made] :
       {std::pair{"a", Record("other")}, std::pair{"a", NewOidcRequest("", "a", "v", "c")}}) {
    auto invalid = Update(
        *store, key, [made](const std::optional<OidcRequest>&) { return std::optional(made); });
    ASSERT_FALSE(invalid) << FormatRecord(made);
    EXPECT_EQ(invalid.error().kind, Kind::kInvalid) << Describe(invalid.error());
  }
  EXPECT_EQ(Held(*store), 1u);
  // The failed updates must have left the first record untouched.
  found = Retrieve(*store, "a");
  ASSERT_TRUE(found) << Describe(found.error());
  EXPECT_EQ(*found, Record("a"));
}

// Updates racing on one record each see the last one's result: a count kept in the record by
// concurrent increments loses none of them.
TEST_P(StoreContract, ConcurrentUpdatesOfOneRecordLoseNone) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  auto store = Open(kLifetime, kRoom);
  ASSERT_TRUE(store);
  OidcRequest counter = Record("count");
  // The client text serves as the counter, in decimal, starting from "0".
  counter.ClientID = "0";
  ASSERT_TRUE(Save(*store, counter));
  std::atomic<int> failed{0};
  std::latch answered(kThreads * kRounds);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
          // If two updates both read "7" and both wrote "8", one increment would be lost and the
          // total would end below 6 * 40 = 240. The change works from its argument alone, so
          // applying it again to a newer record still gives the right count.
          store->UpdateRecord(
              "count",
              [](const std::optional<OidcRequest>& current) -> std::optional<OidcRequest> {
                if (!current) return std::nullopt;
                OidcRequest next = *current;
                next.ClientID = std::to_string(std::stoi(current->ClientID) + 1);
                return next;
              },
              [&](UpdateResult updated) {
                // An update that finds no record also counts as failed here, since it reports
                // something other than kStored.
                if (!updated || *updated != Updated::kStored) ++failed;
                answered.count_down();
              });
        }
      });
    }
  }
  answered.wait();
  EXPECT_EQ(failed.load(), 0);
  auto found = Retrieve(*store, "count");
  ASSERT_TRUE(found) << Describe(found.error());
  EXPECT_EQ(found->ClientID, std::to_string(kThreads * kRounds));
}

// A conditional refusal racing a sign-in never undoes it: whatever the order, each record ends
// signed in once its sign-in has completed.
TEST_P(StoreContract, RefusalsRacingASignInNeverUndoIt) {
  constexpr int kRecords = 40;
  constexpr int kRefusalsEach = 4;
  auto store = Open(kLifetime, kRecords);
  ASSERT_TRUE(store);
  for (int r = 0; r < kRecords; ++r) ASSERT_TRUE(Save(*store, Record("r" + std::to_string(r))));
  const RecordChangeFn refuse =
      [](const std::optional<OidcRequest>& current) -> std::optional<OidcRequest> {
    if (!current || current->Authenticated) return std::nullopt;
    OidcRequest changed = *current;
    changed.Refused = "provider error: x";
    return changed;
  };
  // Each of the 40 records gets four refusals and one sign-in, so 200 updates have to answer.
  std::latch answered(kRecords * (kRefusalsEach + 1));
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < kRecords; ++r) {
      const std::string key = "r" + std::to_string(r);
      for (int n = 0; n <= kRefusalsEach; ++n) {
        // The sign-in is the third of the five threads started for a record, so refusals are
        // started both before and after it.
        threads.emplace_back([&, key, sign_in = n == kRefusalsEach / 2] {
          RecordChangeFn change = refuse;
          if (sign_in) {
            // The sign-in ignores the held record and stores a fresh one, which clears a refusal
            // stored earlier. Refusals that come later see the flag and change nothing, so every
            // order ends in the same state.
            change = [key](const std::optional<OidcRequest>&) -> std::optional<OidcRequest> {
              OidcRequest done = Record(key);
              done.Authenticated = true;
              return done;
            };
          }
          // The outcome is not checked, because a refusal may rightly be stored or left out
          // depending on the order; only its completion matters here.
          store->UpdateRecord(key, change, [&](UpdateResult) { answered.count_down(); });
        });
      }
    }
  }
  answered.wait();
  int undone = 0;
  for (int r = 0; r < kRecords; ++r) {
    auto found = Retrieve(*store, "r" + std::to_string(r));
    ASSERT_TRUE(found) << Describe(found.error());
    // A refusal that read the record before the sign-in but was written after it would show up
    // here as a record with the flag cleared and the refusal set.
    if (!found->Authenticated || !found->Refused.empty()) ++undone;
  }
  EXPECT_EQ(undone, 0);
}

// A store that says it completes inline calls back before returning, on the caller's thread;
// any other calls back on a thread of its own, so callers must not wait for it in the call.
TEST_P(StoreContract, CallbacksRunWhereTheStoreSays) {
  auto store = Open(kLifetime, kRoom);
  ASSERT_TRUE(store);
  std::promise<std::thread::id> ran_on;
  auto ran = ran_on.get_future();
  store->SaveRecord(Record("s1"),
                    [&ran_on](SaveResult) { ran_on.set_value(std::this_thread::get_id()); });
  if (store->CompletesInline()) {
    // Waiting for no time at all demands that the callback had already run when SaveRecord
    // returned.
    ASSERT_EQ(ran.wait_for(std::chrono::seconds::zero()), std::future_status::ready);
    EXPECT_EQ(ran.get(), std::this_thread::get_id());
  } else {
    ASSERT_EQ(ran.wait_for(kSafetyBound), std::future_status::ready);
    EXPECT_NE(ran.get(), std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace quenlith::records::contract
