#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "common/clock.h"
#include "records/oidc_request.h"
#include "records/store.h"

namespace quenlith::records {

/// The in-memory store of login records, keyed by their `State`. Each save gives the record the
/// store's lifetime afresh; an expired record is reported missing but holds its place (and
/// counts toward the limit) until a clean-up pass removes it. Safe for concurrent use. Its
/// operations complete inline.
class RecordStore final : public Store {
 public:
  /// A store whose records live `lifetime` after each save (zero or less: forever), holding at
  /// most `max_records` keys, and cleaned every `cleanup_interval` by a thread of its own (none
  /// when the interval is zero or less). Prefer OpenDB.
  RecordStore(std::chrono::seconds lifetime, std::chrono::seconds cleanup_interval,
              std::int64_t max_records, std::shared_ptr<const Clock> clock);

  /// Stops and joins the clean-up thread at once, even mid-wait.
  ~RecordStore() override;

  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  /// Stores a copy of `request` under its `State` with a fresh lifetime, replacing any entry of
  /// that key whole, and returns the key. Fails with kInvalid for a record that is not valid,
  /// and, for a key not yet held, with kFull when the store already holds its limit. Replacing a
  /// held key is never refused.
  [[nodiscard]] SaveResult SaveRecord(const OidcRequest& request);

  /// A copy of the live record under `key`. Fails with kNotFound (and logs
  /// "UUID <key> not found in cache") when there is none or it has expired.
  [[nodiscard]] RetrieveResult RetrieveRecord(std::string_view key);

  /// The record under `key` changed by `change` under one exclusive hold of the store, so no
  /// save lands between the look-up and the write. `change` runs on the caller's thread.
  [[nodiscard]] UpdateResult UpdateRecord(std::string_view key, const RecordChangeFn& change);

  /// Removes the entry under `key`, if any.
  void RemoveRecord(std::string_view key);

  /// SaveRecord above, its result handed to `done` before returning.
  void SaveRecord(const OidcRequest& request, SaveDone done) override;

  /// RetrieveRecord above, its result handed to `done` before returning.
  void RetrieveRecord(std::string_view key, RetrieveDone done) override;

  /// UpdateRecord above, its result handed to `done` before returning.
  void UpdateRecord(std::string_view key, RecordChangeFn change, UpdateDone done) override;

  /// RemoveRecord above; `done` runs before returning and never fails.
  void RemoveRecord(std::string_view key, RemoveDone done) override;

  bool CompletesInline() const override { return true; }

  /// The number of entries held, expired ones not yet removed included.
  std::size_t Count() const;

  std::optional<std::size_t> LocalCount() const override { return Count(); }

  /// One clean-up pass: removes every entry whose expiry lies before the current time.
  void RemoveExpired();

 private:
  // One record, its texts packed into one buffer to keep a pending login small.
  struct Entry {
    // Url, State, CodeVerifier, ClientID, Nonce, RequestedUser, Refused, Subject,
    // IdentityUser, Flow and the Groups as EncodeTextList writes them, back to back; `sizes`
    // holds the length of each but the last.
    std::string texts;
    std::array<std::uint32_t, 10> sizes{};
    bool authenticated = false;
    bool groups_reported = false;
    std::uint32_t lifetime_seconds = 0;
    std::chrono::system_clock::time_point expiry;  // time_point::max() when it never expires

    std::string_view Key() const;
    OidcRequest ToRecord() const;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept;
    std::size_t operator()(const Entry& entry) const noexcept;
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const Entry& a, const Entry& b) const noexcept;
    bool operator()(std::string_view a, const Entry& b) const noexcept;
    bool operator()(const Entry& a, std::string_view b) const noexcept;
  };

  static Entry MakeEntry(const OidcRequest& request, std::chrono::system_clock::time_point expiry);
  // When a record saved at `now` expires: after `own_seconds` when positive, else the store's
  // lifetime.
  std::chrono::system_clock::time_point ExpiryFrom(std::chrono::system_clock::time_point now,
                                                   std::int64_t own_seconds) const;
  // Under the exclusive hold: replaces the entry of its key, or adds it when there is room;
  // false when the store is full.
  bool PutLocked(Entry entry);
  void CleanupLoop();

  const std::chrono::system_clock::duration lifetime_;  // zero: records never expire
  const std::chrono::seconds cleanup_interval_;
  const std::int64_t max_records_;
  const std::shared_ptr<const Clock> clock_;

  mutable std::shared_mutex mutex_;
  std::unordered_set<Entry, KeyHash, KeyEqual> entries_;

  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by wake_mutex_
  // Last member: destroyed first, so the thread is joined before what it uses goes away.
  std::jthread cleanup_thread_;
};

/// Creates the process's record store: records live `memory_timeout_seconds` after each save
/// (zero or less: forever), at most `max_records` keys are held (zero or less: none), and
/// expired records are removed every `cleanup_interval_seconds` (zero or less: never). The first
/// clean-up runs one interval after the call.
std::unique_ptr<RecordStore> OpenDB(std::int64_t memory_timeout_seconds,
                                    std::int64_t cleanup_interval_seconds, std::int64_t max_records,
                                    std::shared_ptr<const Clock> clock = SystemClock());

}  // namespace quenlith::records
