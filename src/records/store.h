#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/oidc_request.h"

namespace quenlith::records {

/// The failure text of a look-up that found no live record under its key.
inline constexpr std::string_view kRecordNotFound = "record not found";

/// The failure text of an operation the store could not carry out (its server unreachable, too
/// slow or refusing); a look-up that fails this way says nothing about whether the record exists.
inline constexpr std::string_view kStoreUnavailable = "record store unavailable";

/// The failure text of a save refused because the store holds its limit of records.
inline constexpr std::string_view kCapacityMessage =
    "maximum number of records reached. Increase the maximum or decrease cleanupInterval";

/// Why a store operation failed, and the text the service prints for it.
struct StoreFailure {
  enum class Kind {
    kNotFound,     // no live record under the key: kRecordNotFound
    kUnavailable,  // the store could not be reached or answered amiss: kStoreUnavailable
    kFull,         // a new key refused at the limit of records: kCapacityMessage
    kInvalid,      // the record is not valid: "Invalid record: {...}"
  };
  Kind kind;
  std::string message;
};

/// A store operation's result.
template <typename T>
using StoreResult = std::expected<T, StoreFailure>;

/// What a save completes with: the record's key, or why not.
using SaveResult = StoreResult<std::string>;

/// What a look-up completes with: a copy of the record, or why not.
using RetrieveResult = StoreResult<OidcRequest>;

/// How an update ended when the store carried it out.
enum class Updated {
  kStored,    // the changed record was stored, with a fresh lifetime
  kLeftAsIs,  // the change kept the live record as it was: nothing was written
  kNoneHeld,  // no live record was held and the change made none: nothing was written
};

/// What an update completes with.
using UpdateResult = StoreResult<Updated>;

/// An update's change: the record to store given the live one (nullopt when none is held), or
/// nullopt to write nothing. It must be quick and must not call the store: it runs under the
/// store's lock, or on the store's thread, and more than once when another save landed first.
using RecordChangeFn =
    std::function<std::optional<OidcRequest>(const std::optional<OidcRequest>& current)>;

/// Logs "UUID <key> not found in cache", the line of a look-up that found no live record; the
/// key, which comes from a request, escaped.
void LogRecordNotFound(std::string_view key);

/// The kNotFound failure, with its text.
[[nodiscard]] std::unexpected<StoreFailure> NotFound();

/// The kUnavailable failure, with its text.
[[nodiscard]] std::unexpected<StoreFailure> Unavailable();

/// The kFull failure, with its text.
[[nodiscard]] std::unexpected<StoreFailure> Full();

/// Fails with kInvalid, "Invalid record: {...}", when `request` is not a valid record.
[[nodiscard]] StoreResult<void> CheckSavable(const OidcRequest& request);

/// CheckSavable, and fails with kInvalid as well when the change gave the record another key
/// than `key`.
[[nodiscard]] StoreResult<void> CheckUpdatable(std::string_view key, const OidcRequest& changed);

/// Where login records live, keyed by their `State`: in this process's memory, or on a server
/// shared by several instances. Operations complete through a callback, which runs either
/// before the call returns (`CompletesInline`) or later on a thread of the store's own; it never
/// blocks the caller's thread on the network. Safe for concurrent use.
class Store {
 public:
  using SaveDone = std::move_only_function<void(SaveResult)>;
  using RetrieveDone = std::move_only_function<void(RetrieveResult)>;
  using UpdateDone = std::move_only_function<void(UpdateResult)>;
  using RemoveDone = std::move_only_function<void(StoreResult<void>)>;

  virtual ~Store() = default;

  /// Stores a copy of `request` with a fresh lifetime (its `LifetimeSeconds` when positive, else
  /// the store's own) and completes with its key. Fails with
  /// kInvalid for a record that is not valid, with kFull for a key not yet held when the limit
  /// is reached (replacing a held key is never refused), and with kUnavailable when the store
  /// cannot be reached.
  virtual void SaveRecord(const OidcRequest& request, SaveDone done) = 0;

  /// Completes with a copy of the live record under `key`, or fails with kNotFound (and logs
  /// "UUID <key> not found in cache") when there is none, or with kUnavailable when the store
  /// cannot be reached.
  virtual void RetrieveRecord(std::string_view key, RetrieveDone done) = 0;

  /// Changes the record under `key` in one atomic step: `change` sees the live record as held at
  /// that moment, and what it returns is stored only if no other save lands in between, so a
  /// condition it checks (say, "not signed in yet") still holds when its result is written.
  /// Fails with kInvalid when the changed record is not valid or has another key, with kFull
  /// when it would add a key at the limit, and with kUnavailable when the store cannot be
  /// reached. Logs nothing.
  virtual void UpdateRecord(std::string_view key, RecordChangeFn change, UpdateDone done) = 0;

  /// Removes the record under `key`, if one is held, so that its place is free at once. Fails
  /// with kUnavailable when the store cannot be reached. Logs nothing.
  virtual void RemoveRecord(std::string_view key, RemoveDone done) = 0;

  /// True when every callback runs before the operation returns.
  virtual bool CompletesInline() const = 0;

  /// The number of records held, when the store knows it without asking a server (the memory
  /// store); nullopt otherwise.
  virtual std::optional<std::size_t> LocalCount() const { return std::nullopt; }
};

}  // namespace quenlith::records
