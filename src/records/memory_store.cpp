#include "records/memory_store.h"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>
#include <vector>

#include "records/record_codec.h"

namespace quenlith::records {
namespace {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

// Waits longer than this are cut short; the clock arithmetic of a wait must not overflow, and a
// pass that finds nothing to remove is harmless.
constexpr std::chrono::hours kLongestWait{24 * 365 * 100};

// A record's own lifetime is held in 32 bits; longer ones are cut to this.
constexpr std::chrono::duration<std::int64_t> kLongestOwnLifetime{UINT32_MAX};

// Zero stands for "never expires": a lifetime of zero or less, or one too long to represent.
Duration LifetimeFrom(std::chrono::seconds lifetime) {
  if (lifetime <= std::chrono::seconds::zero() ||
      lifetime > std::chrono::duration_cast<std::chrono::seconds>(Duration::max())) {
    return Duration::zero();
  }
  return std::chrono::duration_cast<Duration>(lifetime);
}

// The record's texts in the order an entry packs them.
// (`Record` is OidcRequest, const or not.)
template <typename Record>
auto TextFields(Record& record) {
  return std::array{&record.Url,      &record.State,   &record.CodeVerifier,
                    &record.ClientID, &record.Nonce,   &record.RequestedUser,
                    &record.Refused,  &record.Subject, &record.IdentityUser,
                    &record.Flow};
}

}  // namespace

std::string_view RecordStore::Entry::Key() const {
  return std::string_view(texts).substr(sizes[0], sizes[1]);
}

OidcRequest RecordStore::Entry::ToRecord() const {
  std::string_view rest = texts;
  std::size_t next = 0;
  auto take = [&] {
    const std::size_t size = next < sizes.size() ? sizes[next++] : rest.size();
    std::string text(rest.substr(0, size));
    rest.remove_prefix(size);
    return text;
  };
  OidcRequest record;
  for (std::string* field : TextFields(record)) *field = take();
  record.Authenticated = authenticated;
  record.GroupsReported = groups_reported;
  // Written by MakeEntry, so always readable.
  record.Groups = DecodeTextList(rest).value_or(std::vector<std::string>{});
  record.LifetimeSeconds = lifetime_seconds;
  return record;
}

std::size_t RecordStore::KeyHash::operator()(std::string_view key) const noexcept {
  return std::hash<std::string_view>{}(key);
}

std::size_t RecordStore::KeyHash::operator()(const Entry& entry) const noexcept {
  return (*this)(entry.Key());
}

bool RecordStore::KeyEqual::operator()(const Entry& a, const Entry& b) const noexcept {
  return a.Key() == b.Key();
}

bool RecordStore::KeyEqual::operator()(std::string_view a, const Entry& b) const noexcept {
  return a == b.Key();
}

bool RecordStore::KeyEqual::operator()(const Entry& a, std::string_view b) const noexcept {
  return a.Key() == b;
}

RecordStore::RecordStore(std::chrono::seconds lifetime, std::chrono::seconds cleanup_interval,
                         std::int64_t max_records, std::shared_ptr<const Clock> clock)
    : lifetime_(LifetimeFrom(lifetime)),
      cleanup_interval_(cleanup_interval),
      max_records_(max_records),
      clock_(std::move(clock)) {
  if (cleanup_interval_ > std::chrono::seconds::zero()) {
    cleanup_thread_ = std::jthread([this] { CleanupLoop(); });
  }
}

RecordStore::~RecordStore() {
  {
    const std::scoped_lock lock(wake_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

RecordStore::Entry RecordStore::MakeEntry(const OidcRequest& request, TimePoint expiry) {
  Entry entry;
  // One allocation of the exact size: growing by appends would leave up to half of it unused.
  const std::string groups = EncodeTextList(request.Groups);
  std::size_t total = groups.size();
  for (const std::string* field : TextFields(request)) total += field->size();
  entry.texts.reserve(total);
  std::size_t next = 0;
  for (const std::string* field : TextFields(request)) {
    if (next < entry.sizes.size()) entry.sizes[next++] = static_cast<std::uint32_t>(field->size());
    entry.texts += *field;
  }
  entry.texts += groups;
  entry.authenticated = request.Authenticated;
  entry.groups_reported = request.GroupsReported;
  entry.lifetime_seconds = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(request.LifetimeSeconds, 0, kLongestOwnLifetime.count()));
  entry.expiry = expiry;
  return entry;
}

TimePoint RecordStore::ExpiryFrom(TimePoint now, std::int64_t own_seconds) const {
  const Duration lifetime = own_seconds > 0
                                ? LifetimeFrom(std::min(std::chrono::seconds(own_seconds),
                                                        std::chrono::seconds(kLongestOwnLifetime)))
                                : lifetime_;
  if (lifetime == Duration::zero() || now > TimePoint::max() - lifetime) {
    return TimePoint::max();
  }
  return now + lifetime;
}

SaveResult RecordStore::SaveRecord(const OidcRequest& request) {
  if (auto savable = CheckSavable(request); !savable) {
    return std::unexpected(std::move(savable.error()));
  }
  // Copy the texts before taking the lock, so the exclusive hold stays short.
  Entry entry = MakeEntry(request, ExpiryFrom(clock_->Now(), request.LifetimeSeconds));
  {
    std::unique_lock lock(mutex_);
    if (!PutLocked(std::move(entry))) return Full();
  }
  return request.State;
}

bool RecordStore::PutLocked(Entry entry) {
  // Test and insert under one hold: concurrent saves cannot together pass the limit.
  if (auto it = entries_.find(entry.Key()); it != entries_.end()) {
    // Reuse the node: replacing a record the store already counts never needs room.
    auto node = entries_.extract(it);
    node.value() = std::move(entry);
    entries_.insert(std::move(node));
    return true;
  }
  if (max_records_ <= 0 || entries_.size() >= static_cast<std::uint64_t>(max_records_)) {
    return false;
  }
  entries_.insert(std::move(entry));
  return true;
}

UpdateResult RecordStore::UpdateRecord(std::string_view key, const RecordChangeFn& change) {
  const TimePoint now = clock_->Now();
  std::unique_lock lock(mutex_);
  std::optional<OidcRequest> current;
  if (auto it = entries_.find(key); it != entries_.end() && !(now > it->expiry)) {
    current = it->ToRecord();
  }
  std::optional<OidcRequest> changed = change(current);
  if (!changed) return current ? Updated::kLeftAsIs : Updated::kNoneHeld;
  if (auto updatable = CheckUpdatable(key, *changed); !updatable) {
    return std::unexpected(std::move(updatable.error()));
  }
  if (!PutLocked(MakeEntry(*changed, ExpiryFrom(now, changed->LifetimeSeconds)))) return Full();
  return Updated::kStored;
}

RetrieveResult RecordStore::RetrieveRecord(std::string_view key) {
  const TimePoint now = clock_->Now();
  {
    std::shared_lock lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end() && !(now > it->expiry)) {
      return it->ToRecord();
    }
  }
  LogRecordNotFound(key);
  return NotFound();
}

void RecordStore::SaveRecord(const OidcRequest& request, SaveDone done) {
  done(SaveRecord(request));
}

void RecordStore::RetrieveRecord(std::string_view key, RetrieveDone done) {
  done(RetrieveRecord(key));
}

void RecordStore::UpdateRecord(std::string_view key, RecordChangeFn change, UpdateDone done) {
  done(UpdateRecord(key, change));
}

void RecordStore::RemoveRecord(std::string_view key) {
  std::unique_lock lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

void RecordStore::RemoveRecord(std::string_view key, RemoveDone done) {
  RemoveRecord(key);
  done({});
}

std::size_t RecordStore::Count() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

void RecordStore::RemoveExpired() {
  const TimePoint now = clock_->Now();
  std::unique_lock lock(mutex_);
  std::erase_if(entries_, [now](const Entry& entry) { return entry.expiry < now; });
}

void RecordStore::CleanupLoop() {
  const std::chrono::seconds wait =
      std::min(cleanup_interval_, std::chrono::duration_cast<std::chrono::seconds>(kLongestWait));
  std::unique_lock lock(wake_mutex_);
  // Sleeps a whole interval unless the store is going, which wakes it at once. The flag is
  // set under the same mutex the wait holds, so the wake-up cannot fall between check and wait.
  while (!wake_.wait_for(lock, wait, [this] { return stopping_; })) {
    lock.unlock();
    RemoveExpired();
    lock.lock();
  }
}

std::unique_ptr<RecordStore> OpenDB(std::int64_t memory_timeout_seconds,
                                    std::int64_t cleanup_interval_seconds, std::int64_t max_records,
                                    std::shared_ptr<const Clock> clock) {
  return std::make_unique<RecordStore>(std::chrono::seconds(memory_timeout_seconds),
                                       std::chrono::seconds(cleanup_interval_seconds), max_records,
                                       std::move(clock));
}

}  // namespace quenlith::records
