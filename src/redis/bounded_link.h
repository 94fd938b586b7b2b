#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "redis/redis_url.h"

// hiredis's types, named here without its headers.
struct redisContext;
struct redisReply;

namespace quenlith::redis {

/// Lets one thread cut short the blocking exchanges of another: Request shuts the socket in use
/// down, which ends any wait on it, and every exchange after it fails at once.
class LinkStop {
 public:
  /// Safe from any thread; calls after the first do nothing.
  void Request();

 private:
  friend class BoundedLink;
  // Makes `descriptor` (-1: none) the socket Request shuts down; false once stopped.
  bool Track(int descriptor);
  bool Requested() const;

  mutable std::mutex mutex_;
  bool requested_ = false;  // under mutex_
  int descriptor_ = -1;     // under mutex_
};

/// Frees an answer of hiredis.
struct ReplyFree {
  void operator()(redisReply* reply) const;
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

/// A blocking connection to a sentinel or a would-be primary whose steps share one deadline:
/// connecting, signing in, and each command with every byte of its answer, so a peer that
/// answers a byte at a time cannot stretch it as it could a time limit per read. For one thread.
class BoundedLink {
 public:
  /// Everything must be done within `time_limit` from now, unless `stop` ends it first.
  BoundedLink(std::chrono::milliseconds time_limit, LinkStop& stop);
  ~BoundedLink();

  BoundedLink(const BoundedLink&) = delete;
  BoundedLink& operator=(const BoundedLink&) = delete;

  /// Connects to `address` and, when `password` is given, signs in (as `user` unless empty).
  /// Fails with the reason: the system's, the peer's error answer, "no answer within <limit>
  /// ms", or "stopped".
  [[nodiscard]] Result<void> Open(const SentinelAddress& address, const std::string& user,
                                  const std::optional<std::string>& password);

  /// Sends one command and reads its whole answer; an error answer is a failure with its text.
  [[nodiscard]] Result<Reply> Run(const std::vector<std::string_view>& arguments);

  /// Reads the next answer or message; fails as Run does.
  [[nodiscard]] Result<Reply> Receive();

  /// From now on waits have no deadline: only the peer or the stop ends them (a subscription).
  void WaitAsLongAsItTakes();

 private:
  Result<void> WaitFor(short events) const;
  std::unexpected<Error> Failure() const;

  const std::chrono::milliseconds time_limit_;
  std::chrono::steady_clock::time_point deadline_;
  LinkStop& stop_;
  redisContext* context_ = nullptr;
};

}  // namespace quenlith::redis
