#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "logging/process_logger.h"
#include "records/store.h"
#include "support/captured_log.h"

// What every record store must do, written once and run against each store: the memory store in
// the unit suite, the Redis store against a real redis-server in the suite labelled "real".
namespace quenlith::records::contract {

/// Only a bound against a hang; no test expects to come near it.
inline constexpr std::chrono::seconds kSafetyBound{30};

/// Where one kind of store keeps its records while a test runs.
class Storage {
 public:
  virtual ~Storage() = default;

  /// A new store over this storage whose records live `lifetime_seconds` after each save and
  /// which holds at most `max_records`; null (with the test failed) when it cannot be opened.
  virtual std::unique_ptr<Store> Open(std::int64_t lifetime_seconds, std::int64_t max_records) = 0;

  /// The number of records the storage behind `store` holds.
  virtual std::size_t Held(Store& store) = 0;

  /// True when nothing at all was written to the storage behind `store`.
  virtual bool Empty(Store& store) = 0;
};

/// One kind of store: its name, and how to make its storage for a test.
struct StoreKind {
  std::string name;
  std::function<Result<std::unique_ptr<Storage>>()> start;
};

inline void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }

inline std::string KindName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param.name;
}

/// A valid record under `state`.
OidcRequest Record(std::string state);

/// Saves and waits for the completion; a kUnavailable failure when it never comes.
SaveResult Save(Store& store, const OidcRequest& request);

/// Looks `key` up and waits for the completion; a kUnavailable failure when it never comes.
RetrieveResult Retrieve(Store& store, std::string_view key);

/// Updates and waits for the completion; a kUnavailable failure when it never comes.
UpdateResult Update(Store& store, std::string_view key, RecordChangeFn change);

/// RemoveRecord, waited for; a removal that never completes fails with kUnavailable.
StoreResult<void> Remove(Store& store, std::string_view key);

/// The failure's kind and text in a line, for failure messages.
std::string Describe(const StoreFailure& failure);

/// The contract's cases run on this fixture, with the log captured.
class StoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// A store of the kind under test, over the test's storage.
  std::unique_ptr<Store> Open(std::int64_t lifetime_seconds, std::int64_t max_records);

  std::size_t Held(Store& store) { return storage_->Held(store); }
  bool Empty(Store& store) { return storage_->Empty(store); }

  support::CapturedLog sink_;
  std::unique_ptr<Storage> storage_;
};

}  // namespace quenlith::records::contract
