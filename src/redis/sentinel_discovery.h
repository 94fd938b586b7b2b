#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"
#include "redis/bounded_link.h"
#include "redis/redis_url.h"

// hiredis's reply type, named here without its headers.
struct redisReply;

namespace quenlith::redis {

/// The order in which to ask `count` sentinels, starting with the one at `first` (the last that
/// gave a usable primary) and going round.
std::vector<std::size_t> AskingOrder(std::size_t first, std::size_t count);

/// The primary's address from the answer to SENTINEL get-master-addr-by-name: [host, port].
/// Fails when the sentinel knows no primary of that name (a null answer) or answers otherwise.
[[nodiscard]] Result<SentinelAddress> ReadPrimaryAddress(const redisReply& reply);

/// Succeeds when the answer to ROLE says "master"; fails naming the role it says otherwise.
[[nodiscard]] Result<void> CheckPrimaryRole(const redisReply& reply);

/// Finds the primary the sentinels of a redis-sentinel:// URL name: asks them in turn, and
/// checks with ROLE that the address one gives really is a primary. Blocking; for one thread
/// at a time, which Stop may cut short from another.
class SentinelDiscovery {
 public:
  /// `setting` is REDIS_URL's address; the whole exchange with each sentinel, and the check of
  /// the primary it names, may take `time_limit` each.
  SentinelDiscovery(RedisAddress setting, std::chrono::milliseconds time_limit)
      : setting_(std::move(setting)), time_limit_(time_limit) {}

  /// The setting with the host and port of the primary. Fails with one reason per sentinel
  /// (never a password), as the peers' texts say it: unescaped.
  [[nodiscard]] Result<RedisAddress> FindPrimary();

  /// Ends a FindPrimary in progress at once, and fails every later one; safe from any thread.
  void Stop() { stop_.Request(); }

  /// The setting it was made with.
  const RedisAddress& setting() const { return setting_; }

 private:
  Result<SentinelAddress> Ask(const SentinelAddress& sentinel);
  Result<void> CheckIsPrimary(const SentinelAddress& primary);

  const RedisAddress setting_;
  const std::chrono::milliseconds time_limit_;
  std::size_t first_ = 0;
  LinkStop stop_;
};

}  // namespace quenlith::redis
